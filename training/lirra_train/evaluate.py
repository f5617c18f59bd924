"""Score a model on a folder of WAV files with transcripts: CER and WER per language.

The folder holds either a manifest.tsv (file, lang, duration_s, transcript, ...)
or pairs <name>.wav + <name>.txt (language from --language). Scoring runs
through the engine's C entry points (--engine LIB, default $QUENTA_ENGINE_LIB)
or, with --reference, through the PyTorch reference network with the
archive's quantised weights and 8-bit activations, decoded by the engine's rule
(beam of 5, repetition loops cut; --beam 1 for greedy); --engine-numerics adds the
engine's 8-bit attention caches, stream mixing and n-gram rows and its integer products.

    python3 -m lirra_train.evaluate --archive lirra.qent --data ../shared/data/real-dev --reference
    python3 -m lirra_train.evaluate --archive lirra.qent --split test --per-language 50 --reference
"""
import argparse
import ctypes
import json
import os
import wave
from pathlib import Path

import numpy as np
import torch

from . import LANGUAGES, SAMPLE_RATE
from .decoding import BEAM, decode_clip
from .metrics import (CONTRAST_EDGES, CUT_SHORT_SHARE, LENGTH_EDGES, ClipScore, ErrorRates, by_contrast, by_ending,
                      by_length, by_voice, cer_interval, energy_contrast, worst_clips)
from .progress import Progress
from .runtime import tune_allocator


SHORT_CLIP_SECONDS = 3.0  # one to a few words: the language can be ambiguous


def read_wav(path) -> np.ndarray:
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1 or w.getframerate() != SAMPLE_RATE:
            raise SystemExit(f"{path}: expected 16 kHz mono 16-bit PCM")
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0


def list_items(folder: Path, language):
    manifest = folder / "manifest.tsv"
    if manifest.exists():
        for line in manifest.read_text(encoding="utf-8").splitlines():
            cols = line.split("\t")
            if len(cols) >= 4 and cols[0].endswith(".wav"):
                yield folder / cols[0], cols[1], cols[3]
        return
    for wav in sorted(folder.glob("*.wav")):
        txt = wav.with_suffix(".txt")
        if txt.exists():
            yield wav, language, txt.read_text(encoding="utf-8").strip()


def split_items(split: str, per_language: int, seed=11, work=None):
    """A fixed random sample of a cached split's clips (synthetic held-out speech), per language."""
    import random
    from .data.shards import open_split
    clips = open_split(work, split)
    by_lang = {}
    for i, c in enumerate(clips.clips):
        by_lang.setdefault(c.lang, []).append(i)
    rng = random.Random(seed)
    for lang in sorted(by_lang):
        idx = by_lang[lang]
        rng.shuffle(idx)
        for i in sorted(idx[:per_language]):
            ex = clips[i]
            yield f"{split}:{i}", ex.audio.astype(np.float32) / 32768.0, ex.lang, ex.text, ex.source


class EngineScorer:
    def __init__(self, lib_path, archive: bytes):
        self.lib = ctypes.CDLL(lib_path)
        self.lib.brannic_load.argtypes = [ctypes.c_char_p, ctypes.c_int64]
        self.lib.brannic_last_error.restype = ctypes.c_char_p
        self.lib.brannic_transcribe.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_int32, ctypes.c_char_p,
                                                ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
        if self.lib.brannic_load(archive, len(archive)) != 0:
            raise SystemExit(f"engine refused the archive: {self.lib.brannic_last_error().decode()}")
        self.out = ctypes.create_string_buffer(262144)

    def envelope(self, samples, language, words=False):
        """The engine's envelope for one clip, as a dict."""
        x = np.ascontiguousarray(samples[:480000], dtype=np.float32)
        rc = self.lib.brannic_transcribe(x.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), len(x),
                                         (language or "").encode(), b"", 1 if words else 0, self.out, len(self.out))
        if rc < 0:
            raise RuntimeError(self.lib.brannic_last_error().decode())
        return json.loads(self.out.value.decode("utf-8"))

    def __call__(self, samples, language):
        env = self.envelope(samples, language)
        return env.get("text", ""), env.get("language", "")

    def batch(self, clips, language):
        return [self(c, language) for c in clips]


def float_model(checkpoint: Path, archive: bytes):
    """The training weights of `checkpoint` in float, without the engine's weight
    codes or 8-bit activations: what `archive` loses to them."""
    from .export import load_checkpoint_model
    from .model.archive import check_speech, read_archive
    model = load_checkpoint_model(checkpoint)
    if model.cfg != check_speech(read_archive(archive)):
        raise SystemExit(f"{checkpoint} holds another network than the archive")
    return model


class ReferenceScorer:
    def __init__(self, archive: bytes, tokenizer, beam=BEAM, float_weights=None, drop_loops=False,
                 engine_numerics=False):
        from .model.archive import model_from_archive
        from .model.frontend import log_mel, mel_filterbank
        if float_weights:
            self.model = float_model(Path(float_weights), archive)
        else:
            self.model, _ = model_from_archive(archive)
        self.model.set_qat(not float_weights)
        self.model.set_engine_numerics(engine_numerics)
        self.model.eval()
        self.tok = tokenizer
        self.beam, self.drop_loops = beam, drop_loops
        cfg = self.model.cfg
        self.fb = mel_filterbank(cfg.mel_bins, cfg.fft_size)
        self.features = lambda x: log_mel(x, self.fb, cfg.fft_size, cfg.window_length, cfg.hop_length)

    def greedy_token_limit(self, samples):
        """About 15 characters a second at most: the quick greedy check's bound for
        runaway outputs. The beam has none but the engine's position limit, so a
        loop it cannot cut costs what it would cost in the engine."""
        return min(self.model.cfg.max_positions - 3, int(min(samples, 30 * SAMPLE_RATE) / SAMPLE_RATE * 8) + 10)

    def batch(self, clips, language):
        """Decodes several clips (one forced language or none): the beam clip by
        clip, greedy decoding all clips at once."""
        feats = [self.features(c[:480000]) for c in clips]
        forced = LANGUAGES.index(language) if language else None
        if self.beam > 1:
            decoded = [decode_clip(self.model, f, self.tok.start_id, self.tok.end_id, forced, self.beam,
                                   drop_loops=self.drop_loops) for f in feats]
            return [(self.tok.decode(o), LANGUAGES[l]) for l, o in decoded]
        limit = self.greedy_token_limit(max(len(c) for c in clips))
        frames = torch.tensor([f.shape[0] for f in feats])
        x = torch.zeros(len(feats), int(frames.max()), feats[0].shape[1])
        for i, f in enumerate(feats):
            x[i, :f.shape[0]] = f
        langs, outs = self.model.greedy(x, frames, self.tok.start_id, self.tok.end_id,
                                        language=forced, max_tokens=limit)
        return [(self.tok.decode(o), LANGUAGES[l]) for l, o in zip(langs, outs)]


def make_scorer(args, archive: bytes):
    if args.reference:
        from .data.tokenizer import Tokenizer
        return ReferenceScorer(archive, Tokenizer.load(args.tokenizer), args.beam, args.float_weights, args.drop_loops,
                               args.engine_numerics)
    if args.engine:
        return EngineScorer(args.engine, archive)
    raise SystemExit("no engine library: give --engine, set QUENTA_ENGINE_LIB, or use --reference")


class ScoringPool:
    """Groups of clips scored in worker processes of one thread each. The beam
    decodes clip by clip, so the clips spread over the cores with nothing shared
    but the inputs."""

    _scorer = None  # one per worker process

    def __init__(self, args, archive: bytes, processes: int):
        import multiprocessing
        self.pool = multiprocessing.get_context("fork").Pool(
            processes, initializer=ScoringPool._start, initargs=(args, archive))

    @staticmethod
    def _start(args, archive):
        torch.set_num_threads(1)
        ScoringPool._scorer = make_scorer(args, archive)

    @staticmethod
    def _score(indexed):
        index, (clips, forced) = indexed
        return index, ScoringPool._scorer.batch(clips, forced)

    def map(self, jobs):
        """(job index, results) as the jobs finish. The longest clips go first, so that
        no long clip is left decoding alone at the end."""
        order = sorted(range(len(jobs)), key=lambda i: -max(len(clip) for clip in jobs[i][0]))
        return self.pool.imap_unordered(ScoringPool._score, [(i, jobs[i]) for i in order])

    def close(self):
        self.pool.close()
        self.pool.join()


def batches_of(items, size, key):
    """Items in groups of at most `size` that share key(item), similar lengths together."""
    by_key = {}
    for item in items:
        by_key.setdefault(key(item), []).append(item)
    for group in by_key.values():
        group.sort(key=lambda item: len(item[1]))
        for i in range(0, len(group), size):
            yield group[i:i + size]


def main(argv=None):
    p = argparse.ArgumentParser(description="Score a .qent archive on WAV files with transcripts (CER/WER per language).")
    p.add_argument("--archive", required=True)
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--data", help="folder with manifest.tsv or <name>.wav + <name>.txt pairs")
    source.add_argument("--split", choices=("valid", "test", "train"),
                        help="a cached synthetic split of the work folder (train: a sample of the training "
                             "clips, to set beside valid)")
    p.add_argument("--per-language", type=int, default=50, help="clips per language taken from --split")
    p.add_argument("--languages", default=None, help="with --split: only these languages' clips (comma-separated codes)")
    p.add_argument("--work", default=None, help="work folder for --split (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--language", default=None, help="language of the pairs (also forces decoding with --force-language)")
    p.add_argument("--force-language", action="store_true", help="tell the model the language instead of detecting it")
    p.add_argument("--engine", default=os.environ.get("QUENTA_ENGINE_LIB"), help="path of libquenta.so")
    p.add_argument("--reference", action="store_true", help="score with the PyTorch reference instead of the engine")
    p.add_argument("--tokenizer", default=None)
    p.add_argument("--float-weights", default=None, metavar="CHECKPOINT",
                   help="with --reference: score this training checkpoint (a run's last.pt or a half checkpoint) "
                        "of the archive's network in float, without the weight codes and 8-bit activations "
                        "(what quantisation costs)")
    p.add_argument("--engine-numerics", action="store_true",
                   help="with --reference: compute as the engine does (8-bit attention caches and queries, 8-bit "
                        "stream mixing and n-gram value rows, integer products, the engine's rotations and tables)")
    p.add_argument("--threads", type=int, default=1, help="compute threads of each scoring process")
    p.add_argument("--processes", type=int, default=1,
                   help="scoring processes, clips shared among them (the figures do not depend on it)")
    p.add_argument("--beam", type=int, default=BEAM, help="beam width of the reference (1: greedy, all clips of a batch together)")
    p.add_argument("--drop-loops", action="store_true",
                   help="with --reference: a beam hypothesis that falls into a repetition loop dies instead of "
                        "finishing (not the engine's rule: what loop finishes cost)")
    p.add_argument("--batch", type=int, default=8, help="clips decoded together (the engine takes them one by one)")
    p.add_argument("--show", action="store_true", help="print every hypothesis")
    p.add_argument("--worst", type=int, default=0, metavar="N",
                   help="list each language's N clips with the most character errors and their share of its errors")
    p.add_argument("--by-length", action="store_true",
                   help="character error rate of the clips grouped by length (at "
                        + ", ".join(f"{edge:g} s" for edge in LENGTH_EDGES) + ") and their share of the errors")
    p.add_argument("--by-contrast", action="store_true",
                   help="character error rate of the clips grouped by how far their loud frames stand above their "
                        "quiet ones (90th minus 10th percentile of 25 ms frame energies, at "
                        + ", ".join(f"{edge:g} dB" for edge in CONTRAST_EDGES)
                        + "; noise narrows it), overall and per language, and their share of the errors")
    p.add_argument("--by-ending", action="store_true",
                   help="character error rate of the clips whose hypothesis is under "
                        f"{CUT_SHORT_SHARE * 100:g} %% of the reference's length (the decoder stopped early or "
                        "dropped phrases) and of the rest, overall and per language, and their share of the errors")
    p.add_argument("--by-voice", action="store_true",
                   help="each language's character error rate by who spoke the clips (espeak-ng, each flite voice, "
                        "human) and their share of its errors")
    p.add_argument("--by-accent", action="store_true",
                   help="as --by-voice, with espeak-ng's clips split by regional voice (en-gb-scotland, en-029, ...)")
    p.add_argument("--intervals", action="store_true",
                   help="each language's character error rate with its 95 %% interval over bootstrap resamples of its clips")
    args = p.parse_args(argv)
    if argv is None:
        tune_allocator("lirra_train.evaluate")
    for flag, given in (("--float-weights", args.float_weights), ("--drop-loops", args.drop_loops),
                        ("--engine-numerics", args.engine_numerics)):
        if given and not args.reference:
            raise SystemExit(f"{flag} scores with the reference: add --reference")
    if args.engine_numerics and args.float_weights:
        raise SystemExit("--engine-numerics computes with the archive's codes, not --float-weights")
    if args.drop_loops and args.beam == 1:
        raise SystemExit("--drop-loops changes the beam search; greedy decoding (--beam 1) has none")
    torch.set_num_threads(args.threads)
    archive = Path(args.archive).read_bytes()
    if args.split:
        wanted = set(args.languages.split(",")) if args.languages else None
        items = [item for item in split_items(args.split, args.per_language, work=args.work)
                 if wanted is None or item[2] in wanted]
    else:
        items = [(wav.name, read_wav(wav), lang, ref, "") for wav, lang, ref in list_items(Path(args.data), args.language)]
    # Clip-by-clip scorers share out best one clip at a time.
    one_by_one = args.processes > 1 and (args.beam > 1 or not args.reference)
    groups = list(batches_of(items, 1 if one_by_one else args.batch, key=lambda item: item[2] if args.force_language else ""))
    jobs = [([item[1] for item in group], group[0][2] if args.force_language else None) for group in groups]
    if args.processes > 1:
        pool = ScoringPool(args, archive, args.processes)
        scored = pool.map(jobs)
    else:
        pool, scorer = None, make_scorer(args, archive)
        scored = ((i, scorer.batch(*job)) for i, job in enumerate(jobs))
    results = [None] * len(jobs)
    with Progress(total=len(items), desc="evaluate", unit="clip") as bar:
        for i, result in scored:
            results[i] = result
            bar.update(len(groups[i]), audio_s=sum(len(item[1]) for item in groups[i]) / SAMPLE_RATE)
    if pool:
        pool.close()
    rates, lid_ok, lid_missed_short, clips = ErrorRates(), 0, 0, []
    for group, result in zip(groups, results):
        for (name, samples, lang, ref, source), (hyp, got_lang) in zip(group, result):
            seconds = len(samples) / SAMPLE_RATE
            errors, chars, hyp_chars = rates.add(lang, ref, hyp)
            contrast = energy_contrast(samples) if args.by_contrast else 0.0
            clips.append(ClipScore(lang, name, seconds, errors, chars, source, contrast, hyp_chars))
            lid_ok += int(got_lang == lang)
            lid_missed_short += int(got_lang != lang and seconds <= SHORT_CLIP_SECONDS)
            if args.show:
                print(f"{name}\t{lang}->{got_lang}\t{seconds:.1f} s\t{hyp}\n\tref\t{ref}")
    if args.worst:
        for lang, (top, share) in worst_clips(clips, args.worst).items():
            print(f"{lang}: the {len(top)} worst clips carry {share * 100:.0f} % of its character errors")
            for c in top:
                print(f"\t{c.name}\t{c.seconds:.1f} s\t{c.errors}/{c.chars} characters wrong")
    if args.by_length:
        for label, count, cer, share in by_length(clips):
            print(f"{label}: CER {cer * 100:.2f} % ({count} clips, {share * 100:.0f} % of the character errors)")
    for wanted, grouping in ((args.by_contrast, by_contrast), (args.by_ending, by_ending)):
        if not wanted:
            continue
        for label, count, cer, share in grouping(clips):
            print(f"{label}: CER {cer * 100:.2f} % ({count} clips, {share * 100:.0f} % of the character errors)")
        for lang in sorted({c.lang for c in clips}):
            for label, count, cer, share in grouping([c for c in clips if c.lang == lang]):
                print(f"{lang} {label}: CER {cer * 100:.2f} % ({count} clips, {share * 100:.0f} % of its character errors)")
    if args.by_voice or args.by_accent:
        for lang, rows in by_voice(clips, args.by_accent).items():
            for label, count, cer, share in rows:
                print(f"{lang} {label}: CER {cer * 100:.2f} % ({count} clips, {share * 100:.0f} % of its character errors)")
    for lang, r in rates.summary().items():
        spread = ""
        if args.intervals:
            interval = cer_interval([c for c in clips if c.lang == lang])
            if interval:
                spread = f" [95 % interval {interval[0] * 100:.1f}-{interval[1] * 100:.1f}]"
        print(f"{lang}: CER {r['cer'] * 100:.2f} %{spread} WER {r['wer'] * 100:.2f} % ({r['clips']} clips)")
    missed = len(items) - lid_ok
    print(f"all: CER {rates.cer() * 100:.2f} % WER {rates.wer() * 100:.2f} %, language ID {lid_ok}/{len(items)}"
          + (f" ({lid_missed_short} of the {missed} misidentified clips last {SHORT_CLIP_SECONDS:.0f} s or less)"
             if missed else ""))


if __name__ == "__main__":
    main()
