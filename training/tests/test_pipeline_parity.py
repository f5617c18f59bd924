"""The engine's encoder and decoder steps held to the reference in engine numerics.

Drives the engine's `pipeline_dump` tool (found through $PIPELINE_DUMP): it runs a clip
through the engine's front end, encoder and teacher-forced decoder steps; the reference
then runs on the very features the engine computed, with the same tokens.

Tolerance. The two sides differ by summation order only (and the last bit of the
library's exp, sin and reciprocal square root), which leaves each 8-bit rounding as it
is except at a boundary. A boundary flip is one 8-bit step of one value, and in a deep
stack every later rounding can flip in turn: the reference itself, given features moved
by one unit in the last place, moves by about as much as it moves from the engine (on
the shipped 16-layer encoder about 1 % rms, where a single layer agrees to 2e-7). So the
bound is set per case from that measured sensitivity: the engine may differ from the
reference by at most 3 times as much as the reference differs from itself under
one-ulp noise on its input, and never less than a floor for the single flip that a
small network's one-ulp probe may miss: one flipped 8-bit step in one cached key or
value row moves every position's attention, which measured 0.65 % rms of the encoder
output of a two-layer random archive (floor 2 % rms, and 4 % of the largest logit). Each case also checks that the bound would catch a
real fault: the reference with one attention gain left out differs from itself by
more than the bound.
"""
import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np
import torch

from lirra_train.evaluate import read_wav
from lirra_train.model.archive import export_speech, model_from_archive
from lirra_train.model.network import LirraModel
from tests.test_model_archive import every_feature_config, tiny_vocabulary

ROOT = Path(__file__).resolve().parents[2]
SHIPPED = ROOT / "models" / "lirra.qent"
REAL_DEV = Path(os.environ.get("LIRRA_REAL_DEV", "/work/shared/data/real-dev"))
# short, long, and other languages than English
CLIPS = ["librivox-sense-0880.wav", "ljspeech-LJ001-0001.wav", "fr/stp-fr-allume-la-lumiere.wav",
         "de/cheetah-test-de-74b2ba33.wav"]
# Where the real recordings are not on the machine (a fresh CI machine), the repository's own
# recordings: synthetic, but short, long, English and German all the same.
OWN_CLIPS = [("samples/self-test.wav", "en", "The quick brown fox jumps over the lazy dog."),
             ("samples/everyday-en.wav", "en", "Good morning, the kettle is on and the bread is warm. "
                                               "We will walk to the market after breakfast."),
             ("tests/worker/clips/morgen-de.wav", "de", "Guten Morgen, wie geht es Ihnen heute?")]


def speech_clips():
    """(name, path, language, text) of the clips the shipped archive is held on."""
    if REAL_DEV.exists():
        rows = {line.split("\t")[0]: line.split("\t") for line in
                (REAL_DEV / "manifest.tsv").read_text(encoding="utf-8").splitlines()[1:]}
        return [(clip, REAL_DEV / clip, rows[clip][1], rows[clip][3]) for clip in CLIPS]
    return [(name, ROOT / name, lang, text) for name, lang, text in OWN_CLIPS]
STEPS = 20
BATCH = 2
SENSITIVITY_FACTOR = 3.0
ENCODER_FLOOR = 2e-2  # relative rms
LOGIT_FLOOR = 4e-2  # of the largest logit
ULP = 2.0 ** -23


def cpu_levels():
    """The kernel levels this processor runs."""
    flags = set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    levels = ["portable"]
    if "avx2" in flags:
        levels.append("avx2")
    if "avx512f" in flags:
        levels.append("avx512")
        if "avx512_vnni" in flags and "avx512vbmi" in flags:
            levels.append("vnni")
    return levels


def relative_rms(a, b) -> float:
    return float(np.sqrt(np.mean((a - b) ** 2) / max(np.mean(b ** 2), 1e-30)))


def dump(tool, archive: Path, audio: np.ndarray, tokens, level: str, folder: Path):
    """The engine's features, encoder output and logits (steps, batch, vocabulary) of one clip."""
    clip = folder / "clip.f32"
    audio.astype("<f4").tofile(clip)
    out = folder / level
    run = subprocess.run([tool, "--archive", str(archive), "--audio", str(clip), "--out", str(out),
                          "--tokens", ",".join(map(str, tokens)), "--batch", str(BATCH)],
                         env=dict(os.environ, QUENTA_CPU_FEATURES=level), capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"pipeline_dump failed ({run.returncode}): {run.stderr}")
    meta = json.loads((out / "meta.json").read_text())
    read = lambda name, *shape: np.fromfile(out / name, "<f4").reshape(*shape)
    return (read("features.f32", meta["frames"], meta["mel"]),
            read("encoder.f32", meta["positions"], meta["width"]),
            read("logits.f32", meta["steps"], meta["batch"], meta["vocab"]))


def dump_attention(tool, archive: Path, audio: np.ndarray, tokens, folder: Path):
    """The engine's cross-attention probabilities of one hypothesis: (steps, upper layers, heads, T')."""
    clip = folder / "clip.f32"
    audio.astype("<f4").tofile(clip)
    out = folder / "attention"
    run = subprocess.run([tool, "--archive", str(archive), "--audio", str(clip), "--out", str(out),
                          "--tokens", ",".join(map(str, tokens)), "--attention"],
                         env=dict(os.environ, QUENTA_CPU_FEATURES="portable"), capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"pipeline_dump failed ({run.returncode}): {run.stderr}")
    meta = json.loads((out / "meta.json").read_text())
    upper = meta["layers"] - meta["layers"] // 2
    features = np.fromfile(out / "features.f32", "<f4").reshape(meta["frames"], meta["mel"])
    probabilities = np.fromfile(out / "attention.f32", "<f4").reshape(meta["steps"], upper, meta["heads"],
                                                                       meta["positions"])
    return features, probabilities


def reference(model, features: np.ndarray, tokens):
    with torch.no_grad():
        logits, enc, _ = model(torch.from_numpy(features)[None], torch.tensor([features.shape[0]]),
                               torch.tensor(tokens)[None], with_encoder=True)
    return enc[0].numpy(), logits[0].numpy()


def differences(a, b):
    """(encoder relative rms, largest logit difference over the largest logit)."""
    return relative_rms(a[0], b[0]), float(np.abs(a[1] - b[1]).max() / np.abs(b[1]).max())


@unittest.skipUnless(os.environ.get("PIPELINE_DUMP"),
                     "PIPELINE_DUMP is not set: give the path of the engine's pipeline_dump tool")
class PipelineParityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = os.environ["PIPELINE_DUMP"]
        cls.levels = cpu_levels()
        cls.folder = tempfile.TemporaryDirectory()
        torch.set_num_threads(1)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def hold(self, name: str, archive: Path, audio: np.ndarray, tokens):
        buf = archive.read_bytes()
        model, _ = model_from_archive(buf)
        model.set_qat(True)
        model.eval()
        folder = Path(self.folder.name) / name.replace("/", "_")
        folder.mkdir(parents=True, exist_ok=True)
        dumps = {level: dump(self.tool, archive, audio, tokens, level, folder) for level in self.levels}
        features = dumps["portable"][0]
        model.set_engine_numerics(True)
        ref = reference(model, features, tokens)
        noise = np.random.default_rng(0).standard_normal(features.shape).astype(np.float32)
        moved = reference(model, (features * (1 + ULP * noise)).astype(np.float32), tokens)
        sensitivity = differences(moved, ref)
        bound = (max(SENSITIVITY_FACTOR * sensitivity[0], ENCODER_FLOOR),
                 max(SENSITIVITY_FACTOR * sensitivity[1], LOGIT_FLOOR))
        # a real fault: the first encoder layer's attention added at full gain
        layer = model.encoder.layers[0]
        kept = layer.attn_gate.data.clone()
        layer.attn_gate.data.fill_(30.0)
        fault = differences(reference(model, features, tokens), ref)
        layer.attn_gate.data.copy_(kept)
        model.set_engine_numerics(False)
        plain = reference(model, features, tokens)
        model.set_engine_numerics(True)
        report = [f"{name}: {features.shape[0]} frames, sensitivity to one ulp {sensitivity[0]:.2e} / "
                  f"{sensitivity[1]:.2e}, bound {bound[0]:.2e} / {bound[1]:.2e}, a fault {fault[0]:.2e} / {fault[1]:.2e}"]
        self.assertTrue(fault[0] > bound[0] or fault[1] > bound[1], f"{name}: the bound would not catch a fault")
        for level, (feats, enc, logits) in dumps.items():
            np.testing.assert_array_equal(logits[:, 0], logits[:, -1], f"{name} {level}: identical hypotheses")
            got = (enc, logits[:, 0])
            # each level's front end computes its own features (within 1e-4 of each other)
            engine = differences(got, ref if level == "portable" else reference(model, feats, tokens))
            against_float = differences(got, plain)
            report.append(f"  {level}: engine numerics {engine[0]:.2e} / {engine[1]:.2e}, "
                          f"float reference {against_float[0]:.2e} / {against_float[1]:.2e}")
            with self.subTest(name=name, level=level):
                np.testing.assert_allclose(feats, features, rtol=0, atol=1e-4)
                self.assertLessEqual(engine[0], bound[0], "encoder output")
                self.assertLessEqual(engine[1], bound[1], "logits")
                levels = differences(got, (dumps["portable"][1], dumps["portable"][2][:, 0]))
                self.assertLessEqual(levels[0], bound[0], "encoder output against the portable level")
                self.assertLessEqual(levels[1], bound[1], "logits against the portable level")
        print("\n".join(report))

    def test_shipped_archive_on_real_speech(self):
        if not SHIPPED.exists():
            self.skipTest("no shipped archive")
        from lirra_train.data.tokenizer import Tokenizer
        tok = Tokenizer.load()
        for name, path, lang, text in speech_clips():
            tokens = tok.sequence(text, lang)[:STEPS]
            self.hold(name, SHIPPED, read_wav(path)[:16000 * 12], tokens)

    def test_random_archives_with_every_feature(self):
        audio = read_wav(speech_clips()[0][1])
        for stages in (1, 3):
            torch.manual_seed(stages)
            cfg = every_feature_config(cache_bits=0, mel_bins=80, encoder_streams=3, decoder_streams=3,
                                       stem_stages=stages)
            model = LirraModel(cfg, seed=stages)
            with torch.no_grad():  # give the small vectors non-trivial values
                for p in model.parameters():
                    if p.dim() == 1:
                        p.add_(torch.randn_like(p) * 0.1)
            archive = Path(self.folder.name) / f"every-feature-{stages}.qent"
            archive.write_bytes(export_speech(model, tiny_vocabulary()))
            tokens = [int(t) for t in torch.randint(0, cfg.first_language_id, (STEPS,))]
            self.hold(f"every feature, {stages} stem stages", archive, audio, tokens)
            # the word-timing probabilities: each block sums to 1 and follows the reference
            features, probabilities = dump_attention(self.tool, archive, audio, tokens, Path(self.folder.name))
            np.testing.assert_allclose(probabilities.sum(-1), 1.0, atol=1e-5)
            held, _ = model_from_archive(archive.read_bytes())
            held.set_qat(True)
            held.set_engine_numerics(True)
            with torch.no_grad():
                enc, lengths = held.eval().encoder(torch.from_numpy(features)[None], torch.tensor([len(features)]))
                _, probs = held.decoder(torch.tensor(tokens)[None], held.embedding, enc, lengths, want_attention=True)
            want = torch.stack([p[0] for p in probs]).permute(2, 0, 1, 3).numpy()
            self.assertLess(float(np.abs(probabilities - want).max()), 1e-2)


if __name__ == "__main__":
    unittest.main()
