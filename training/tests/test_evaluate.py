import contextlib
import io
import tempfile
import unittest
import wave
from unittest import mock
from pathlib import Path

import numpy as np

from lirra_train import evaluate
from lirra_train.evaluate import main
from lirra_train.model.archive import export_speech
from lirra_train.model.config import ModelConfig
from lirra_train.model.network import LirraModel
from lirra_train.train import save_half

from .test_model_archive import tiny_vocabulary


def write_wav(path: Path, samples: np.ndarray):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((samples * 32767).astype("<i2").tobytes())


def tiny_config(**overrides) -> ModelConfig:
    """A network small enough to score a few clips in a second."""
    return ModelConfig(**{**dict(vocab_size=300, first_language_id=293, encoder_layers=1, decoder_layers=1,
                                 ffn_size=256, stem_channels=8), **overrides})


class EvaluateProcessesTest(unittest.TestCase):
    def test_figures_and_hypotheses_do_not_depend_on_the_process_count(self):
        cfg = tiny_config()
        rng = np.random.default_rng(3)
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            archive = folder / "tiny.qent"
            archive.write_bytes(export_speech(LirraModel(cfg, seed=2), tiny_vocabulary()))
            for i, seconds in enumerate((0.6, 1.3, 0.9, 2.0)):
                write_wav(folder / f"clip{i}.wav", 0.2 * rng.standard_normal(int(seconds * 16000)))
                (folder / f"clip{i}.txt").write_text(f"word number {i}\n", encoding="utf-8")
            outputs = []
            for processes in ("1", "3"):
                out = io.StringIO()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                    main(["--archive", str(archive), "--data", tmp, "--language", "en", "--reference",
                          "--show", "--worst", "2", "--by-length", "--by-voice", "--by-contrast", "--processes", processes])
                outputs.append(out.getvalue())
        self.assertIn("all: CER", outputs[0])
        self.assertEqual(outputs[0].count("\tref\t"), 4)
        self.assertIn("en: the 2 worst clips carry", outputs[0])
        self.assertEqual(outputs[0].count(" characters wrong"), 2)
        self.assertIn("0-10 s: CER", outputs[0])
        self.assertIn("en recording: CER", outputs[0])
        self.assertIn("en contrast under 15 dB: CER", outputs[0])   # white noise alone: no loud frames
        self.assertEqual(outputs[0], outputs[1])


class EngineLimitTest(unittest.TestCase):
    def test_the_beam_runs_to_the_engines_position_limit_however_short_the_clip(self):
        # A loop the repetition test cannot cut runs on in the engine until the
        # position limit: a tighter bound here would score it as fewer errors.
        cfg = tiny_config(max_positions=40)
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            archive = folder / "tiny.qent"
            archive.write_bytes(export_speech(LirraModel(cfg, seed=2), tiny_vocabulary()))
            write_wav(folder / "clip.wav", 0.2 * np.random.default_rng(4).standard_normal(3200))
            (folder / "clip.txt").write_text("word\n", encoding="utf-8")
            with mock.patch.object(evaluate, "decode_clip", wraps=evaluate.decode_clip) as decode, \
                    contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                main(["--archive", str(archive), "--data", tmp, "--language", "en", "--reference"])
        self.assertEqual(decode.call_count, 1)
        args, kwargs = decode.call_args
        self.assertIsNone(kwargs.get("limit", args[6] if len(args) > 6 else None))


class FloatWeightsTest(unittest.TestCase):
    """Scoring a training checkpoint in float beside its archive: only the same network is accepted."""

    def test_the_archives_network_is_scored_and_another_is_refused(self):
        cfg = tiny_config()
        other = tiny_config(encoder_layers=2)
        state = {"step": 1, "seconds_seen": 1.0}
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            model = LirraModel(cfg, seed=2)
            archive = folder / "tiny.qent"
            archive.write_bytes(export_speech(model, tiny_vocabulary()))
            save_half(model, state, folder / "same.pt")
            save_half(LirraModel(other, seed=2), state, folder / "other.pt")
            write_wav(folder / "clip.wav", 0.2 * np.random.default_rng(3).standard_normal(16000))
            (folder / "clip.txt").write_text("word\n", encoding="utf-8")
            common = ["--archive", str(archive), "--data", tmp, "--language", "en"]
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                main(common + ["--reference", "--float-weights", str(folder / "same.pt")])
            self.assertIn("all: CER", out.getvalue())
            for extra, message in ((["--reference", "--float-weights", str(folder / "other.pt")], "another network"),
                                   (["--float-weights", str(folder / "same.pt")], "add --reference")):
                with self.subTest(message=message), contextlib.redirect_stderr(io.StringIO()):
                    with self.assertRaises(SystemExit) as stop:
                        main(common + extra)
                    self.assertIn(message, str(stop.exception.code))


if __name__ == "__main__":
    unittest.main()
