import ctypes
import os
import struct
import unittest
from pathlib import Path

import numpy as np
import torch

from lirra_train.model.archive import (ENTRY_SIZE, HEADER_SIZE, KIND_F16, KIND_F32, KIND_Q, KIND_RAW, TAG_V1,
                                       ArchiveError, Entry, check_speech, entry_codes, export_speech, expected_size, f16, f32,
                                       header_for, model_from_archive, raw, read_archive, speech_layout,
                                       write_archive)
from lirra_train.model.config import ModelConfig
from lirra_train.model.network import LirraModel
from lirra_train.model.quant import fake_quant_weight


def every_feature_config(**over):
    """A small model with every optional decoder feature switched on."""
    cfg = dict(vocab_size=300, first_language_id=293, width=128, heads=4, kv_heads=2, head_dim=32, value_dim=32,
               decoder_layers=4, encoder_layers=2, ffn_size=512, decoder_streams=4, encoder_streams=2,
               conv_kernel=7, stem_channels=32, stem_stages=2, mel_bins=40, max_positions=64,
               short_conv=3, local_window=16, global_mask=0b1010, cache_bits=3,
               ngram_rows=64, ngram_slot_width=32, ngram_slots=4, ngram_taps=2, ngram_spacing=1,
               ngram_orders=[2, 3], ngram_layers=[0, 3])
    cfg.update(over)
    return ModelConfig(**cfg)


def plain_config(**over):
    """The same small model with every optional decoder feature off."""
    plain = dict(short_conv=0, local_window=0, global_mask=0, cache_bits=0, ngram_layers=[], ngram_orders=[],
                 ngram_rows=0, ngram_slot_width=0, ngram_slots=0, ngram_taps=0, ngram_spacing=0)
    return every_feature_config(**{**plain, **over})


def tiny_vocabulary(count=300):
    out = bytearray(struct.pack("<5I4B", count, 3, 2, 1, 0, 1, 1, 0, 0))
    for i in range(count):
        text = f"<|l{i}|>".encode() if i >= 293 else f"t{i}".encode()
        out += struct.pack("<fBH", 0.0, 0, len(text)) + text
    return bytes(out)


class ArchiveRoundTripTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(0)
        cls.cfg = every_feature_config()
        cls.model = LirraModel(cls.cfg)
        with torch.no_grad():  # give the small vectors non-trivial values
            for name, p in cls.model.named_parameters():
                if p.dim() == 1:
                    p.add_(torch.randn_like(p) * 0.1)
        cls.blob = tiny_vocabulary()
        cls.buf = export_speech(cls.model, cls.blob)

    def test_reader_accepts_and_recovers_the_configuration(self):
        arc = read_archive(self.buf)
        self.assertEqual(check_speech(arc), self.cfg)
        self.assertEqual(arc.vocabulary(), self.blob)
        self.assertEqual(len(arc.entries), len(speech_layout(self.cfg)) + 1)

    def test_weights_come_back_as_the_engine_will_use_them(self):
        back, blob = model_from_archive(self.buf)
        want, got = self.model.state_dict(), back.state_dict()
        for key, value in want.items():
            with self.subTest(key):
                if key.endswith(".weight") and value.dim() == 2:
                    expect = fake_quant_weight(value.float())
                    np.testing.assert_allclose(got[key].numpy(), expect.numpy(), atol=1e-5)
                elif value.is_floating_point():
                    np.testing.assert_allclose(got[key].numpy(), value.half().float().numpy(), atol=1e-6)
                else:
                    self.assertTrue(torch.equal(got[key], value))

    def test_an_archive_model_keeps_the_archive_codes_until_its_weights_change(self):
        shipped = Path(__file__).resolve().parents[2] / "models" / "lirra.qent"
        archives = {"small": self.buf}
        if shipped.exists():
            archives["shipped"] = shipped.read_bytes()
        for name, buf in archives.items():
            with self.subTest(name):
                arc = read_archive(buf)
                model, blob = model_from_archive(buf)
                layout = speech_layout(model.cfg)
                quantised = [i for i, slot in enumerate(layout) if slot.kind == KIND_Q]
                self.assertTrue(any(k.startswith("decoder.memories.") for i in quantised for k in layout[i].keys))
                for i in quantised:
                    codes, scales = entry_codes(arc.entries[i])
                    held = [model.get_submodule(k[:-len(".weight")]).codes() for k in layout[i].keys]
                    self.assertTrue(np.array_equal(torch.cat([h[0] for h in held]).numpy(), codes), layout[i].keys)
                    self.assertTrue(np.array_equal(torch.cat([h[1] for h in held]).numpy().view(np.uint16),
                                                   scales.view(np.uint16)), layout[i].keys)
                self.assertEqual(export_speech(model, blob), buf)
                # A changed weight (a training step) is fitted afresh.
                matrix = model.encoder.layers[0].attn.wq
                before = matrix.codes()[1].clone()
                with torch.no_grad():
                    matrix.weight.mul_(1.001)
                self.assertFalse(torch.equal(matrix.codes()[1], before))

    def test_layout_positions(self):
        cfg = self.cfg
        layout = speech_layout(cfg)
        p, m = 27, cfg.decoder_layers * 27
        self.assertEqual(layout[1 + p].keys, ["decoder.layers.1.attn_norm"])
        self.assertEqual(layout[m + 10].keys, ["perm_up"])
        k = len(cfg.ngram_layers)
        self.assertEqual(layout[m + 12 + 4 * k].keys, ["decoder.decoder_final_norm"])
        self.assertEqual(layout[m + 13 + 4 * k].dims, [13])
        x = m + 14 + 4 * k + 10 * cfg.decoder_layers
        self.assertEqual(layout[x].keys, ["decoder.cross_position_gain"])
        y = x + 1 + 43 * cfg.encoder_layers
        self.assertEqual(layout[y].keys[0], "encoder.mixing.0.alpha_pre")
        z = y + 11 + 2 * (cfg.stem_stages - 1)
        self.assertEqual(layout[z].dims, [cfg.width, 10 * cfg.stem_channels])
        self.assertEqual(len(layout), z + 2)

    def test_plain_layout_has_24_tensors_per_decoder_layer(self):
        cfg = ModelConfig(vocab_size=300, first_language_id=293)
        self.assertEqual(speech_layout(cfg)[25].keys, ["decoder.layers.1.attn_norm"])
        self.assertEqual(speech_layout(cfg)[5].keys, ["decoder.layers.0.attn.q_norm"])


class ParserChecksTest(unittest.TestCase):
    def small(self, entries, **header):
        cfg = ModelConfig(vocab_size=300, first_language_id=293)
        return write_archive(dict(header_for(cfg), **header), entries)

    def test_rejections(self):
        good = self.small([f32(np.ones(4)), raw(b"xyz")])
        read_archive(good)
        first_off = struct.unpack_from("<Q", good, HEADER_SIZE + 112 + 20)[0]

        def patched(offset, fmt, value, buf=good):
            b = bytearray(buf)
            struct.pack_into(fmt, b, offset, value)
            return bytes(b)

        entry0 = HEADER_SIZE + 112
        cases = {
            "195 bytes": good[:195],
            "no codebook": good[:196],
            "format v1": patched(0, "<I", TAG_V1),
            "unknown tag": patched(0, "<I", 1),
            "codebook words": patched(8, "<I", 27),
            "width not a multiple of 32": patched(28, "<I", 48),
            "feed-forward size not a power of two": patched(56, "<I", 768),
            "too many streams": patched(60, "<I", 9),
            "directory too long": patched(4, "<I", 10 ** 6),
            "kind-2 data at an offset not a multiple of 4": patched(entry0 + 20, "<Q", first_off + 2),
            "data one byte past the end": patched(entry0 + 20, "<Q", len(good) - 15),
            "raw bytes with a rank": patched(entry0 + ENTRY_SIZE + 1, "<B", 1),
            "unknown kind": patched(entry0, "<B", 7),
        }
        for name, buf in cases.items():
            with self.subTest(name):
                with self.assertRaises(ArchiveError):
                    read_archive(buf)

    def test_memory_layers_must_be_below_the_layer_count(self):
        base = dict(ngram_rows=8, ngram_slot_width=8, ngram_slots=4, ngram_taps=1, ngram_spacing=1,
                    ngram_groups=2, ngram_orders=[1, 2])
        with self.assertRaises(ArchiveError):
            self.small([], ngram_count=1, ngram_layers=[4], **base)
        read_archive(self.small([], ngram_count=1, ngram_layers=[3, 4], **base))

    def test_sizes(self):
        self.assertEqual(expected_size(KIND_Q, [10, 300], 0, 128), 1980)
        self.assertEqual(expected_size(KIND_Q, [10, 300], 5, 128), 10 * 3 * 34)
        self.assertIsNone(expected_size(KIND_Q, [10, 300], 4, 64))
        self.assertEqual(expected_size(KIND_F16, [3, 5], 0, 0), 30)
        self.assertIsNone(expected_size(KIND_F32, [3, 0], 0, 0))

    def test_an_extra_tensor_before_the_vocabulary_fails_the_speech_checks(self):
        cfg = ModelConfig(vocab_size=300, first_language_id=293, encoder_layers=1, decoder_layers=1,
                          ffn_size=256, stem_channels=8)
        buf = export_speech(LirraModel(cfg), tiny_vocabulary())
        arc = read_archive(buf)
        check_speech(arc)
        arc.entries.insert(len(arc.entries) - 1, f16(np.zeros(2)))
        with self.assertRaises(ArchiveError):
            check_speech(arc)


@unittest.skipUnless(os.environ.get("QUENTA_ENGINE_LIB"), "engine library not built")
class EngineLoaderTest(unittest.TestCase):
    def test_engine_loads_the_archive(self):
        lib = ctypes.CDLL(os.environ["QUENTA_ENGINE_LIB"])
        lib.brannic_load.argtypes = [ctypes.c_char_p, ctypes.c_int64]
        lib.brannic_load.restype = ctypes.c_int32
        lib.brannic_last_error.restype = ctypes.c_char_p
        lib.brannic_loaded_models.restype = ctypes.c_int32
        for name, cfg in (("every feature", every_feature_config()),
                          ("plain", plain_config())):
            with self.subTest(name):
                buf = export_speech(LirraModel(cfg), tiny_vocabulary())
                rc = lib.brannic_load(buf, len(buf))
                self.assertEqual(rc, 0, lib.brannic_last_error())
                self.assertTrue(lib.brannic_loaded_models() & 2)
        from lirra_train.data.tokenizer import Tokenizer
        from lirra_train.train import first_model_config
        tok = Tokenizer.load()
        cfg = first_model_config(tok)
        cfg.encoder_layers = cfg.decoder_layers = 1
        buf = export_speech(LirraModel(cfg), tok.vocabulary_blob())
        self.assertEqual(lib.brannic_load(buf, len(buf)), 0, lib.brannic_last_error())
        self.assertTrue(lib.brannic_loaded_models() & 2)


if __name__ == "__main__":
    unittest.main()
