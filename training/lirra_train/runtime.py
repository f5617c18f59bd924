"""Process settings that training on these machines needs, and the choice of
the thread count.

glibc returns large freed blocks to the system and maps fresh pages for the
next allocation of that size; with PyTorch's many short-lived activation
tensors the page faults cost more than the arithmetic (measured 2-3x on the
feed-forward and stream blocks). Keeping freed memory in the heap avoids them.
The settings are read by glibc at start-up, so the process re-executes itself
once with them.

That heap never shrinks and fragments: a data-parallel trainer of the 12.5 M
model grew to 3-3.6 GB a process, which capped a 24 GB machine at 7 processes.
jemalloc (Debian's libjemalloc2, preloaded) holds the same trainer at about
1.6 GB a process for some 10 % of one process's speed, so more processes fit.
"""
import os
import sys
import time
from pathlib import Path

import torch

# Spinning OpenMP workers wait for each other at every operator when the
# cores are shared: measured 10x slower steps with two active threads.
OPENMP = {"OMP_WAIT_POLICY": "PASSIVE"}
ALLOCATOR = {
    "MALLOC_MMAP_THRESHOLD_": "4294967296",
    "MALLOC_TRIM_THRESHOLD_": "4294967296",
    "MALLOC_TOP_PAD_": "536870912",
    **OPENMP,
}


# Processor features under which oneDNN runs bf16 matrix products in hardware
# (AVX-512 cores convert and multiply bf16 natively or nearly so). Without them
# torch falls back to scalar code: bf16 autocast measured 5x slower than float32
# on an AVX2-only EPYC (0.02 against 0.105 steps a second).
BF16_FEATURES = ("avx512_bf16", "amx_bf16", "avx512bw")


def cpu_flags(cpuinfo: str = "/proc/cpuinfo") -> set:
    try:
        text = Path(cpuinfo).read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def bf16_is_fast(flags=None) -> bool:
    """Whether bf16 autocast is worth using on this processor."""
    flags = cpu_flags() if flags is None else flags
    return any(f in flags for f in BF16_FEATURES)


JEMALLOC = Path("/usr/lib/x86_64-linux-gnu/libjemalloc.so.2")
JEMALLOC_SETTINGS = {
    # Freed pages are kept 30 s before they go back: most are reused by the next batch.
    "MALLOC_CONF": "background_thread:false,dirty_decay_ms:30000,muzzy_decay_ms:30000",
    **OPENMP,
}
ALLOCATORS = ("heap", "jemalloc")


def allocator_environment(allocator: str, library: Path = JEMALLOC) -> dict:
    """The environment variables that select `allocator` ("heap": glibc keeping freed
    memory; "jemalloc": the preloaded library, which must be installed)."""
    if allocator == "heap":
        return dict(ALLOCATOR)
    if allocator != "jemalloc":
        raise ValueError(f"unknown allocator {allocator!r} (choose from {', '.join(ALLOCATORS)})")
    if not library.is_file():
        raise FileNotFoundError(f"--allocator jemalloc needs {library} (apt-get install libjemalloc2)")
    preload = " ".join(x for x in (str(library), os.environ.get("LD_PRELOAD", "")) if x)
    return {**JEMALLOC_SETTINGS, "LD_PRELOAD": preload}


def tune_allocator(module: str, allocator: str = "heap"):
    """Re-run `python3 -m module args...` with the allocator's settings unless they are set."""
    wanted = allocator_environment(allocator)
    preloaded = set(wanted.get("LD_PRELOAD", "").split()) <= set(os.environ.get("LD_PRELOAD", "").split())
    if preloaded and all(os.environ.get(k) == v for k, v in wanted.items() if k != "LD_PRELOAD"):
        return
    env = dict(os.environ, **wanted)
    os.execve(sys.executable, [sys.executable, "-m", module, *sys.argv[1:]], env)


class ThreadTuner:
    """Picks the faster of one or two compute threads from measured step times,
    and measures again every `every` seconds (other jobs come and go)."""

    def __init__(self, choices=(1, 2), steps=6, every=1800.0):
        self.choices, self.steps, self.every = list(choices), steps, every
        self.current = self.choices[-1]
        self.results = {}
        self.probing = len(self.choices) > 1
        self.probe_index, self.count, self.busy, self.audio = 0, 0, 0.0, 0.0
        self.next_probe = time.monotonic() + every
        torch.set_num_threads(self.choices[0] if self.probing else self.current)

    def record(self, seconds_busy: float, audio_seconds: float):
        """Report one step; returns a message when the choice changes."""
        if not self.probing:
            if len(self.choices) > 1 and time.monotonic() > self.next_probe:
                self.probing, self.probe_index, self.results = True, 0, {}
                self.count, self.busy, self.audio = 0, 0.0, 0.0
                torch.set_num_threads(self.choices[0])
            return None
        self.count += 1
        if self.count <= 1:  # the first step after a switch warms up
            return None
        self.busy += seconds_busy
        self.audio += audio_seconds
        if self.count < self.steps + 1:
            return None
        self.results[self.choices[self.probe_index]] = self.audio / max(self.busy, 1e-9)
        self.probe_index += 1
        self.count, self.busy, self.audio = 0, 0.0, 0.0
        if self.probe_index < len(self.choices):
            torch.set_num_threads(self.choices[self.probe_index])
            return None
        self.current = max(self.results, key=self.results.get)
        torch.set_num_threads(self.current)
        self.probing = False
        self.next_probe = time.monotonic() + self.every
        rates = ", ".join(f"{n} thread(s) {r:.1f} s audio/s" for n, r in sorted(self.results.items()))
        return f"threads: {rates}; using {self.current}"
