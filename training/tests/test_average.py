import json
import unittest

import torch

from lirra_train.average import average
from lirra_train.model.network import LirraModel
from lirra_train.train import half_weights
from tests.test_model_archive import plain_config


def saved(model, step, seconds, tokenizer=b"sp", full=False):
    """A checkpoint as the trainer writes it: a full run state or a half checkpoint."""
    config = json.loads(model.cfg.to_json())
    if full:
        return {"config": config, "model": model.state_dict(), "tokenizer": tokenizer,
                "state": {"step": step, "seconds_seen": seconds}}
    return {"config": config, "weights": half_weights(model), "tokenizer": tokenizer, "step": step,
            "seconds_seen": seconds}


class AverageTest(unittest.TestCase):
    def test_mean_of_full_and_half_checkpoints(self):
        a, b = LirraModel(plain_config(), seed=1), LirraModel(plain_config(), seed=1)
        with torch.no_grad():  # a branch of the same start: the same integer tables, other floats
            for v in b.parameters():
                v.add_(torch.randn_like(v) * 0.1)
        model, step, seconds = average([saved(a, 10, 100.0, full=True), saved(b, 30, 50.0)])
        self.assertEqual((step, seconds), (30, 100.0))
        got, sa, sb = model.state_dict(), a.state_dict(), b.state_dict()
        floats = [k for k, v in sa.items() if v.is_floating_point()]
        self.assertTrue(floats)
        for k in floats:
            want = (sa[k].float() + sb[k].half().float()) / 2
            torch.testing.assert_close(got[k], want, rtol=0, atol=1e-6, msg=k)
        for k in set(sa) - set(floats):
            self.assertTrue(torch.equal(got[k], sa[k]), k)

    def test_checkpoints_that_do_not_belong_together_are_refused(self):
        a = LirraModel(plain_config(), seed=1)
        deeper = LirraModel(plain_config(decoder_layers=plain_config().decoder_layers + 1), seed=1)
        cases = [
            ([saved(a, 1, 1.0), saved(deeper, 1, 1.0)], "different networks"),
            ([saved(a, 1, 1.0), saved(a, 1, 1.0, tokenizer=b"other")], "different tokenizers"),
            ([saved(a, 1, 1.0), saved(LirraModel(plain_config(), seed=2), 1, 1.0)], "integer table"),
            ([], "no checkpoint"),
        ]
        for inputs, message in cases:
            with self.subTest(message=message), self.assertRaisesRegex(ValueError, message):
                average(inputs)


if __name__ == "__main__":
    unittest.main()
