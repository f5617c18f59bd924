"""Process settings that training on these machines needs.

glibc returns large freed blocks to the system and maps fresh pages for the
next allocation of that size; with PyTorch's many short-lived activation
tensors the page faults cost more than the arithmetic (measured 2-3x on the
feed-forward and stream blocks). Keeping freed memory in the heap avoids them.
The settings are read by glibc at start-up, so the process re-executes itself
once with them.
"""
import os
import sys

ALLOCATOR = {
    "MALLOC_MMAP_THRESHOLD_": "4294967296",
    "MALLOC_TRIM_THRESHOLD_": "4294967296",
    "MALLOC_TOP_PAD_": "536870912",
}


def tune_allocator(module: str):
    """Re-run `python3 -m module args...` with the allocator settings unless they are set."""
    if all(os.environ.get(k) == v for k, v in ALLOCATOR.items()):
        return
    env = dict(os.environ, **ALLOCATOR)
    os.execve(sys.executable, [sys.executable, "-m", module, *sys.argv[1:]], env)
