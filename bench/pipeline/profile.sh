#!/usr/bin/env bash
# Share of time per operation of the pipeline benchmarks, from a perf profile
# of each benchmark run on its own:
#   bench/pipeline/profile.sh BUILD_DIR [FILTER ...]
# e.g. bench/pipeline/profile.sh build 'BM_encode/threads:2' 'BM_decode_step/threads:1/B:5'
# Shares are of all samples of the process (every thread, spinning included):
# "pool wait" is the time the caller and the workers spin between and at the
# end of parallel jobs.
set -euo pipefail
build=$1; shift
filters=("$@")
[ ${#filters[@]} -gt 0 ] || filters=('BM_encode/threads:1' 'BM_encode/threads:2' 'BM_decode_step/threads:1/B:1'
                                    'BM_decode_step/threads:1/B:5' 'BM_decode_step/threads:2/B:1'
                                    'BM_decode_step/threads:2/B:5')
bench=$build/bench/pipeline/pipeline_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for filter in "${filters[@]}"; do
  # A decoder step's set-up (an encode and 100 steps) runs before its timing:
  # the profile starts after it and runs long enough to dwarf what is left.
  case $filter in
    BM_decode_step*) timing=(-D 8000) min_time=10 ;;
    *) timing=() min_time=4 ;;
  esac
  perf record -q -F 999 "${timing[@]}" -o "$tmp/perf.data" -- "$bench" \
    --benchmark_filter="^$filter(/real_time)?\$" --benchmark_min_time=$min_time >"$tmp/bench.txt" 2>/dev/null
  echo "== $(grep -E '^BM_' "$tmp/bench.txt" | awk '{print $1 ": " $2 " " $3 " per iteration"}')"
  perf report -q -i "$tmp/perf.data" --no-children --sort symbol --stdio 2>/dev/null |
    awk '
      /%/ {
        share = $1; sub("%", "", share);
        $1 = ""; $2 = ""; s = $0;
        op = "other";
        if (s ~ /orrin::bench::/) next;  # the probe measuring the peak
        if (s ~ /StemRunner|run_stem/) op = "stem";
        else if (s ~ /ThreadPool|parallel_for|worker_loop|dispatch_to_pool/) op = "pool wait";
        else if (s ~ /kron|feed_forward|route_channels/) op = "feed-forward";
        else if (s ~ /stream|sinkhorn/) op = "stream mixing";
        else if (s ~ /attend_row|cache_store|exp_sum|expf|dot_i8|store_codes|CodeDecoder|window_keys/) op = "attention";
        else if (s ~ /quantize|lroundf/) op = "8-bit quantisation (activations, cache rows, queries)";
        else if (s ~ /linear|matrix|vector_|decode_group|tile|dequantize/) op = "matrix products";
        else if (s ~ /rms_|silu|sigmoid|hadamard|rope/) op = "norms, activations, rotary";
        else if (s ~ /ngram/) op = "n-gram memory";
        else if (s ~ /convolution_module/) op = "depthwise convolution";
        total[op] += share; all += share;
      }
      END { for (op in total) printf "  %6.1f %%  %s\n", 100 * total[op] / all, op }' | sort -rn
done
