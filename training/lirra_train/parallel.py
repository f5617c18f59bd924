"""Data-parallel training over processes on one machine.

A training step here is bound by one core's operator overhead more than by
arithmetic (two threads in one process gain about 6 % over one), so two
processes of one thread each, every one on its own batches, with their
gradients averaged after each backward pass, use both cores better. The
processes talk over gloo on the loopback interface.
"""
import datetime
import os
import signal
import socket

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
from torch.multiprocessing.spawn import ProcessExitedException


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def join(rank: int, world: int, port: int):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    # Rank 0 validates and checkpoints while the others wait at the next exchange.
    dist.init_process_group("gloo", rank=rank, world_size=world, timeout=datetime.timedelta(hours=3))


def average_gradients(params, world: int):
    """Sum every gradient across processes in one exchange and divide by the process count;
    a parameter without a gradient takes part as zeros so that every process sends the same layout."""
    params = [p for p in params if p.requires_grad]
    grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
    flat = torch.cat([g.reshape(-1).float() for g in grads])
    dist.all_reduce(flat)
    flat /= world
    offset = 0
    for p, g in zip(params, grads):
        n = g.numel()
        p.grad = flat[offset:offset + n].view_as(g).to(g.dtype)
        offset += n


def agree(stop: bool, seconds: float):
    """(whether any process wants to stop, audio seconds of this step over all processes)."""
    t = torch.tensor([1.0 if stop else 0.0, seconds], dtype=torch.float64)
    dist.all_reduce(t)
    return bool(t[0] > 0), float(t[1])


def leave(together: bool = True):
    """Close the process group. After a clean stop the processes first wait for each
    other (rank 0 may still be writing its checkpoint): a process that tears gloo down
    while its peer is busy can abort at exit. After an error there is no waiting, the
    peer may be gone."""
    if dist.is_initialized():
        if together:
            dist.barrier()
        dist.destroy_process_group()


def spawn_shrinking(target, args_for, processes: int, fewest: int, say=print) -> int:
    """Run target(rank, *args_for(n)) in n = `processes` processes until they all end.
    When the kernel kills one (SIGKILL, which on a full machine means out of memory),
    the others stop at a step and the lead, unless it was the one killed, saves; then
    all start again from the last checkpoint with one process fewer, down to `fewest`.
    Any other failure is raised. SIGTERM and SIGINT are handed to the processes, which
    stop together and save.
    Returns the process count the run ended with."""
    current = {"workers": None, "stopping": False}

    def forward(signum, frame):
        current["stopping"] = True
        for process in current["workers"].processes:
            if process.is_alive():
                os.kill(process.pid, signal.SIGTERM)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    n = processes
    while True:
        current["workers"] = mp.spawn(target, args=args_for(n), nprocs=n, join=False)
        try:
            while not current["workers"].join():
                pass
            return n
        except ProcessExitedException as e:
            if e.signal_name != "SIGKILL" or n <= fewest or current["stopping"]:
                raise
            n -= 1
            say(f"process {e.error_index} was killed (out of memory?); going on from the last "
                f"checkpoint in {n} processes")
