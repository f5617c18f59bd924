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


class ParallelTest(unittest.TestCase):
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
