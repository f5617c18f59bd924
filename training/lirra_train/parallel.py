"""Data-parallel training over processes on one machine.

A training step here is bound by one core's operator overhead more than by
arithmetic (two threads in one process gain about 6 % over one), so two
processes of one thread each, every one on its own batches, with their
gradients averaged after each backward pass, use both cores better. The
processes talk over gloo on the loopback interface.
"""
import datetime
import os
import socket

import torch
import torch.distributed as dist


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
