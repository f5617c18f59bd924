"""Train the Lirra speech model on the cached speech clips.

A run lives in <work>/runs/<name>/: config.json, last.pt (full state, written
every --checkpoint-minutes through a temporary file and a rename), metrics.jsonl,
train.log and curves.png (after every validation). Starting the same command
again resumes from last.pt. When the run folder is gone, --init-from takes a
weights-only half-precision checkpoint (see --save-half) and continues with a
fresh optimiser.

    nohup nice -n 5 python3 -m lirra_train.train --run second --processes 2 > second.out 2>&1 &
    python3 -m lirra_train.train --run second --save-half checkpoints/second.pt
"""
import argparse
import contextlib
import fcntl
import json
import math
import os
import queue
import random
import signal
import threading
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

from . import LANGUAGES, SAMPLE_RATE, work_dir
from .data.masking import mask_features
from .data.word_cut import cut_inside_word
from .data.shards import clip_weight, open_split
from .data.tokenizer import PAD_ID, SPACE
from .metrics import ErrorRates
from .model.config import ModelConfig
from .model.frontend import log_mel, mel_filterbank
from .model.network import LirraModel, count_parameters
from . import parallel
from .progress import Progress
from .runtime import ALLOCATORS, ThreadTuner, bf16_is_fast, tune_allocator

IGNORE = -100


def load_tokenizer(path=None):
    from .data.tokenizer import Tokenizer
    return Tokenizer.load(path)


def tokenizer_bytes(path=None) -> bytes:
    return Path(load_tokenizer(path).model_path).read_bytes()


def tokenizer_from_bytes(blob: bytes, folder: Path):
    """The tokenizer a checkpoint carries, written next to it and loaded."""
    path = folder / "tokenizer.model"
    if not path.exists() or path.read_bytes() != blob:
        path.write_bytes(blob)
    return load_tokenizer(path)


def first_model_config(tok) -> ModelConfig:
    return ModelConfig(vocab_size=tok.vocab_size, first_language_id=tok.first_language_id)


def seconds_per_frame(cfg: ModelConfig) -> float:
    """Seconds per encoder frame: the stem halves the feature rate once a stage."""
    return cfg.hop_length * 2 ** cfg.stem_stages / SAMPLE_RATE


def token_words(pieces) -> list:
    """The word index of every token: a piece beginning with "▁" begins a word, as the
    transcript's spaces do; the others (the rest of a word, marks written against it,
    bytes) stay in the word before."""
    out, word = [], -1
    for piece in pieces:
        if piece.startswith(SPACE) or word < 0:
            word += 1
        out.append(word)
    return out


def token_frames(pieces, words, spf: float):
    """The encoder frame (fractional) that the attention predicting each token should
    fall on: a word's first token on the word's start, its further tokens spread evenly
    over the word. words: (start s, end s) per word of the text. None when the pieces
    do not make as many words as there are times."""
    index = token_words(pieces)
    if not index or index[-1] + 1 != len(words):
        return None
    count = [index.count(w) for w in range(len(words))]
    out, seen = [], [0] * len(words)
    for w in index:
        start, end = words[w]
        out.append((start + (end - start) * seen[w] / count[w]) / spf)
        seen[w] += 1
    return out


def alignment_loss(attention, align, enc_lengths, sigma=1.0):
    """Mean over the positions that have a target frame (align >= 0) of the divergence of
    the reported cross-attention (averaged over its layers and heads) from a Gaussian of
    `sigma` frames around the target. attention: [(B, H, T, F) probabilities], align (B, T)."""
    keep = align >= 0
    mean = sum(p.float().mean(1) for p in attention) / len(attention)  # (B, T, F)
    if not keep.any():
        return mean.sum() * 0.0
    frames = torch.arange(mean.shape[-1], dtype=torch.float32)
    target = torch.minimum(align, (enc_lengths - 1).float()[:, None])
    valid = frames[None, None, :] < enc_lengths[:, None, None]
    g = torch.exp(-0.5 * ((frames[None, None, :] - target[..., None]) / sigma) ** 2) * valid
    g = g / g.sum(-1, keepdim=True).clamp_min(1e-12)
    divergence = (g * (torch.log(g.clamp_min(1e-12)) - torch.log(mean + 1e-6))).sum(-1)
    return divergence[keep].mean()


class Batcher:
    """Turns clips into (features, frames, inputs, targets, seconds, align) on a background
    thread; each comes as (pass, batch number in the pass, clips in the split it was drawn
    from, batch). align is None, or (B, T) the encoder frame each target position's
    cross-attention should fall on (-1 where the clip has no word times)."""

    def __init__(self, split, tok, cfg: ModelConfig, max_seconds, seed, epoch=0, skip=0, prefetch=3, reopen=None,
                 rank=0, world=1, repeat=None, mask_share=0.0, cut_share=0.0):
        self.split, self.tok, self.cfg = split, tok, cfg
        self.mask_share, self.cut_share = mask_share, cut_share
        self.repeat = repeat
        self.rank, self.world = rank, world
        self.reopen = reopen
        self.fb = mel_filterbank(cfg.mel_bins, cfg.fft_size)
        self.max_seconds, self.seed = max_seconds, seed
        self.epoch, self.skip = epoch, skip
        self.q = queue.Queue(prefetch)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def make(self, examples, rng=None):
        """With `rng`, about the mask share of the clips have their features masked and about the
        cut share of those with word times are cut inside a word."""
        cfg = self.cfg
        if rng is not None and self.cut_share > 0:
            examples = [cut_inside_word(ex, rng) if ex.words and rng.random() < self.cut_share else ex
                        for ex in examples]
        feats = [log_mel(ex.audio.astype(np.float32) / 32768.0, self.fb, cfg.fft_size,
                         cfg.window_length, cfg.hop_length) for ex in examples]
        if rng is not None and self.mask_share > 0:
            feats = [mask_features(f, rng) if rng.random() < self.mask_share else f for f in feats]
        frames = torch.tensor([f.shape[0] for f in feats])
        x = torch.zeros(len(feats), int(frames.max()), cfg.mel_bins)
        for i, f in enumerate(feats):
            x[i, :f.shape[0]] = f
        seqs = [self.tok.sequence(ex.text, ex.lang)[:cfg.max_positions] for ex in examples]
        width = max(len(s) for s in seqs) - 1
        inputs = torch.full((len(seqs), width), self.tok.pad_id, dtype=torch.long)
        targets = torch.full((len(seqs), width), IGNORE, dtype=torch.long)
        for i, s in enumerate(seqs):
            inputs[i, :len(s) - 1] = torch.tensor(s[:-1])
            targets[i, :len(s) - 1] = torch.tensor(s[1:])
        seconds = sum(len(ex.audio) for ex in examples) / SAMPLE_RATE
        align = None
        if any(getattr(ex, "words", None) for ex in examples):
            align = torch.full(targets.shape, -1.0)
            spf = seconds_per_frame(cfg)
            for i, (ex, s) in enumerate(zip(examples, seqs)):
                if not ex.words:
                    continue
                at = token_frames([self.tok.piece(t) for t in self.tok.encode(ex.text)], ex.words, spf)
                if at is not None:
                    n = min(len(at), len(s) - 3)  # target 0 is the language, text from target 1
                    align[i, 1:1 + n] = torch.tensor(at[:n])
        return x, frames, inputs, targets, seconds, align

    def _run(self, reopen_every=900.0):
        epoch, skip = self.epoch, self.skip
        opened = time.monotonic()
        while True:
            batches = self.split.batch_indices(self.max_seconds, self.seed, epoch, repeat=self.repeat)
            for n, idx in enumerate(batches):
                if n < skip or n % self.world != self.rank:
                    continue
                rng = np.random.default_rng([self.seed, epoch, n]) if self.mask_share > 0 or self.cut_share > 0 else None
                if not self._put((epoch, n + 1, len(self.split), self.make([self.split[i] for i in idx], rng))):
                    return
                if self.reopen and time.monotonic() - opened > reopen_every:
                    # The generators may have added shards: when so, start a new pass over all.
                    opened = time.monotonic()
                    fresh = self.reopen()
                    if len(fresh) != len(self.split):
                        self.split = fresh
                        break
            epoch, skip = epoch + 1, 0

    def _put(self, item) -> bool:
        while not self.stopping.is_set():
            try:
                self.q.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def next(self):
        return self.q.get()

    def close(self, timeout=60.0):
        """Stop the feature thread and wait for it. A daemon thread still inside a torch
        operation when the interpreter shuts down aborts the process ("terminate called
        without an active exception") after the checkpoint was written."""
        self.stopping.set()
        self.thread.join(timeout)


def resume_position(state, train_clips, batch_seconds, repeat=None):
    """(epoch, batch) where a resumed run goes on in the order of the clips, and a note
    when that is not where it stopped. The order depends on the batch size (batches group
    clips by padded length), on the clips and on the languages' repeats: when one of them
    changed, the saved batch count would skip a stretch of the new order and repeat clips
    already seen in this pass, so the run starts the next pass instead."""
    epoch, batch = state["epoch"], state["batch"]
    if not batch:
        return epoch, batch, None
    was_seconds, was_clips = state.get("batch_seconds"), state.get("train_clips")
    changes = []
    if was_seconds is not None and was_seconds != batch_seconds:
        changes.append(f"batches of {was_seconds:g} s are now of {batch_seconds:g} s")
    if was_clips is not None and was_clips != train_clips:
        changes.append(f"{was_clips} training clips are now {train_clips}")
    was_repeat = state.get("language_repeat", {})
    if was_repeat != (repeat or {}):
        changes.append(f"repeats {format_repeat(was_repeat)} are now {format_repeat(repeat or {})}")
    if not changes:
        return epoch, batch, None
    return epoch + 1, 0, (f"the order of the clips changed ({'; '.join(changes)}): "
                          f"pass {epoch} ends at batch {batch}, pass {epoch + 1} begins")


SOURCE_FAMILIES = ("espeak", "flite", "human", "piper", "timed")  # timed: the clips with word times


def parse_repeat(text: str, names=LANGUAGES, kind="language") -> dict:
    """'en=1.5,fr=2' -> {'en': 1.5, 'fr': 2.0}: how often a pass draws each clip of a language
    (or, with names=SOURCE_FAMILIES, of a source family such as piper)."""
    repeat = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        name, sep, value = item.partition("=")
        try:
            weight = float(value)
        except ValueError:
            weight = -1.0
        if not sep or name.strip() not in names or not 0.0 <= weight <= 16.0:
            raise argparse.ArgumentTypeError(
                f"{item!r}: expected a {kind} of {','.join(names)}, '=' and a weight from 0 to 16")
        repeat[name.strip()] = weight
    return {name: w for name, w in repeat.items() if w != 1.0}


def parse_source_repeat(text: str) -> dict:
    return parse_repeat(text, SOURCE_FAMILIES, "source")


def format_repeat(repeat: dict) -> str:
    return ",".join(f"{lang}={w:g}" for lang, w in sorted(repeat.items())) or "none"


def lr_at(step, peak, warmup, anneal_from=None, anneal_steps=0):
    """Linear warm-up, then inverse square-root decay; with an anneal, the rate
    reached at `anneal_from` falls linearly to zero over `anneal_steps`."""
    if anneal_steps and anneal_from is not None and step >= anneal_from:
        left = max(0.0, 1.0 - (step - anneal_from) / anneal_steps)
        return lr_at(anneal_from, peak, warmup) * left
    if step < warmup:
        return peak * (step + 1) / warmup
    return peak * math.sqrt(warmup / (step + 1))


class CtcHead(torch.nn.Module):
    """Training-only connectionist-temporal-classification head on the encoder
    output. It gives the encoder a direct alignment signal, which the attention
    decoder otherwise has to discover on its own (slow at the start of training);
    it is not part of the exported model. Blank is the unknown id, which the
    tokenizer never produces for text (byte fallback covers every character)."""

    def __init__(self, width, text_tokens, blank):
        super().__init__()
        self.proj = torch.nn.Linear(width, text_tokens)
        self.blank = blank

    def loss(self, enc, lengths, targets):
        """targets: the teacher-forcing targets [language, text..., end, IGNORE...]."""
        texts = [row[row != IGNORE][1:-1] for row in targets]
        texts = [t[t != self.blank] for t in texts]
        target_lengths = torch.tensor([len(t) for t in texts])
        log_probs = F.log_softmax(self.proj(enc).float(), -1).transpose(0, 1)
        return F.ctc_loss(log_probs, torch.cat(texts), lengths, target_lengths, blank=self.blank,
                          reduction="sum", zero_infinity=True) / max(int(target_lengths.sum()), 1)


def make_optimizer(model, lr, weight_decay, extra=None, memory_lr_scale=1.0):
    """AdamW, weight decay on matrices only; with a `memory_lr_scale` other than 1
    the n-gram memories learn in a group of their own at that multiple of the rate."""
    decay, plain, memories = [], [], []
    named = list(model.named_parameters()) + (list(extra.named_parameters(prefix="extra")) if extra else [])
    for name, p in named:
        if memory_lr_scale != 1.0 and name.startswith("decoder.memories."):
            memories.append(p)
        else:
            (decay if p.dim() >= 2 and "experts" not in name else plain).append(p)
    groups = [{"params": decay, "weight_decay": weight_decay}, {"params": plain, "weight_decay": 0.0}]
    if memories:
        groups.append({"params": memories, "weight_decay": weight_decay, "lr_scale": memory_lr_scale})
    return torch.optim.AdamW(groups, lr=lr, betas=(0.9, 0.98), eps=1e-8)


def token_losses(logits, targets):
    """Cross-entropy of every target position (0 where the target is ignored)."""
    return F.cross_entropy(logits.float().reshape(-1, logits.shape[-1]), targets.reshape(-1),
                           ignore_index=IGNORE, reduction="none").reshape(targets.shape)


def sequence_loss(logits, targets, language_weight=1.0):
    """(mean cross-entropy per target token, the same with the language token weighted).
    The first target of every row is the language token; `language_weight` counts it that
    many times without changing the text tokens' share."""
    per_token = token_losses(logits, targets)
    count = (targets != IGNORE).sum()
    mean = per_token.sum() / count
    return mean, mean + (language_weight - 1.0) * per_token[:, 0].sum() / count


def sampled_inputs(logits, inputs, targets, share, first_language_id, generator):
    """The teacher-forcing inputs with about `share` of the text tokens replaced by the
    model's own greedy choice one position earlier, the history a free-running decoder
    feeds itself; the start and language tokens stay, and padding. The choice is among
    the text pieces (not the special tokens below them). logits: a teacher-forced pass
    over `inputs`, whose position t predicts targets[:, t] = inputs[:, t + 1]."""
    first_piece = PAD_ID + 1
    choice = logits[:, :-1, first_piece:first_language_id].argmax(-1) + first_piece
    text = targets[:, 1:] != IGNORE  # input position t + 1 holds a token, not padding
    text[:, 0] = False  # input position 1 is the language token
    draw = torch.rand(choice.shape, generator=generator) < share
    swap = text & draw
    mixed = inputs.clone()
    mixed[:, 1:][swap] = choice[swap]
    return mixed


def backward_batches(model, ctc, batches, ctc_weight, language_weight, bf16, sampled_share=0.0, generator=None,
                     align_weight=0.0):
    """Gradients of the mean of the batches' losses, one batch in memory at a time.
    With `sampled_share`, the decoder reads inputs mixed with its own greedy choices
    (`sampled_inputs`) while the targets stay the transcript. With `align_weight`, the
    batches whose clips carry word times add that much of `alignment_loss` over the
    cross-attention the decoder reports for word timing.
    Returns (mean decoder loss, mean CTC loss or None, mean alignment loss or None) for the log."""
    loss, ctc_loss, align_loss = 0.0, None, None
    for x, frames, inp, tgt, _, align in batches:
        aligned = align_weight > 0 and align is not None
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
            if sampled_share > 0 or aligned:
                enc, enc_lengths = model.encoder(x, frames)
                if sampled_share > 0:
                    with torch.no_grad():
                        forced = model.decoder(inp, model.embedding, enc.detach(), enc_lengths)
                    inp = sampled_inputs(forced, inp, tgt, sampled_share, model.cfg.first_language_id, generator)
                out = model.decoder(inp, model.embedding, enc, enc_lengths, want_attention=aligned)
                logits, attention = out if aligned else (out, None)
            else:
                logits, enc, enc_lengths = model(x, frames, inp, with_encoder=True)
            batch_ctc = ctc.loss(enc, enc_lengths, tgt) if ctc is not None else None
        batch_loss, decoder_loss = sequence_loss(logits, tgt, language_weight)
        total = decoder_loss if batch_ctc is None else (1 - ctc_weight) * decoder_loss + ctc_weight * batch_ctc
        if aligned:
            batch_align = alignment_loss(attention, align, enc_lengths)
            total = total + align_weight * batch_align
            align_loss = (align_loss or 0.0) + float(batch_align) / len(batches)
        (total / len(batches)).backward()
        loss += float(batch_loss) / len(batches)
        if batch_ctc is not None:
            ctc_loss = (ctc_loss or 0.0) + float(batch_ctc) / len(batches)
    return loss, ctc_loss, align_loss


def save_atomic(obj, path: Path):
    tmp = path.with_name(path.name + ".partial")
    torch.save(obj, tmp)
    os.replace(tmp, path)


def half_weights(module):
    return {k: (v.half() if v.is_floating_point() else v) for k, v in module.state_dict().items()}


def save_half(model, state, path: Path, tokenizer: bytes = b"", ctc=None):
    """Weights-only half-precision checkpoint with its tokenizer (and the CTC
    head, when there is one), enough to resume training or export elsewhere."""
    path.parent.mkdir(parents=True, exist_ok=True)
    save_atomic({"config": json.loads(model.cfg.to_json()), "weights": half_weights(model), "tokenizer": tokenizer,
                 "step": state["step"], "seconds_seen": state["seconds_seen"],
                 **({"ctc": half_weights(ctc)} if ctc is not None else {})}, path)


def load_weights(model, weights):
    own = model.state_dict()
    model.load_state_dict({k: v.to(own[k].dtype) for k, v in weights.items()})


VOICE_VALID = "valid-voices"  # <work>/audio/valid-voices: speakers no training clip has
VOICE_VALID_CLIPS = 200  # a language's clips in its loss


class Validator:
    """Validation loss over a fixed subset, and greedy-decoding CER/WER per
    language with language-identification accuracy."""

    def __init__(self, split, tok, cfg, per_language=40, decode_per_language=16, seed=5):
        self.tok = tok
        rng = random.Random(seed)
        by_lang = {}
        for i, c in enumerate(split.clips):
            by_lang.setdefault(c.lang, []).append(i)
        self.loss_idx, self.decode_idx = [], []
        for lang, idx in sorted(by_lang.items()):
            rng.shuffle(idx)
            self.loss_idx += idx[:per_language]
            self.decode_idx += idx[:decode_per_language]
        self.split = split
        self.batcher = Batcher.__new__(Batcher)
        self.batcher.split, self.batcher.tok, self.batcher.cfg = split, tok, cfg
        self.batcher.fb = mel_filterbank(cfg.mel_bins, cfg.fft_size)

    def _groups(self, idx, max_seconds=60.0):
        idx = sorted(idx, key=lambda i: self.split.clips[i].samples)
        group, longest = [], 0
        for i in idx:
            n = self.split.clips[i].samples
            if group and max(longest, n) * (len(group) + 1) > max_seconds * SAMPLE_RATE:
                yield group
                group, longest = [], 0
            group.append(i)
            longest = max(longest, n)
        if group:
            yield group

    @torch.no_grad()
    def run(self, model, autocast=True):
        model.eval()
        sums, counts = {}, {}
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
            for group in self._groups(self.loss_idx):
                x, frames, inp, tgt, *_ = self.batcher.make([self.split[i] for i in group])
                row_sums = token_losses(model(x, frames, inp), tgt).sum(1).tolist()
                row_counts = (tgt != IGNORE).sum(1).tolist()
                for i, row_sum, row_count in zip(group, row_sums, row_counts):
                    lang = self.split.clips[i].lang
                    sums[lang] = sums.get(lang, 0.0) + row_sum
                    counts[lang] = counts.get(lang, 0) + row_count
            rates, lid_ok, lid_n = ErrorRates(), 0, 0
            for group in self._groups(self.decode_idx, 30.0):
                examples = [self.split[i] for i in group]
                x, frames, *_ = self.batcher.make(examples)
                longest = max(len(self.tok.encode(ex.text)) for ex in examples)
                langs, outs = model.greedy(x, frames, self.tok.start_id, self.tok.end_id,
                                           max_tokens=min(2 * longest + 10, 200))
                for ex, lang, out in zip(examples, langs, outs):
                    lid_ok += int(LANGUAGES[lang] == ex.lang)
                    lid_n += 1
                    rates.add(ex.lang, ex.text, self.tok.decode(out))
        model.train()
        return {"valid_loss": sum(sums.values()) / max(sum(counts.values()), 1),
                "loss_per_language": {lang: sums[lang] / max(counts[lang], 1) for lang in sorted(sums)},
                "lid": lid_ok / max(lid_n, 1),
                "cer": rates.cer(), "wer": rates.wer(), "per_language": rates.summary()}


def plot(metrics_path: Path, png: Path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    rows = [json.loads(line) for line in open(metrics_path)]
    train = [r for r in rows if r["kind"] == "train"]
    valid = [r for r in rows if r["kind"] == "valid"]
    fig, (a, b) = plt.subplots(1, 2, figsize=(12, 4.5))
    if train:
        a.plot([r["hours"] for r in train], [r["loss"] for r in train], label="train", lw=0.8)
    if valid:
        a.plot([r["hours"] for r in valid], [r["valid_loss"] for r in valid], "o-", label="valid")
        for lang in LANGUAGES:
            pts = [(r["hours"], r["per_language"][lang]["cer"]) for r in valid if lang in r["per_language"]]
            if pts:
                b.plot(*zip(*pts), "o-", label=lang)
        b.plot([r["hours"] for r in valid], [1.0 - r["lid"] for r in valid], "k--", label="LID error")
    a.set_xlabel("hours of audio seen"), a.set_ylabel("loss"), a.set_yscale("log"), a.legend()
    b.set_xlabel("hours of audio seen"), b.set_ylabel("CER (greedy)"), b.set_ylim(0, 1.0), b.legend()
    fig.tight_layout()
    tmp = png.with_name(png.stem + ".partial.png")
    fig.savefig(tmp, dpi=90)
    os.replace(tmp, png)
    plt.close(fig)


def validated_at(metrics_path: Path, step: int) -> bool:
    """Whether the run's metrics already hold a validation at this step (a restart
    after a crash need not measure the same weights again)."""
    if not metrics_path.exists():
        return False
    rows = (json.loads(line) for line in metrics_path.read_text().splitlines() if line.strip())
    return any(r.get("kind") == "valid" and r.get("step") == step for r in rows)


@contextlib.contextmanager
def run_lock(folder):
    """Held while a run trains: a second trainer on the same run would overwrite its checkpoint."""
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "lock", "w") as held:
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise SystemExit(f"run {folder.name} is already training in another process "
                             "(send it SIGTERM first: it saves at the next step and exits)") from None
        yield


def main(argv=None):
    p = argparse.ArgumentParser(description="Train the Lirra speech model (resumes its run when restarted).")
    p.add_argument("--run", default="first", help="run name; files go to <work>/runs/<run>/")
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--tokenizer", default=None, help="SentencePiece model (default: the committed one)")
    p.add_argument("--init-from", default=None, help="half-precision weights checkpoint to start from when the run has no state")
    p.add_argument("--save-half", default=None, help="write the run's weights as a half checkpoint to this path and exit")
    p.add_argument("--hours", type=float, default=1e9, help="stop after this many wall-clock hours")
    p.add_argument("--max-steps", type=int, default=0, help="stop after this many steps (0 = no limit)")
    p.add_argument("--anneal-steps", type=int, default=0,
                   help="decay the learning rate linearly to zero over this many steps from where the run "
                        "stands (remembered across restarts), validate, and stop; copy the run folder first "
                        "to keep the unannealed run going")
    p.add_argument("--batch-seconds", type=float, default=90.0, help="padded audio seconds per batch")
    p.add_argument("--accumulate", type=int, default=1,
                   help="batches per process and step, their gradients summed before the update (the same "
                        "step size in less memory, and less waiting for the slowest of many processes)")
    p.add_argument("--lr", type=float, default=1.5e-3)
    p.add_argument("--warmup", type=int, default=800)
    p.add_argument("--weight-decay", type=float, default=0.01)
    p.add_argument("--memory-lr-scale", type=float, default=1.0,
                   help="learning rate of the n-gram memories as a multiple of the rest's (new memories start silent)")
    p.add_argument("--clip", type=float, default=1.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--threads", type=int, default=0, help="compute threads (0: measure 1 and 2, keep the faster)")
    p.add_argument("--processes", type=int, default=1,
                   help="data-parallel processes of one thread each, gradients averaged every step")
    p.add_argument("--bf16", choices=("auto", "on", "off"), default="auto",
                   help="bf16 autocast (auto: on where the processor has AVX-512 or bf16 instructions, "
                        "float32 elsewhere, where bf16 is several times slower)")
    p.add_argument("--no-bf16", dest="bf16", action="store_const", const="off", help="the same as --bf16 off")
    p.add_argument("--ctc-weight", type=float, default=0.3,
                   help="weight of the encoder's auxiliary CTC loss (0: off)")
    p.add_argument("--language-weight", type=float, default=1.0,
                   help="how many text tokens the language token counts as in the loss (short clips "
                        "carry little evidence of their language)")
    p.add_argument("--language-repeat", type=parse_repeat, default={}, metavar="LANG=W,...",
                   help="draw each clip of these languages W times a pass on average "
                        "(e.g. fr=2,en=1.5; fractions draw at random, 0 leaves a language out)")
    p.add_argument("--source-repeat", type=parse_source_repeat, default={}, metavar="SRC=W,...",
                   help="the same for source families (" + ",".join(SOURCE_FAMILIES) + "), e.g. piper=3; "
                        "a clip's draws are its language's weight times its source's (and times timed's "
                        "for a clip with word times)")
    p.add_argument("--qat", action="store_true", help="simulate the engine's weight codes and 8-bit activations")
    p.add_argument("--engine-numerics", action="store_true",
                   help="with --qat: also the engine's 8-bit attention caches and queries, 8-bit stream mixing and "
                        "8-bit n-gram value rows, each rounding straight-through")
    p.add_argument("--sampled-share", type=float, default=0.0, metavar="P",
                   help="feed the decoder its own greedy choice in place of about this share of the "
                        "transcript's tokens (0: plain teacher forcing); the targets stay the transcript")
    p.add_argument("--align-weight", type=float, default=0.0, metavar="W",
                   help="weight of the alignment loss: on clips with word times, the cross-attention that word "
                        "timing reads is drawn onto each token's place in the audio (0: off)")
    p.add_argument("--mask-share", type=float, default=0.0, metavar="P",
                   help="mask bands of mel bins and spans of frames in about this share of the "
                        "training clips, drawn afresh each pass (0: off)")
    p.add_argument("--cut-share", type=float, default=0.0, metavar="P",
                   help="cut about this share of the clips with word times inside a word after the first, "
                        "the torn word left out of the transcript, drawn afresh each pass (0: off)")
    p.add_argument("--checkpoint-minutes", type=float, default=10.0)
    p.add_argument("--valid-minutes", type=float, default=30.0)
    p.add_argument("--validate-at-end", action="store_true",
                   help="validate once more when --hours or --max-steps ends the run (an anneal always does)")
    p.add_argument("--valid-per-language", type=int, default=40)
    p.add_argument("--decode-per-language", type=int, default=16)
    p.add_argument("--config", default=None, help="JSON of model hyperparameters overriding the first model's")
    p.add_argument("--fewest-processes", type=int, default=1,
                   help="when the kernel kills a process (out of memory), go on from the last "
                        "checkpoint with one process fewer, down to this many (--processes: stop)")
    p.add_argument("--allocator", choices=ALLOCATORS, default="heap",
                   help="heap: glibc keeping freed memory (fastest a process); jemalloc: about half the "
                        "memory a process, for more processes (needs libjemalloc2)")
    args = p.parse_args(argv)
    if args.engine_numerics and not args.qat:
        p.error("--engine-numerics simulates the engine's codes: add --qat")
    args.no_bf16 = args.bf16 == "off" or (args.bf16 == "auto" and not bf16_is_fast())
    if argv is None:
        try:
            tune_allocator("lirra_train.train", args.allocator)
        except FileNotFoundError as e:
            raise SystemExit(f"train: {e}")
    if args.save_half:
        run(0, args)
        return
    with run_lock(work_dir(args.work) / "runs" / args.run):
        train_processes(args)


def note_line(log, text):
    """Print a time-stamped line and append it to the open run log."""
    line = time.strftime("%Y-%m-%d %H:%M:%S ") + text
    print(line, flush=True)
    log.write(line + "\n")
    log.flush()


def train_processes(args):
    if args.processes > 1:
        def say(text):
            with open(work_dir(args.work) / "runs" / args.run / "train.log", "a") as log:
                note_line(log, text)

        # One compute thread per process, the feature thread's numpy included: a library
        # that starts a thread per core in every process would crowd the cores out.
        os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = "1"
        parallel.spawn_shrinking(run, lambda n: (args, n, parallel.free_port()), args.processes,
                                 args.fewest_processes, say=say)
    else:
        run(0, args)


def run(rank, args, world=1, port=0):
    """One training process; with world > 1, one of several that average their gradients."""
    if world > 1:
        parallel.join(rank, world, port)
    lead = rank == 0
    tuner = ThreadTuner((1,) if world > 1 else (1, 2) if args.threads == 0 else (args.threads,))
    torch.manual_seed(args.seed)
    random.seed(args.seed)
    np.random.seed(args.seed)
    work = work_dir(args.work)
    run = work / "runs" / args.run
    run.mkdir(parents=True, exist_ok=True)
    last = run / "last.pt"
    state = {"step": 0, "seconds_seen": 0.0, "epoch": 0, "batch": 0}
    saved = torch.load(last) if last.exists() else None
    if saved is not None:
        cfg = ModelConfig.from_dict(saved["config"])
        tok_blob = saved.get("tokenizer") or tokenizer_bytes(args.tokenizer)
    elif args.init_from:
        half = torch.load(args.init_from)
        cfg = ModelConfig.from_dict(half["config"])
        tok_blob = half.get("tokenizer") or tokenizer_bytes(args.tokenizer)
    else:
        tok_blob = tokenizer_bytes(args.tokenizer)
    tok = tokenizer_from_bytes(tok_blob, run)
    if saved is None and not args.init_from:
        cfg = first_model_config(tok)
        if args.config:
            cfg = ModelConfig.from_dict({**json.loads(cfg.to_json()), **json.loads(args.config)})
    if cfg.vocab_size != tok.vocab_size or cfg.first_language_id != tok.first_language_id:
        raise SystemExit("the tokenizer does not match the model's vocabulary")
    model = LirraModel(cfg, seed=args.seed)
    ctc = CtcHead(cfg.width, cfg.first_language_id, tok.unk_id) if args.ctc_weight > 0 else None
    optimizer = make_optimizer(model, args.lr, args.weight_decay, ctc, args.memory_lr_scale)
    if saved is not None:
        model.load_state_dict(saved["model"])
        if ctc is not None and "ctc" not in saved:
            raise SystemExit("this run was trained without the CTC head: resume it with --ctc-weight 0")
        if ctc is not None:
            ctc.load_state_dict(saved["ctc"])
        if len(saved["optimizer"]["param_groups"]) != len(optimizer.param_groups):
            raise SystemExit(f"resume this run with the --memory-lr-scale it started with: its optimiser has "
                             f"{len(saved['optimizer']['param_groups'])} parameter groups, this setting gives "
                             f"{len(optimizer.param_groups)}")
        optimizer.load_state_dict(saved["optimizer"])
        for group in optimizer.param_groups[2:]:
            group["lr_scale"] = args.memory_lr_scale
        state.update(saved["state"])
        torch.set_rng_state(saved["rng"])
    elif args.init_from:
        load_weights(model, half["weights"])
        if ctc is not None and "ctc" not in half:
            # a fresh head's gradients would pull a trained encoder off course
            raise SystemExit("this checkpoint has no CTC head: resume it with --ctc-weight 0")
        if ctc is not None:
            load_weights(ctc, half["ctc"])
        state.update(step=half["step"], seconds_seen=half["seconds_seen"])
    # Each process holds its own copy of the loaded checkpoint (a quarter of a GB with the
    # optimiser state): drop it rather than carry it through the whole run.
    resumed = saved is not None
    saved = half = None
    if args.save_half:
        save_half(model, state, Path(args.save_half), tok_blob, ctc)
        print(f"wrote {args.save_half}: step {state['step']}, {state['seconds_seen'] / 3600:.1f} h seen")
        return
    if lead:
        (run / "config.json").write_text(cfg.to_json() + "\n")
    if args.anneal_steps and "anneal_from" not in state:
        state["anneal_from"] = state["step"]
    model.set_qat(args.qat)
    model.set_engine_numerics(args.engine_numerics)
    model.train()

    log = open(run / "train.log", "a")
    metrics_path = run / "metrics.jsonl"

    def note(text):
        if lead:
            note_line(log, text)

    def record(row):
        if not lead:
            return
        with open(metrics_path, "a") as f:
            f.write(json.dumps(row) + "\n")

    train_split = open_split(work, "train")
    valid_split = open_split(work, "valid")
    if not len(train_split):
        raise SystemExit(f"no training clips under {work}/audio/train")
    repeat = {**args.language_repeat, **args.source_repeat}
    if not any(clip_weight(repeat, c) > 0 for c in train_split.clips):
        raise SystemExit(f"the repeats {format_repeat(repeat)} leave no training clip")
    note(f"run {args.run}: {count_parameters(model)} parameters, step {state['step']}, "
         f"{state['seconds_seen'] / 3600:.2f} h seen; train {len(train_split)} clips "
         f"{train_split.seconds / 3600:.1f} h, valid {len(valid_split)} clips; qat {args.qat}; "
         f"bf16 {not args.no_bf16}; {world} process(es); repeats {format_repeat(repeat)}"
         + (f"; features masked in {args.mask_share:.0%} of the clips" if args.mask_share > 0 else "")
         + (f"; {args.cut_share:.0%} of the timed clips cut inside a word" if args.cut_share > 0 else "")
         + (f"; alignment weight {args.align_weight:g} on {sum(c.words is not None for c in train_split.clips)} "
            f"clips with word times" if args.align_weight > 0 else ""))
    state["epoch"], state["batch"], moved = resume_position(state, len(train_split), args.batch_seconds, repeat)
    if moved:
        note(moved)
    state["batch_seconds"] = args.batch_seconds
    state["language_repeat"] = dict(repeat)
    validator = Validator(valid_split, tok, cfg, args.valid_per_language, args.decode_per_language) if len(valid_split) else None
    batcher = Batcher(train_split, tok, cfg, args.batch_seconds, args.seed, state["epoch"], state["batch"],
                      reopen=(lambda: open_split(work, "train")) if world == 1 else None, rank=rank, world=world,
                      repeat=repeat, mask_share=args.mask_share, cut_share=args.cut_share)

    def checkpoint():
        if not lead:
            return
        save_atomic({"config": json.loads(cfg.to_json()), "model": model.state_dict(),
                     "optimizer": optimizer.state_dict(), "state": dict(state), "tokenizer": tok_blob,
                     **({"ctc": ctc.state_dict()} if ctc is not None else {}),
                     "rng": torch.get_rng_state()}, last)

    voice_validators = {}

    def validate():
        nonlocal valid_split, validator
        fresh = open_split(work, "valid")
        if len(fresh) != len(valid_split):  # the generators added clips
            valid_split = fresh
            validator = Validator(valid_split, tok, cfg, args.valid_per_language, args.decode_per_language)
        # The neural voices' speaker-disjoint valid split (voices never trained on), scored apart.
        voices = open_split(work, VOICE_VALID)
        if len(voices) and len(voices) != voice_validators.get("clips"):
            voice_validators.update(clips=len(voices), validator=Validator(
                voices, tok, cfg, VOICE_VALID_CLIPS, args.decode_per_language * 4))
        for kind, chosen in (("valid", validator), (VOICE_VALID, voice_validators.get("validator"))):
            if not chosen:
                continue
            result = chosen.run(model, not args.no_bf16)
            row = {"kind": kind, "step": state["step"], "hours": state["seconds_seen"] / 3600,
                   "time": time.time(), "qat": args.qat, **result}
            record(row)
            langs = " ".join(f"{k} {v['cer']:.3f}" for k, v in result["per_language"].items())
            losses = " ".join(f"{k} {v:.3f}" for k, v in result["loss_per_language"].items())
            note(f"{kind} step {row['step']}: loss {result['valid_loss']:.4f} cer {result['cer']:.3f} "
                 f"wer {result['wer']:.3f} lid {result['lid']:.3f} | cer {langs} | loss {losses}")
        if validator:
            plot(metrics_path, run / "curves.png")

    stop_requested = []

    def stop(signum, frame):
        if world == 1:
            raise KeyboardInterrupt(f"signal {signum}")
        stop_requested.append(signum)  # processes stop together, at the same step

    signal.signal(signal.SIGTERM, stop)
    if world > 1:
        signal.signal(signal.SIGINT, stop)
    if not resumed and args.init_from and lead and not validated_at(metrics_path, state["step"]):
        validate()  # where the imported weights stand on this work folder's clips
    started = time.monotonic()
    last_ckpt = last_valid = started
    window_loss, window_n, window_audio, window_t = 0.0, 0, 0.0, time.monotonic()
    window_ctc, window_align, window_aligned = 0.0, 0.0, 0
    bar = Progress(desc=f"train {args.run}", unit="step") if lead else None
    clean = False
    try:
        while True:
            annealed = bool(args.anneal_steps) and state["step"] >= state["anneal_from"] + args.anneal_steps
            finished = (args.max_steps and state["step"] >= args.max_steps) or annealed or \
                time.monotonic() - started > args.hours * 3600 or bool(stop_requested)
            micro = [batcher.next() for _ in range(args.accumulate)]
            epoch, batch_no, clips = micro[-1][:3]
            seconds = sum(batch[4] for *_, batch in micro)
            if world > 1:
                finished, seconds = parallel.agree(finished, seconds)
            if finished:
                limit_reached = annealed or (args.validate_at_end and not stop_requested)
                if limit_reached and lead:
                    validate()
                break
            lr = lr_at(state["step"], args.lr, args.warmup, state.get("anneal_from"), args.anneal_steps)
            for group in optimizer.param_groups:
                group["lr"] = lr * group.get("lr_scale", 1.0)
            busy = time.monotonic()
            optimizer.zero_grad(set_to_none=True)
            draws = torch.Generator().manual_seed(args.seed * 1_000_003 + state["step"] * 101 + rank)
            loss, ctc_loss, align_loss = backward_batches(model, ctc, [batch for *_, batch in micro], args.ctc_weight,
                                                          args.language_weight, not args.no_bf16, args.sampled_share,
                                                          draws, args.align_weight)
            if world > 1:
                parallel.average_gradients([p for g in optimizer.param_groups for p in g["params"]], world)
            norm = torch.nn.utils.clip_grad_norm_([p for g in optimizer.param_groups for p in g["params"]], args.clip)
            if torch.isfinite(norm):
                optimizer.step()
            change = tuner.record(time.monotonic() - busy, seconds)
            if change:
                note(change)
            state["step"] += 1
            state["seconds_seen"] += seconds
            state["epoch"], state["batch"], state["train_clips"] = epoch, batch_no, clips
            window_loss += float(loss)
            window_ctc += float(ctc_loss) if ctc_loss is not None else 0.0
            if align_loss is not None:
                window_align, window_aligned = window_align + align_loss, window_aligned + 1
            window_n += 1
            window_audio += seconds
            if bar:
                bar.update(1, audio_s=seconds)
            if window_n == 50:
                now = time.monotonic()
                row = {"kind": "train", "step": state["step"], "hours": state["seconds_seen"] / 3600,
                       "loss": window_loss / window_n, "ctc_loss": window_ctc / window_n, "lr": lr,
                       "audio_per_second": window_audio / (now - window_t), "time": time.time()}
                if window_aligned:
                    row["align_loss"] = window_align / window_aligned
                record(row)
                aligned = f" align {row['align_loss']:.3f}" if window_aligned else ""
                note(f"step {row['step']} loss {row['loss']:.4f} ctc {row['ctc_loss']:.4f}{aligned} lr {lr:.2e} "
                     f"{row['audio_per_second']:.1f} s audio/s, {row['hours']:.2f} h seen")
                window_loss, window_n, window_audio, window_t = 0.0, 0, 0.0, now
                window_ctc, window_align, window_aligned = 0.0, 0.0, 0
            now = time.monotonic()
            if now - last_ckpt > args.checkpoint_minutes * 60:
                checkpoint()
                last_ckpt = now
            if lead and now - last_valid > args.valid_minutes * 60:
                validate()
                last_valid = window_t = time.monotonic()
                window_audio, window_loss, window_n, window_ctc = 0.0, 0.0, 0, 0.0
                window_align, window_aligned = 0.0, 0
        clean = True
    except KeyboardInterrupt:
        clean = True
    finally:
        checkpoint()
        batcher.close()
        if bar:
            bar.close()
        note(f"stopped at step {state['step']}, checkpoint {last}")
        parallel.leave(together=clean)


if __name__ == "__main__":
    main()
