import unittest

import numpy as np
import torch

from lirra_train.data.shards import Example
from lirra_train.data.tokenizer import Tokenizer
from lirra_train.model.config import ModelConfig
from lirra_train.model.frontend import mel_filterbank
from lirra_train.model.network import LirraModel
from lirra_train.train import Batcher, alignment_loss, backward_batches, seconds_per_frame, token_frames, token_words


def small_config(tok):
    return ModelConfig(vocab_size=tok.vocab_size, first_language_id=tok.first_language_id, mel_bins=40, width=64,
                       heads=2, kv_heads=2, head_dim=32, value_dim=32, encoder_layers=1, decoder_layers=2,
                       ffn_size=256, stem_channels=8)


def maker(tok, cfg):
    m = Batcher.__new__(Batcher)
    m.tok, m.cfg = tok, cfg
    m.fb = mel_filterbank(cfg.mel_bins, cfg.fft_size)
    return m


class TokenFrameTests(unittest.TestCase):
    def test_pieces_map_to_words_and_frames(self):
        words = [(0.2, 0.6), (0.6, 1.2)]
        cases = [  # pieces, word of each token, frame of each token (40 ms frames)
            (["▁the", "▁cat", "s", ","], [0, 1, 1, 1], [5.0, 15.0, 20.0, 25.0]),
            (["▁", "1", "▁ok"], [0, 0, 1], [5.0, 10.0, 15.0]),            # a lone space piece opens the word
            (["<0xC5>", "▁x"], [0, 1], [5.0, 15.0]),                     # a byte piece first still starts one
            (["▁a", "▁b", "▁c"], [0, 1, 2], None),                       # three words, two times
        ]
        for pieces, index, frames in cases:
            with self.subTest(pieces=pieces):
                self.assertEqual(token_words(pieces), index)
                got = token_frames(pieces, words, 0.04)
                if frames is None:
                    self.assertIsNone(got)
                else:
                    np.testing.assert_allclose(got, frames)

    def test_batch_targets_follow_the_decoder_positions(self):
        # Target 0 is the language (no time); target 1 + k is text token k, predicted at the
        # position that reads the token before it, as word timing reads the attention.
        tok = Tokenizer.load()
        cfg = small_config(tok)
        self.assertAlmostEqual(seconds_per_frame(cfg), 0.04)
        text = "Hello world, 1995."
        words = ((0.30, 0.70), (0.70, 1.30), (1.30, 2.00))
        clips = [Example(np.zeros(40000, np.int16), text, "en", "espeak:en", words),
                 Example(np.zeros(16000, np.int16), "untimed", "en", "flite:slt")]
        *_, targets, _, align = maker(tok, cfg).make(clips)
        ids = tok.encode(text)
        want = token_frames([tok.piece(i) for i in ids], words, 0.04)
        self.assertIsNotNone(want)
        np.testing.assert_allclose(align[0, 1:1 + len(ids)].tolist(), want, rtol=1e-6)
        self.assertEqual(align[0, 0].item(), -1.0)
        self.assertEqual(align[0, 1 + len(ids)].item(), -1.0)  # the end token
        self.assertEqual(targets[0, 1 + len(ids)].item(), tok.end_id)
        self.assertTrue((align[1] == -1).all())
        starts = [align[0, 1 + k].item() for k, w in enumerate(token_words([tok.piece(i) for i in ids]))
                  if k == 0 or w != token_words([tok.piece(i) for i in ids])[k - 1]]
        np.testing.assert_allclose(starts, [7.5, 17.5, 32.5], rtol=1e-6)


class AlignmentLossTests(unittest.TestCase):
    def test_loss_falls_as_attention_moves_onto_the_target(self):
        lengths = torch.tensor([30])
        align = torch.tensor([[-1.0, 5.0, 20.0]])
        logits = torch.zeros(1, 2, 3, 30, requires_grad=True)  # (B, H, T, F)
        optimiser = torch.optim.SGD([logits], lr=5.0)
        losses = []
        for _ in range(30):
            optimiser.zero_grad()
            loss = alignment_loss([torch.softmax(logits, -1)], align, lengths)
            loss.backward()
            optimiser.step()
            losses.append(float(loss))
        self.assertLess(losses[-1], 0.3 * losses[0])
        peaks = logits.detach().mean(1).argmax(-1)[0].tolist()
        self.assertEqual(peaks[1:], [5, 20])
        self.assertTrue(torch.equal(logits.grad[0, :, 0], torch.zeros(2, 30)), "an untimed position is left alone")

    def test_attention_beyond_the_clip_is_never_a_target(self):
        probs = torch.full((1, 1, 2, 10), 0.1)
        near_end = alignment_loss([probs], torch.tensor([[-1.0, 30.0]]), torch.tensor([6]))
        at_end = alignment_loss([probs], torch.tensor([[-1.0, 5.0]]), torch.tensor([6]))
        self.assertAlmostEqual(float(near_end), float(at_end), places=6)

    def test_training_step_adds_the_term_only_when_on(self):
        tok = Tokenizer.load()
        cfg = small_config(tok)
        rng = np.random.default_rng(5)
        clips = [Example(rng.integers(-3000, 3000, 24000).astype(np.int16), "open the door", "en", "espeak:en",
                         ((0.1, 0.5), (0.5, 0.8), (0.8, 1.4))),
                 Example(rng.integers(-3000, 3000, 16000).astype(np.int16), "yes", "en", "flite:slt")]
        batch = maker(tok, cfg).make(clips)
        untimed = batch[:5] + (None,)
        for numerics in (False, True):
            with self.subTest(engine_numerics=numerics):
                model = LirraModel(cfg, seed=3)
                model.set_qat(numerics)
                model.set_engine_numerics(numerics)

                def gradients(b, weight):
                    model.zero_grad(set_to_none=True)
                    *_, align = backward_batches(model, None, [b], 0.0, 1.0, False, align_weight=weight)
                    return align, [p.grad.clone() if p.grad is not None else torch.zeros_like(p)
                                   for p in model.parameters()]

                off, plain = gradients(batch, 0.0)
                self.assertIsNone(off)
                for a, b in zip(plain, gradients(untimed, 1.0)[1]):
                    self.assertTrue(torch.equal(a, b))
                on, guided = gradients(batch, 1.0)
                self.assertGreater(on, 0.0)
                changed = [n for (n, _), a, b in zip(model.named_parameters(), plain, guided) if not torch.equal(a, b)]
                self.assertTrue(any("wq_cross" in n for n in changed))
                self.assertTrue(all(torch.isfinite(g).all() for g in guided))


if __name__ == "__main__":
    unittest.main()
