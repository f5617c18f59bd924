import argparse
import os
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import numpy as np
import torch

from lirra_train.data.shards import ClipRef, Example
from lirra_train.export import load_checkpoint_model
from lirra_train.metrics import (ClipScore, ErrorRates, by_contrast, by_ending, by_length, by_voice, cer_interval, energy_contrast,
                                 normalise, voice_group, worst_clips)
from lirra_train.runtime import ALLOCATOR, allocator_environment, bf16_is_fast, cpu_flags
from lirra_train.model.config import ModelConfig
from lirra_train.model.network import LirraModel
from lirra_train.train import (IGNORE, Batcher, CtcHead, Validator, backward_batches, load_weights, lr_at, main,
                               make_optimizer, parse_repeat, parse_source_repeat, resume_position, run_lock, sampled_inputs, save_half,
                               sequence_loss, validated_at)


class FakeTokenizer:
    pad_id, start_id, end_id = 3, 1, 2

    def sequence(self, text, lang):
        return [1, 290] + [10 + (ord(c) % 200) for c in text] + [2]

    def encode(self, text):
        return self.sequence(text, "en")[2:-1]

    def decode(self, ids):
        return "".join(chr(i) for i in ids)

    def piece(self, token):
        c = chr(token - 10)
        return "\u2581" if c == " " else c


class FakeSplit:
    """Clips of noise, each with its own text and language."""

    def __init__(self, clips):
        rng = np.random.default_rng(3)
        self.clips = [ClipRef(0, 0, samples, text, lang, "x") for samples, text, lang in clips]
        self.audio = [rng.integers(-3000, 3000, c.samples).astype(np.int16) for c in self.clips]

    def __getitem__(self, i):
        c = self.clips[i]
        return Example(self.audio[i], c.text, c.lang, c.source)

    def __len__(self):
        return len(self.clips)

    def batch_indices(self, max_seconds, seed, epoch, repeat=None):
        return [[i] for i in range(len(self.clips))]


def batch_maker(cfg):
    """A Batcher without its thread: only make() is used."""
    from lirra_train.model.frontend import mel_filterbank
    maker = Batcher.__new__(Batcher)
    maker.tok, maker.cfg = FakeTokenizer(), cfg
    maker.fb = mel_filterbank(cfg.mel_bins, cfg.fft_size)
    maker.mask_share = maker.cut_share = 0.0
    return maker


class TrainPiecesTest(unittest.TestCase):
    def test_batches_are_teacher_forced_and_padded(self):
        cfg = ModelConfig(vocab_size=297, first_language_id=290, mel_bins=40)
        maker = batch_maker(cfg)
        clips = [Example(np.zeros(16000, np.int16), "abc", "en", "x"), Example(np.ones(8000, np.int16), "a", "en", "x")]
        x, frames, inputs, targets, seconds, align = maker.make(clips)
        self.assertEqual(frames.tolist(), [100, 50])
        self.assertEqual(tuple(x.shape), (2, 100, 40))
        self.assertEqual(inputs[0].tolist(), [1, 290, 107, 108, 109])
        self.assertEqual(targets[0].tolist(), [290, 107, 108, 109, 2])
        self.assertEqual(inputs[1].tolist(), [1, 290, 107, 3, 3])
        self.assertEqual(targets[1].tolist(), [290, 107, 2, IGNORE, IGNORE])
        self.assertAlmostEqual(seconds, 1.5)

    def test_feature_masks_are_bounded_fresh_and_only_when_asked(self):
        from lirra_train.data import masking
        feats = torch.randn(1000, 80) + 5.0   # no zero anywhere before masking
        rng = np.random.default_rng(3)
        draws = [masking.mask_features(feats, rng) for _ in range(50)]
        self.assertTrue(torch.all(feats != 0), "the input is left as it was")
        for out in draws:
            masked = out == 0
            kept = ~masked
            self.assertTrue(torch.equal(out[kept], feats[kept]))
            rows, cols = masked.all(1), masked.all(0)
            # Two bands of bins and two spans of frames at most, each within its bound.
            self.assertLessEqual(int(cols.sum()), 2 * masking.FREQ_WIDTH)
            self.assertLessEqual(int(rows.sum()), 2 * masking.TIME_WIDTH)
            self.assertTrue(torch.equal(masked, rows[:, None] | cols[None, :]))
        self.assertGreater(len({tuple(torch.nonzero((d == 0).all(1)).flatten().tolist()) for d in draws}), 40)
        short = masking.mask_features(torch.ones(100, 80), np.random.default_rng(1))
        self.assertLessEqual(int((short == 0).all(1).sum()), 5, "a span never takes more than 5 % of a clip")

        cfg = ModelConfig(vocab_size=297, first_language_id=290, mel_bins=40)
        maker = batch_maker(cfg)
        tone = (8000 * np.sin(np.arange(32000) * 0.3)).astype(np.int16) + np.random.default_rng(0).integers(
            -300, 300, 32000).astype(np.int16)
        clip = [Example(tone, "a", "en", "x")]
        maker.mask_share = 1.0
        plain = maker.make(clip)[0]
        self.assertTrue(torch.equal(plain, maker.make(clip, None)[0]), "no generator, no masks")
        self.assertFalse(torch.equal(plain, maker.make(clip, np.random.default_rng(2))[0]))
        maker.mask_share = 0.0
        self.assertTrue(torch.equal(plain, maker.make(clip, np.random.default_rng(2))[0]))

        timed = [Example(tone, "a b", "en", "x", ((0.1, 1.0), (1.0, 1.9)))]
        whole = maker.make(timed, np.random.default_rng(3))
        maker.cut_share = 1.0
        cut = maker.make(timed, np.random.default_rng(3))
        self.assertLess(int(cut[1][0]), int(whole[1][0]), "the cut clip is shorter")
        self.assertEqual(cut[3].shape[1], whole[3].shape[1] - 2, "its transcript lost the torn word")
        self.assertTrue(torch.equal(whole[0], maker.make(timed)[0]), "no generator, no cut")

    def test_ctc_head_scores_only_the_text_tokens(self):
        # Frames one-hot in three dimensions that the head maps to tokens 5, 6 and blank.
        head = CtcHead(3, 10, blank=0)
        with torch.no_grad():
            head.proj.weight.zero_()
            head.proj.bias.zero_()
            head.proj.weight[5, 0] = head.proj.weight[6, 1] = head.proj.weight[0, 2] = 30.0
        enc = torch.zeros(1, 6, 3)
        for t, dim in enumerate([2, 0, 2, 1, 2, 2]):
            enc[0, t, dim] = 1.0
        lengths = torch.tensor([6])

        def loss(text):
            return float(head.loss(enc, lengths, torch.tensor([[9] + text + [2, IGNORE, IGNORE]])))

        self.assertLess(loss([5, 6]), 1e-3)  # language (9) and end (2) are not CTC targets
        self.assertGreater(loss([6, 5]), 5.0)

    def test_language_token_weight(self):
        # Two rows, vocabulary of 4; the second row has one padded position.
        logits = torch.tensor([[[2.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 3.0, 0]],
                               [[0, 0, 0, 1.0], [0.5, 0, 0, 0], [0, 0, 0, 0]]])
        targets = torch.tensor([[0, 2, 2], [3, 1, IGNORE]])
        each = -torch.log_softmax(logits, -1).gather(-1, targets.clamp(min=0).unsqueeze(-1)).squeeze(-1)
        language, text = float(each[:, 0].sum()), float(each[0, 1:].sum() + each[1, 1])
        for weight in (1.0, 0.0, 4.0):
            with self.subTest(weight=weight):
                mean, weighted = sequence_loss(logits, targets, weight)
                self.assertAlmostEqual(float(weighted), (weight * language + text) / 5, places=5)
                self.assertAlmostEqual(float(mean), (language + text) / 5, places=5)

    def test_accumulated_batches_give_the_mean_of_their_gradients(self):
        cfg = ModelConfig(vocab_size=297, first_language_id=290, mel_bins=40, width=64, heads=2, kv_heads=2,
                          head_dim=32, value_dim=32, encoder_layers=1, decoder_layers=1, ffn_size=256,
                          stem_channels=8)
        model = LirraModel(cfg, seed=4)
        ctc = CtcHead(cfg.width, cfg.first_language_id, 0)
        maker = batch_maker(cfg)
        rng = np.random.default_rng(5)
        batches = [maker.make([Example(rng.integers(-3000, 3000, n).astype(np.int16), text, "en", "x")
                               for n, text in group])
                   for group in ([(16000, "abc"), (9000, "de")], [(12000, "fghij")])]
        params = list(model.parameters()) + list(ctc.parameters())

        def gradients(some):
            for q in params:
                q.grad = None
            backward_batches(model, ctc, some, 0.3, 3.0, False)
            return [q.grad.clone() if q.grad is not None else torch.zeros_like(q) for q in params]

        each = [gradients([b]) for b in batches]
        both = gradients(batches)
        for a, b, g in zip(*each, both):
            torch.testing.assert_close(g, (a + b) / 2, rtol=1e-4, atol=1e-6)

    def test_sampled_inputs_take_the_greedy_choice_of_the_position_before(self):
        # Row 0: start, language, three text tokens; row 1 is padded after one text token.
        inputs = torch.tensor([[1, 20, 7, 8, 9], [1, 21, 7, 3, 3]])
        targets = torch.tensor([[20, 7, 8, 9, 2], [21, 7, 2, IGNORE, IGNORE]])
        logits = torch.zeros(2, 5, 24)
        logits[:, :, 0:4] = 50.0  # special tokens are never chosen
        logits[:, :, 22] = 90.0  # nor language tokens (first_language_id 20)
        logits[0, 1, 11], logits[0, 2, 12], logits[0, 3, 13] = 5.0, 5.0, 5.0
        logits[1, 1, 14], logits[1, 2, 15] = 5.0, 5.0
        draws = torch.Generator().manual_seed(0)
        for share, row0, row1 in ((0.0, [1, 20, 7, 8, 9], [1, 21, 7, 3, 3]),
                                  (1.0, [1, 20, 11, 12, 13], [1, 21, 14, 3, 3])):
            with self.subTest(share=share):
                mixed = sampled_inputs(logits, inputs, targets, share, 20, draws)
                self.assertEqual(mixed.tolist(), [row0, row1])
        half = sampled_inputs(logits.repeat(200, 1, 1), inputs.repeat(200, 1), targets.repeat(200, 1), 0.5, 20, draws)
        self.assertAlmostEqual(float((half[0::2, 2:] != inputs[0, 2:]).float().mean()), 0.5, delta=0.06)

    def test_sampled_training_scores_the_transcript_after_the_mixed_inputs(self):
        cfg = ModelConfig(vocab_size=297, first_language_id=290, mel_bins=40, width=64, heads=2, kv_heads=2,
                          head_dim=32, value_dim=32, encoder_layers=1, decoder_layers=1, ffn_size=256,
                          stem_channels=8)
        model = LirraModel(cfg, seed=4)
        rng = np.random.default_rng(6)
        batch = batch_maker(cfg).make([Example(rng.integers(-3000, 3000, n).astype(np.int16), text, "en", "x")
                                      for n, text in ((16000, "abcdef"), (9000, "gh"))])
        x, frames, inp, tgt, *_ = batch
        with torch.no_grad():
            mixed = sampled_inputs(model(x, frames, inp), inp, tgt, 0.7, 290, torch.Generator().manual_seed(9))
            expected = float(sequence_loss(model(x, frames, mixed), tgt)[0])
        self.assertNotEqual(mixed.tolist(), inp.tolist())
        loss, *_ = backward_batches(model, None, [batch], 0.0, 1.0, False, 0.7, torch.Generator().manual_seed(9))
        self.assertAlmostEqual(loss, expected, places=5)
        self.assertTrue(all(q.grad is not None for q in model.encoder.parameters() if q.requires_grad))

    def test_closing_the_batcher_ends_its_thread_while_the_queue_is_full(self):
        cfg = ModelConfig(vocab_size=297, first_language_id=290, mel_bins=40)
        batcher = Batcher(FakeSplit([(1600, "ab", "en"), (1600, "cd", "en")]), FakeTokenizer(), cfg, 10.0,
                          seed=0, prefetch=1)
        first = batcher.next()
        deadline = time.monotonic() + 10.0
        while not batcher.q.full() and time.monotonic() < deadline:  # blocked handing over the next batch
            time.sleep(0.01)
        batcher.close(timeout=5.0)
        self.assertFalse(batcher.thread.is_alive())
        self.assertEqual(first[:3], (0, 1, 2))

    def test_a_restart_skips_a_validation_already_recorded_at_its_step(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "metrics.jsonl"
            self.assertFalse(validated_at(path, 10))
            path.write_text('{"kind": "train", "step": 12}\n{"kind": "valid", "step": 10}\n')
            for step, expected in ((10, True), (12, False), (11, False)):
                with self.subTest(step=step):
                    self.assertEqual(validated_at(path, step), expected)

    def test_half_checkpoint_restores_the_weights(self):
        cfg = ModelConfig(vocab_size=297, first_language_id=290, encoder_layers=1, decoder_layers=1,
                          ffn_size=256, stem_channels=8)
        model = LirraModel(cfg)
        ctc = CtcHead(cfg.width, cfg.first_language_id, 0)
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "half.pt"
            save_half(model, {"step": 7, "seconds_seen": 1.0}, path, b"tok", ctc)
            back = load_checkpoint_model(path)
            back_ctc = CtcHead(cfg.width, cfg.first_language_id, 0)
            load_weights(back_ctc, torch.load(path)["ctc"])
        pairs = list(zip(model.state_dict().items(), back.state_dict().values()))
        pairs += zip(ctc.state_dict().items(), back_ctc.state_dict().values())
        for (name, a), b in pairs:
            np.testing.assert_allclose(a.float().numpy(), b.float().numpy(), rtol=1e-3, atol=1e-4, err_msg=name)

    def test_validation_loss_per_language_matches_each_clip_scored_alone(self):
        # Clips of mixed languages and lengths land in the same padded batches.
        cfg = ModelConfig(vocab_size=297, first_language_id=290, mel_bins=40, width=64, heads=2, kv_heads=2,
                          head_dim=32, value_dim=32, ffn_size=256, encoder_layers=1, decoder_layers=2)
        torch.manual_seed(0)
        model = LirraModel(cfg)
        split = FakeSplit([(9000, "abc", "en"), (4000, "de", "de"), (12000, "a longer one", "en"),
                           (6000, "x", "de"), (8000, "pl text", "pl")])
        validator = Validator(split, FakeTokenizer(), cfg, per_language=5, decode_per_language=0)
        result = validator.run(model, autocast=False)
        self.assertTrue(model.training)  # validation hands the model back in training mode
        sums, counts = {}, {}
        with torch.no_grad():
            model.eval()
            for i, clip in enumerate(split.clips):
                x, frames, inp, tgt, *_ = validator.batcher.make([split[i]])
                n = int((tgt != IGNORE).sum())
                sums[clip.lang] = sums.get(clip.lang, 0.0) + float(sequence_loss(model(x, frames, inp), tgt)[0]) * n
                counts[clip.lang] = counts.get(clip.lang, 0) + n
        self.assertEqual(sorted(result["loss_per_language"]), ["de", "en", "pl"])
        for lang, loss in result["loss_per_language"].items():
            self.assertAlmostEqual(loss, sums[lang] / counts[lang], places=4, msg=lang)
        self.assertAlmostEqual(result["valid_loss"], sum(sums.values()) / sum(counts.values()), places=4)

    def test_error_rates(self):
        self.assertEqual(normalise("Hello,  World! It's"), "hello world it's")
        r = ErrorRates()
        self.assertEqual(r.add("en", "the cat sat", "the bat sat"), (1, 11, 11))
        self.assertEqual(r.add("de", "ja", "ja"), (0, 2, 2))
        self.assertEqual(r.add("fr", "Oui, c'est ça.", "oui"), (9, 12, 3))   # lengths of the normalised texts
        self.assertAlmostEqual(r.cer("en"), 1 / 11)
        self.assertAlmostEqual(r.wer("en"), 1 / 3)
        self.assertEqual(r.cer("de"), 0.0)

    def test_worst_clips_per_language(self):
        clips = [ClipScore(*c) for c in [("en", "a", 3.0, 2, 20), ("en", "b", 9.0, 6, 30), ("en", "c", 1.0, 2, 10),
                                         ("de", "d", 2.0, 0, 8), ("en", "e", 4.0, 0, 12)]]
        worst = worst_clips(clips, 2)
        self.assertEqual([c[1] for c in worst["en"][0]], ["b", "a"])   # ties go by name
        self.assertAlmostEqual(worst["en"][1], 8 / 10)
        self.assertEqual(worst["de"], ([clips[3]], 0.0))               # no errors: no share, no division

    def test_error_rates_by_clip_length(self):
        clips = [ClipScore(*c) for c in [("en", "a", 3.0, 2, 20), ("de", "b", 10.0, 6, 30), ("en", "c", 19.9, 0, 10),
                                         ("fr", "d", 29.5, 2, 40)]]
        self.assertEqual(by_length(clips), [("0-10 s", 1, 0.1, 0.2),
                                            ("10-20 s", 2, 0.15, 0.6),       # 10.0 s opens the group
                                            ("20 s or more", 1, 0.05, 0.2)])
        self.assertEqual(by_length(clips[:1], edges=(10.0,)), [("0-10 s", 1, 0.1, 1.0)])  # empty groups left out

    def test_noise_narrows_the_energy_contrast_and_clips_group_by_it(self):
        rng = np.random.default_rng(0)
        speech = np.zeros(32000)
        for start in range(0, 32000, 8000):   # bursts of a tone with pauses between them
            speech[start:start + 4000] = 0.3 * np.sin(np.arange(4000) * 0.2)
        for snr_db, low, high in ((None, 60.0, 200.0), (30.0, 25.0, 40.0), (0.0, 0.0, 12.0)):
            with self.subTest(snr_db=snr_db):
                x = speech if snr_db is None else speech + rng.standard_normal(32000) * 0.3 / np.sqrt(2) / 10 ** (snr_db / 20)
                self.assertTrue(low <= energy_contrast(x) < high, energy_contrast(x))
        self.assertEqual(energy_contrast(np.ones(399)), 0.0)   # under two frames: no spread to measure
        clips = [ClipScore("en", "a", 3.0, 6, 20, "", 9.0), ClipScore("en", "b", 3.0, 2, 40, "", 15.0),
                 ClipScore("de", "c", 3.0, 2, 40, "", 42.0)]
        self.assertEqual(by_contrast(clips), [("contrast under 15 dB", 1, 0.3, 0.6),
                                              ("contrast 15-25 dB", 1, 0.05, 0.2),   # 15 dB opens the group
                                              ("contrast 25 dB or more", 1, 0.05, 0.2)])

    def test_clips_cut_short_group_apart_from_misheard_ones(self):
        clips = [ClipScore("en", "misheard", 3.0, 8, 40, hyp_chars=38),
                 ClipScore("en", "stopped early", 9.0, 30, 50, hyp_chars=20),
                 ClipScore("en", "at the edge", 4.0, 2, 10, hyp_chars=8)]   # exactly 80 %: not short
        self.assertEqual(by_ending(clips), [("cut short (under 80 % of the reference's length)", 1, 0.6, 0.75),
                                            ("full length", 2, 0.2, 0.25)])
        self.assertEqual(by_ending(clips[:1]), [("full length", 1, 0.2, 1.0)])

    def test_error_rates_by_voice_group_within_each_language(self):
        for tag, group in (("espeak:en-us+m3:r150:p50:s1.00", "espeak-ng"), ("flite:kal16:r0:p0:s0.95", "flite kal16"),
                           ("human:asterisk:en", "human"), ("", "recording")):
            with self.subTest(tag=tag):
                self.assertEqual(voice_group(tag), group)
        self.assertEqual(voice_group("espeak:en-gb-scotland+m3:r150:p50:s1.00", accents=True), "espeak-ng en-gb-scotland")
        self.assertEqual(voice_group("flite:kal16:r0:p0:s0.95", accents=True), "flite kal16")
        clips = [ClipScore("en", "a", 3.0, 2, 20, "flite:slt:r0:p0:s1.00"), ClipScore("en", "b", 4.0, 6, 30, "espeak:en+f2"),
                 ClipScore("en", "c", 5.0, 2, 50, "espeak:en-us"), ClipScore("de", "d", 2.0, 1, 10, "espeak:de")]
        self.assertEqual(by_voice(clips), {"de": [("espeak-ng", 1, 0.1, 1.0)],
                                           "en": [("espeak-ng", 2, 0.1, 0.8), ("flite slt", 1, 0.1, 0.2)]})
        self.assertEqual(by_voice(clips, accents=True)["en"],
                         [("espeak-ng en", 1, 0.2, 0.6), ("espeak-ng en-us", 1, 0.04, 0.2), ("flite slt", 1, 0.1, 0.2)])

    def test_cer_interval_over_resampled_clips(self):
        even = [ClipScore("en", f"e{i}", 5.0, 10, 100) for i in range(40)]
        self.assertEqual(cer_interval(even), (0.1, 0.1))           # every resample scores the same
        skewed = [ClipScore("en", f"s{i}", 5.0, 0, 100) for i in range(39)] + [ClipScore("en", "x", 28.0, 400, 400)]
        low, high = cer_interval(skewed)
        self.assertLess(low, 0.1)                                  # 400 / 4300: one clip carries every error
        self.assertGreater(high, 0.15)
        self.assertEqual(cer_interval(skewed), (low, high))        # seeded
        self.assertIsNone(cer_interval([]))
        self.assertIsNone(cer_interval([ClipScore("en", "z", 1.0, 0, 0)]))

    def test_a_run_trains_in_one_process_at_a_time(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp) / "runs" / "r"
            with run_lock(folder):
                with self.assertRaises(SystemExit) as refused:
                    main(["--work", tmp, "--run", "r"])
                self.assertIn("run r is already training", str(refused.exception))
            with run_lock(folder):  # released when the first trainer ends
                pass

    def test_learning_rate_schedule_with_anneal(self):
        peak, warmup = 1e-3, 100
        decayed = peak * (100 / 401) ** 0.5  # the rate at step 400 before any anneal
        cases = [  # step, anneal_from, anneal_steps, expected
            (0, None, 0, peak / 100),
            (99, None, 0, peak),
            (399, None, 0, peak * (100 / 400) ** 0.5),
            (400, 400, 200, decayed),          # the anneal starts where the decay stands
            (500, 400, 200, decayed / 2),
            (600, 400, 200, 0.0),
            (900, 400, 200, 0.0),
            (399, 400, 200, peak * (100 / 400) ** 0.5),  # before the anneal: unchanged
            (500, 400, 0, peak * (100 / 501) ** 0.5),    # an anneal point without steps is ignored
        ]
        for step, start, steps, want in cases:
            with self.subTest(step=step, start=start, steps=steps):
                self.assertAlmostEqual(lr_at(step, peak, warmup, start, steps), want, places=12)

    def test_memories_learn_at_their_own_rate_only_when_asked(self):
        from tests.test_model_archive import every_feature_config, plain_config
        with_memories, without = LirraModel(every_feature_config()), LirraModel(plain_config())
        optimizer = make_optimizer(with_memories, 1e-3, 0.01, memory_lr_scale=10.0)
        own = {id(p) for p in with_memories.decoder.memories.parameters()}
        self.assertEqual({id(p) for p in optimizer.param_groups[2]["params"]}, own)
        self.assertEqual(optimizer.param_groups[2]["lr_scale"], 10.0)
        self.assertFalse(own & {id(p) for g in optimizer.param_groups[:2] for p in g["params"]})
        # the two groups of the runs before, whose optimiser states must still load
        self.assertEqual(len(make_optimizer(with_memories, 1e-3, 0.01).param_groups), 2)
        self.assertEqual(len(make_optimizer(without, 1e-3, 0.01, memory_lr_scale=10.0).param_groups), 2)

    def test_a_resumed_run_starts_a_new_pass_when_the_order_of_its_clips_changed(self):
        saved = {"epoch": 2, "batch": 900, "batch_seconds": 30.0, "train_clips": 5000}
        cases = [  # saved state, clips now, batch seconds now, expected (epoch, batch), noted
            (saved, 5000, 30.0, (2, 900), False),
            (saved, 6200, 30.0, (3, 0), True),      # fresh clips joined the split
            (saved, 5000, 25.0, (3, 0), True),      # another batch size groups the clips anew
            ({**saved, "batch": 0}, 6200, 25.0, (2, 0), False),  # at the start of a pass nothing is lost
            ({"epoch": 1, "batch": 40}, 6200, 25.0, (1, 40), False),  # a state that recorded neither
        ]
        for state, clips, seconds, want, noted in cases:
            with self.subTest(state=state, clips=clips, seconds=seconds):
                epoch, batch, note = resume_position(state, clips, seconds)
                self.assertEqual((epoch, batch), want)
                self.assertEqual(note is not None, noted)
        repeated = {**saved, "language_repeat": {"fr": 2.0}}
        self.assertEqual(resume_position(repeated, 5000, 30.0, {"fr": 2.0})[:2], (2, 900))
        epoch, batch, note = resume_position(repeated, 5000, 30.0, {"fr": 2.0, "en": 1.5})
        self.assertEqual((epoch, batch), (3, 0))
        self.assertIn("fr=2 are now en=1.5,fr=2", note)

    def test_language_repeat_argument(self):
        cases = [  # text, parsed, or None where the argument is refused
            ("fr=2,en=1.5", {"fr": 2.0, "en": 1.5}),
            (" de = 0 , it=1 ", {"de": 0.0}),  # a weight of 1 is no repeat
            ("", {}),
            ("xx=2", None),
            ("fr", None),
            ("fr=two", None),
            ("fr=-1", None),
            ("fr=nan", None),
            ("piper=3", None),  # a source is not a language
        ]
        for text, want in cases:
            with self.subTest(text=text):
                if want is None:
                    with self.assertRaises(argparse.ArgumentTypeError):
                        parse_repeat(text)
                else:
                    self.assertEqual(parse_repeat(text), want)
        self.assertEqual(parse_source_repeat("piper=3,espeak=0.5"), {"piper": 3.0, "espeak": 0.5})
        with self.assertRaises(argparse.ArgumentTypeError):
            parse_source_repeat("en=2")

    def test_bf16_only_where_the_processor_runs_it_fast(self):
        cases = [  # flags line of /proc/cpuinfo, bf16 worth using
            ("fpu sse2 avx avx2 fma sha_ni", False),     # AVX2-only: bf16 falls back to scalar code
            ("avx2 avx512f avx512bw avx512vl", True),
            ("avx2 avx512f avx512bw avx512_bf16", True),
            ("avx2 amx_bf16 amx_tile", True),
            ("", False),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for flags, fast in cases:
                info = Path(tmp) / "cpuinfo"
                info.write_text(f"processor\t: 0\nvendor_id\t: X\nflags\t\t: {flags}\n\nprocessor\t: 1\n")
                self.assertEqual(bf16_is_fast(cpu_flags(str(info))), fast, flags)
            self.assertEqual(cpu_flags(str(Path(tmp) / "missing")), set())

    def test_allocator_environment(self):
        self.assertEqual(allocator_environment("heap"), ALLOCATOR)
        with tempfile.TemporaryDirectory() as tmp:
            library = Path(tmp) / "libjemalloc.so.2"
            with self.assertRaises(FileNotFoundError):
                allocator_environment("jemalloc", library)
            library.write_bytes(b"")
            with mock.patch.dict(os.environ, {"LD_PRELOAD": "/lib/other.so"}):
                env = allocator_environment("jemalloc", library)
            self.assertEqual(env["LD_PRELOAD"].split(), [str(library), "/lib/other.so"])  # an earlier preload stays
            self.assertIn("MALLOC_CONF", env)
            self.assertNotIn("MALLOC_MMAP_THRESHOLD_", env)
        with self.assertRaises(ValueError):
            allocator_environment("tcmalloc")


if __name__ == "__main__":
    unittest.main()
