import tempfile
import unittest
from pathlib import Path

import torch

from lirra_train.model.archive import export_speech, model_from_archive
from lirra_train.model.config import ModelConfig
from lirra_train.model.network import LirraModel, QLinear
from lirra_train.train import load_weights, save_half
from lirra_train.unpack import unpack
from tests.test_model_archive import plain_config, tiny_vocabulary


class UnpackTest(unittest.TestCase):
    def test_checkpoint_computes_what_the_archive_does(self):
        cfg = plain_config()
        buf = export_speech(LirraModel(cfg, seed=2), tiny_vocabulary())
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "half.pt"
            save_half(unpack(buf, tiny_vocabulary()), {"step": 1234, "seconds_seen": 3600.0}, path, b"sp")
            half = torch.load(path)
        self.assertEqual((half["step"], half["seconds_seen"], half["tokenizer"]), (1234, 3600.0, b"sp"))
        resumed = LirraModel(ModelConfig.from_dict(half["config"]))
        load_weights(resumed, half["weights"])
        shipped, _ = model_from_archive(buf)
        # Resuming fits the checkpoint's matrices afresh, which picks other group scales than the
        # archive's own: set beside it the archive's weights fitted the same way.
        for matrix in shipped.modules():
            if isinstance(matrix, QLinear):
                matrix._fit = (None, None)
        g = torch.Generator().manual_seed(3)
        feats = torch.randn(2, 100, cfg.mel_bins, generator=g)
        frames = torch.tensor([100, 71])
        tokens = torch.randint(0, cfg.vocab_size, (2, 7), generator=g)
        for m in (resumed, shipped):
            m.set_qat(True)
            m.eval()
        with torch.no_grad():
            want = shipped(feats, frames, tokens)
            got = resumed(feats, frames, tokens)
        # half precision moves the weights a little, but not across the codes' boundaries
        torch.testing.assert_close(got, want, rtol=0, atol=2e-2)

    def test_another_tokenizer_is_refused(self):
        buf = export_speech(LirraModel(plain_config()), tiny_vocabulary())
        with self.assertRaises(ValueError):
            unpack(buf, tiny_vocabulary(299))


if __name__ == "__main__":
    unittest.main()
