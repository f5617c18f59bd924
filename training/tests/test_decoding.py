import unittest

import torch

from lirra_train.decoding import beam_search, loop_length

# A toy vocabulary: text tokens 0..4 (3 = start, 4 = end), languages 5 and 6.
L0, START, END = 5, 3, 4


def scripted(prompt, after):
    """A decoder whose logits depend only on the last input token:
    after[token] -> {token: logit} (others -inf); prompt -> logits of position 0."""
    calls = []

    def step(inputs):
        calls.append([list(x) for x in inputs])
        rows = []
        for x in inputs:
            table = prompt if x == [START] else after.get(x[-1], {})
            row = torch.full((L0 + 2,), -1e9)
            for token, value in table.items():
                row[token] = value
            rows.append(row)
        return torch.stack(rows)

    return step, calls


class LoopLengthTest(unittest.TestCase):
    def test_units_repeated_four_times_keep_one_copy(self):
        cases = [
            ([7, 1, 2, 1, 2, 1, 2, 1, 2], 3),  # period 2: last six removed
            ([9, 5, 5, 5, 5], 2),              # period 1: last three removed
            ([5, 5, 5], -1),                   # three copies are not a loop
            (list(range(9)) * 4, -1),          # period 9 is not looked for
            (list(range(8)) * 4, 8),           # period 8 is
            ([1, 2, 1, 2, 1, 2, 1, 3], -1),
        ]
        for tokens, kept in cases:
            with self.subTest(tokens=tokens):
                self.assertEqual(loop_length(tokens), kept)


class BeamSearchTest(unittest.TestCase):
    def test_detected_language_and_best_normalised_hypothesis(self):
        step, calls = scripted({6: 2.0, 5: 1.0, 0: 9.0},
                               {6: {1: 0.0, 2: -0.5}, 1: {2: 0.0, END: 1.0}, 2: {END: 0.0}})
        lang, tokens = beam_search(step, L0, START, END, limit=10)
        self.assertEqual(lang, 1)  # the largest language logit; text logits never count
        self.assertEqual(tokens, [1])
        self.assertEqual(calls[1], [[START, 6]])

    def test_forced_language_feeds_its_token(self):
        step, calls = scripted({6: 5.0}, {5: {END: 0.0}, 6: {1: 0.0}})
        lang, tokens = beam_search(step, L0, START, END, limit=10, language=0)
        self.assertEqual((lang, tokens), (0, []))
        self.assertEqual(calls[1], [[START, 5]])

    def test_repetition_loop_is_cut_and_limit_stops(self):
        step, _ = scripted({5: 0.0}, {5: {2: 0.0}, 2: {2: 0.0}})
        self.assertEqual(beam_search(step, L0, START, END, limit=10, beam=1), (0, [2]))
        step, _ = scripted({5: 0.0}, {5: {1: 0.0}, 1: {2: 0.0}, 2: {0: 0.0}, 0: {1: 0.0}})
        self.assertEqual(beam_search(step, L0, START, END, limit=5, beam=1), (0, [1, 2, 0, 1, 2]))

    def test_a_loop_outscores_the_complete_hypothesis_unless_loops_die(self):
        # 1 1 1 1 loops on nearly certain repeats; 2 0 ends properly but less surely
        step, _ = scripted({5: 0.0}, {5: {1: 0.0, 2: -0.2}, 1: {1: 0.0, 0: -3.0}, 2: {0: 0.0}, 0: {END: 0.0, 1: -3.0}})
        self.assertEqual(beam_search(step, L0, START, END, limit=10)[1], [1])
        self.assertEqual(beam_search(step, L0, START, END, limit=10, drop_loops=True)[1], [2, 0])

    def test_greedy_is_a_beam_of_one(self):
        step, _ = scripted({5: 0.0}, {5: {1: 0.0, 2: -0.1}, 1: {0: -3.0, END: -3.1}, 2: {END: 0.0},
                                        0: {END: 0.0, START: -0.5}})
        self.assertEqual(beam_search(step, L0, START, END, limit=10, beam=1)[1], [1, 0])
        self.assertEqual(beam_search(step, L0, START, END, limit=10)[1], [2])


class CachedDecodingTest(unittest.TestCase):
    """Decoding through self-attention caches gives the full recompute's logits and
    choice (in float: with 8-bit activations the two round a few values apart)."""

    @staticmethod
    def _model(**over):
        from lirra_train.model.network import LirraModel
        from tests.test_model_archive import plain_config
        torch.manual_seed(5)
        model = LirraModel(plain_config(**over), seed=2)
        for memory in model.decoder.memories:  # every tap reading
            memory.taps.data.normal_()
        return model.eval()

    def test_cached_steps_match_the_full_recompute(self):
        from lirra_train.decoding import CachedSteps, decode_clip
        memories = dict(ngram_rows=64, ngram_slot_width=32, ngram_slots=4, ngram_orders=[2, 3], ngram_layers=[0, 3])
        for name, over in {"global layers": dict(local_window=0, global_mask=0),
                           "local windows shorter than the text": dict(local_window=5, global_mask=0b0101),
                           "n-gram memories": dict(memories, ngram_taps=2, ngram_spacing=1),
                           "memory taps past a short window": dict(memories, ngram_taps=4, ngram_spacing=2,
                                                                    local_window=5, global_mask=0b0101)}.items():
            with self.subTest(name):
                model = self._model(**over)
                cfg = model.cfg
                feats = torch.randn(90, cfg.mel_bins, generator=torch.Generator().manual_seed(7))
                with torch.no_grad():
                    enc, lengths = model.encoder(feats[None], torch.tensor([90]))
                    cross = model.decoder.cross_memories(enc)
                cached = CachedSteps(model, lengths, cross, model.decoder.start_cache())

                def full(inputs):
                    k = len(inputs)
                    tokens = torch.tensor(inputs)
                    x = [(a.expand(k, *a.shape[1:]), b.expand(k, *b.shape[1:])) for a, b in cross]
                    return model.decoder(tokens, model.embedding, enc.expand(k, -1, -1), lengths.expand(k), cross=x)[:, -1]

                steps, noise = [], torch.Generator().manual_seed(3)

                def both(inputs):
                    with torch.no_grad():
                        want, got = full(inputs), cached(inputs)
                    torch.testing.assert_close(got, want, rtol=0, atol=2e-4)
                    steps.append(len(inputs[0]))
                    # varied tokens and no end: the text runs past the local windows
                    want = want + 20 * torch.randn(want.shape, generator=noise)
                    want[:, 2] = -1e9
                    return want

                beam_search(both, cfg.first_language_id, 1, 2, 24, None, 5)
                self.assertGreater(max(steps), 12)
                self.assertEqual(decode_clip(model, feats, 1, 2, limit=24),
                                 decode_clip(model, feats, 1, 2, limit=24, cached=False))

    def test_the_short_convolution_falls_back_to_the_full_recompute(self):
        from tests.test_model_archive import every_feature_config
        from lirra_train.model.network import LirraModel
        self.assertIsNone(LirraModel(every_feature_config()).decoder.start_cache())


if __name__ == "__main__":
    unittest.main()
