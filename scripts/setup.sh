#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the training toolkit
# need; packages already present are not touched. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libspdlog-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  python3 python3-numpy python3-venv
)
if [ "${1:-}" = "--training" ] || [ "${1:-}" = "--training-data" ]; then
  packages+=(python3-torch python3-sentencepiece libopenblas0-openmp libjemalloc2 espeak-ng flite sox python3-matplotlib python3-scipy)
fi
# The sources of the training corpus and the human recordings (not needed by the tests).
if [ "${1:-}" = "--training-data" ]; then
  packages+=(ffmpeg groff-base gettext
             fortune-mod fortunes fortunes-de fortunes-es fortunes-it fortunes-pl
             manpages manpages-de manpages-es manpages-fr manpages-it manpages-nl manpages-pl
             wamerican wngerman wfrench wspanish witalian wdutch wpolish
             asterisk-core-sounds-en asterisk-core-sounds-es asterisk-core-sounds-fr asterisk-core-sounds-it
             asterisk-core-sounds-en-g722 asterisk-core-sounds-es-g722
             asterisk-core-sounds-fr-g722 asterisk-core-sounds-it-g722)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# More real voices for training: the asterisk prompt packages (8 kHz, no texts; the
# training toolkit pairs them with the core prompts' texts). They are unpacked into a
# folder of their own instead of being installed, because they would take over the
# system's /usr/share/asterisk/sounds/<lang> links to the core voices.
if [ "${1:-}" = "--training-data" ]; then
  prompts=/usr/local/share/lirra/asterisk-prompts
  for p in asterisk-prompt-es-co asterisk-prompt-fr-armelle asterisk-prompt-it-menardi-wav; do
    [ -d "$prompts/$p" ] && continue
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download -qq "$p" 2>/dev/null) || { apt-get update -qq && (cd "$tmp" && apt-get download -qq "$p"); }
    mkdir -p "$prompts/$p.partial"
    dpkg-deb -x "$tmp"/"$p"_*.deb "$prompts/$p.partial"
    mv "$prompts/$p.partial" "$prompts/$p"
    rm -rf "$tmp"
  done
fi

# The subtitle parsers that the transcriber's end-to-end test reads its SubRip
# and WebVTT outputs with, from the package index, in a venv of the tests'
# own (build/test-venv; CMake finds it there). Without them that test is skipped.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
test_venv="$root/build/test-venv"
if ! "$test_venv/bin/python" -c 'import srt, webvtt' 2>/dev/null; then
  echo "setup: installing srt and webvtt-py into $test_venv" >&2
  { python3 -m venv --system-site-packages "$test_venv" &&
      "$test_venv/bin/pip" install -q --disable-pip-version-check srt webvtt-py; } ||
    echo "setup: srt and webvtt-py could not be installed; the subtitle test will be skipped" >&2
fi
