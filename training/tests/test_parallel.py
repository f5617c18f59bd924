import os
import signal
import tempfile
import time
import unittest
from pathlib import Path

import torch
import torch.multiprocessing as mp

from lirra_train import parallel


def _worker(rank, world, port, out):
    parallel.join(rank, world, port)
    try:
        a = torch.nn.Parameter(torch.zeros(2, 3))
        b = torch.nn.Parameter(torch.zeros(4))
        unused = torch.nn.Parameter(torch.zeros(1))
        a.grad = torch.full((2, 3), float(rank + 1))
        b.grad = torch.arange(4.0) * (rank + 1)
        if rank == 1:
            unused.grad = torch.ones(1)  # rank 0 has none: it takes part as zeros
        parallel.average_gradients([a, b, unused], world)
        stop, seconds = parallel.agree(rank == 1, 10.0 * (rank + 1))
        if rank == 0:
            time.sleep(0.5)  # the lead writes its checkpoint while the other is done
        torch.save({"a": a.grad, "b": b.grad, "unused": unused.grad, "stop": stop, "seconds": seconds},
                   Path(out) / f"{rank}.pt")
    finally:
        parallel.leave()


def _dies_in_a_crowd(rank, world, out, how):
    """Rank 2 of 3 dies (killed, as the out-of-memory killer does, or by an error); in a
    smaller world every process finishes and says so."""
    if world == 3 and rank == 2:
        if how == "killed":
            os.kill(os.getpid(), signal.SIGKILL)
        raise RuntimeError("broken")
    time.sleep(0.2 if world == 3 else 0)  # the doomed one goes first
    (Path(out) / f"{world}-{rank}").touch()


class ParallelTest(unittest.TestCase):
    def test_a_killed_process_restarts_the_run_one_process_fewer(self):
        from torch.multiprocessing.spawn import ProcessExitedException, ProcessRaisedException
        handlers = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
        try:
            for how, fewest, ends_with in (("killed", 1, 2), ("killed", 3, ProcessExitedException),
                                           ("error", 1, ProcessRaisedException)):
                with self.subTest(how=how, fewest=fewest), tempfile.TemporaryDirectory() as out:
                    said = []
                    if not isinstance(ends_with, int):
                        with self.assertRaises(ends_with):
                            parallel.spawn_shrinking(_dies_in_a_crowd, lambda n: (n, out, how), 3, fewest, said.append)
                        self.assertEqual(said, [])
                        continue
                    self.assertEqual(parallel.spawn_shrinking(_dies_in_a_crowd, lambda n: (n, out, how), 3, fewest,
                                                              said.append), ends_with)
                    self.assertEqual(sorted(p.name for p in Path(out).iterdir() if p.name.startswith("2-")),
                                     ["2-0", "2-1"])
                    self.assertEqual(len(said), 1)
                    self.assertIn("in 2 processes", said[0])
        finally:
            signal.signal(signal.SIGTERM, handlers[0])
            signal.signal(signal.SIGINT, handlers[1])

    def test_two_processes_average_gradients_and_stop_together(self):
        with tempfile.TemporaryDirectory() as out:
            mp.spawn(_worker, args=(2, parallel.free_port(), out), nprocs=2, join=True)
            for rank in (0, 1):
                got = torch.load(Path(out) / f"{rank}.pt")
                self.assertTrue(torch.equal(got["a"], torch.full((2, 3), 1.5)))
                self.assertTrue(torch.equal(got["b"], torch.arange(4.0) * 1.5))
                self.assertTrue(torch.equal(got["unused"], torch.full((1,), 0.5)))
                self.assertTrue(got["stop"])
                self.assertEqual(got["seconds"], 30.0)


if __name__ == "__main__":
    unittest.main()
