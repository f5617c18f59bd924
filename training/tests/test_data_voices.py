import json
import shutil
import tempfile
import unittest
from pathlib import Path

import numpy as np

from lirra_train import SAMPLE_RATE
from lirra_train.data import voices
from lirra_train.data.neural import SHARD_FOLDERS, Speaker, generate, language_hours, voice_of
from lirra_train.data.shards import open_split
from lirra_train.data.voices import (VOICES, ForbiddenVoice, PiperSpeaker, VoiceInfo, VoiceUnavailable, load_voice,
                                     phoneme_voice, speaker_split, speakers_of)
from lirra_train.evaluate import list_items, read_wav


class ToneVoice:
    """Stands in for a neural voice: a tone a word long per word, pitched by speaker."""
    sample_rate = 22050

    def speak(self, text, speaker=0, length_scale=1.0, noise_scale=0.667, noise_w=0.8):
        n = int(0.3 * self.sample_rate * length_scale * len(text.split()))
        t = np.arange(n) / self.sample_rate
        return (0.5 * np.sin(2 * np.pi * (120 + 40 * speaker) * t)).astype(np.float32)


MULTI = VoiceInfo("piper:xx_XX-many-medium", "en", 120, "MIT", "a test voice")


class SpeakerSplitTests(unittest.TestCase):
    def test_every_speaker_has_one_split_and_held_out_voices_exist(self):
        for split_of in ({name: VOICES[name] for name in VOICES}, {MULTI.name: MULTI}):
            seen = {}
            for info in split_of.values():
                for s in range(info.speakers):
                    seen[(info.name, s)] = speaker_split(info, s)
            self.assertEqual(set(seen.values()), {"train", "valid", "test"})
        groups = {split: set((v.name, s) for v, s in speakers_of(split)) for split in ("train", "valid", "test")}
        self.assertFalse(groups["train"] & groups["valid"] or groups["train"] & groups["test"]
                         or groups["valid"] & groups["test"])
        # Single-speaker voices are held out whole: no voice speaks in two splits.
        names = {split: {n for n, _ in g} for split, g in groups.items()}
        self.assertFalse(names["train"] & (names["valid"] | names["test"]))

    def test_generated_clips_keep_to_their_split_speakers(self):
        spoken = {}

        def tone_speakers(split, lang, names):
            out = [Speaker(info, sid, ToneVoice()) for info, sid in speakers_of(split, lang, names)]
            spoken[split] = {s.tag for s in out}
            return out

        with tempfile.TemporaryDirectory() as work:
            corpus = Path(work) / "corpus"
            corpus.mkdir()
            for split in ("train", "valid"):
                (corpus / f"en.{split}.txt").write_text(
                    "\n".join(f"This is {split} sentence number {i} of the list." for i in range(40)) + "\n")
            for split in ("train", "valid"):
                made = generate(work, split, {"en": 0.01}, f"t{split}", 3, 0.5, 12, rooms=0,
                                speakers_for=tone_speakers)
                self.assertGreaterEqual(made["en"], 36)
            for split in ("train", "valid"):
                clips = open_split(work, SHARD_FOLDERS[split])
                self.assertGreater(len(clips), 3)
                self.assertTrue({c.source for c in clips.clips} <= spoken[split])
                for ex in clips:
                    self.assertTrue(0.1 <= ex.seconds <= 30.0, ex.seconds)
                    self.assertTrue(ex.text and ex.text == ex.text.strip())
            held_out = list(list_items(Path(work) / "voices-eval" / "valid", None))
            self.assertEqual(len(held_out), len(open_split(work, "valid-voices")))
            wav, lang, text = held_out[0]
            self.assertEqual(lang, "en")
            self.assertEqual(len(read_wav(wav)), open_split(work, "valid-voices").clips[0].samples)
            self.assertFalse(spoken["train"] & spoken["valid"])


class CrossLingualTests(unittest.TestCase):
    def test_a_language_without_voices_is_read_by_the_split_s_english_voices(self):
        for split in ("train", "valid", "test"):
            english = speakers_of(split, "en")
            for lang in ("fr", "de", "es", "it", "nl", "pl"):
                pairs = speakers_of(split, lang)
                self.assertEqual(pairs, english)
                self.assertEqual({phoneme_voice(v, lang) for v, _ in pairs}, {lang})
            self.assertEqual({phoneme_voice(v, "en") for v, _ in english}, {None})
        for bad in (lambda: speakers_of("train", "ru"), lambda: language_hours("en=1,xx=2"),
                    lambda: language_hours("2")):
            with self.assertRaises(ValueError):
                bad()

    def test_cross_lingual_clips_keep_the_split_and_their_own_held_out_folders(self):
        with tempfile.TemporaryDirectory() as work:
            corpus = Path(work) / "corpus"
            corpus.mkdir()
            for lang in ("en", "fr"):
                for split in ("train", "valid"):
                    (corpus / f"{lang}.{split}.txt").write_text(
                        "\n".join(f"{lang} {split} phrase {i} de la liste." for i in range(30)) + "\n")
            tones = lambda split, lang, names: [Speaker(v, s, ToneVoice(), lang) for v, s in speakers_of(split, lang)]
            for split in ("train", "valid"):
                generate(work, split, {"en": 0.004, "fr": 0.004}, f"x{split}", 5, 0.5, 60, rooms=0, speakers_for=tones)
            sources = lambda folder: {(c.lang, c.source) for c in open_split(work, folder).clips}
            voices_of = lambda split: {v.name for v, _ in speakers_of(split, "en")}
            train = sources("train")
            self.assertEqual({l for l, _ in train}, {"en", "fr"})
            self.assertTrue(all(voice_of(s) in voices_of("train") for _, s in train))
            self.assertTrue(all(("@fr:" in s) == (l == "fr") for l, s in train))
            # The English held-out figures keep their meaning: French clips only in the -cross folders.
            self.assertEqual({l for l, _ in sources("valid-voices")}, {"en"})
            cross = sources("valid-voices-cross")
            self.assertEqual({l for l, _ in cross}, {"fr"})
            self.assertTrue(all(voice_of(s) in voices_of("valid") for _, s in cross))
            wavs = list(list_items(Path(work) / "voices-eval" / "valid-cross", None))
            self.assertEqual((len(wavs), {l for _, l, _ in wavs}), (len(open_split(work, "valid-voices-cross")), {"fr"}))


class ForbiddenVoiceTests(unittest.TestCase):
    def test_an_lj_speech_voice_is_refused_by_name_and_by_dataset(self):
        for name in ("piper:en_US-ljspeech-medium", "piper:en_US-ljspeech-high", "LJ Speech"):
            with self.assertRaises(ForbiddenVoice):
                load_voice(name)
        with self.assertRaises(ForbiddenVoice):
            speakers_of("train", names=["piper:en_US-ljspeech-medium"])
        with tempfile.TemporaryDirectory() as d:
            config = Path(d) / "voice.onnx.json"
            config.write_text(json.dumps({"dataset": "ljspeech", "audio": {"sample_rate": 22050}}))
            with self.assertRaises(ForbiddenVoice):  # renamed, but its config names its data
                PiperSpeaker(Path(d) / "voice.onnx", config)


class PiperVoiceTests(unittest.TestCase):
    def test_a_held_out_voice_speaks_when_it_can_be_had(self):
        name = next(n for n, v in VOICES.items() if v.split == "valid")
        try:
            voice = load_voice(name)
        except VoiceUnavailable as e:
            self.skipTest(str(e))
        audio = voice.speak("Turn left at the next corner.")
        self.assertGreater(len(audio) / voice.sample_rate, 0.8)
        self.assertLess(float(np.max(np.abs(audio))), 1.01)
        french = voice.reading("fr")
        self.assertIn("ʁ", "".join(sum(french.voice.phonemize("rouge et rare"), [])))
        self.assertNotIn("ʁ", "".join(sum(voice.voice.phonemize("rouge et rare"), [])))  # the voice itself unchanged
        self.assertGreater(len(french.speak("Bonjour à tous.")) / voice.sample_rate, 0.5)


if __name__ == "__main__":
    unittest.main()
