"""How intelligible the neural voices are in languages they speak cross-lingually, beside
espeak-ng on the same sentences, as an outside recogniser hears them.

    /work/venv/bin/python -m lirra_train.cross_lingual_check --per-language 20 --threads 2

For each language, a fixed sample of the corpus's valid sentences is spoken clean by the
training voices (`data/neural.py`'s Speaker: cross-lingually where the language has no voice
of its own) at each length scale asked for (the clips' own scale, without the generator's
cross-lingual slowing), and by random espeak-ng voices as the synthetic
sets draw them; whisper transcribes every clip, detecting the language itself, and the
shared normaliser scores it, and once more told the language: the detected figures are the
yardstick's own convention, the told ones how well the words come through an accent. A clip
that sends whisper into a repetition loop costs its whole loop, so the summary also gives the
median clip's told CER and each clip's told CER capped at 100 %, averaged (`--summary` prints
it again from the rows). This measures the generator's settings once: its transcripts
never label, filter or choose a clip. Per-clip rows go to
`<work>/reports/cross-lingual/<model>.tsv`.
"""
import argparse
import random
import sys
from pathlib import Path

import numpy as np

from . import LANGUAGES, SAMPLE_RATE, work_dir
from .metrics import ErrorRates
from .yardstick import Whisper, model_slug


def sample_sentences(work, lang, count, seed):
    """count valid sentences of 4-25 words, the same on every run."""
    from .data.generate import read_sentences
    found = [s for s in read_sentences(work, lang, "valid") if 4 <= len(s.split()) <= 25]
    return random.Random(f"{seed}:{lang}").sample(found, min(count, len(found)))


def neural_clips(lang, sentences, length_scale):
    """Clean 16 kHz clips of the sentences by the training voices in turn, at one length scale."""
    from .data import neural
    speakers = neural.load_speakers("train", lang)
    if not speakers:
        raise SystemExit(f"no training voice speaks {lang}")
    out = []
    for i, text in enumerate(sentences):
        speaker = speakers[i % len(speakers)]
        raw = speaker.model.speak(text, speaker.speaker_id, length_scale, 0.667, 0.8)
        audio = neural.trim(neural.resample(raw, speaker.model.sample_rate))
        out.append((speaker.tag, audio / max(float(np.max(np.abs(audio))), 1e-6) * 0.9 if len(audio) else audio))
    return out


def espeak_clips(lang, sentences, seed):
    """16 kHz clips of the sentences by random espeak-ng voices (a child process, so that its
    library stays apart from the one piper brings)."""
    from .data.speak import IsolatedSynthesizer, random_voice
    rng = random.Random(f"{seed}:espeak:{lang}")
    synth = IsolatedSynthesizer()
    try:
        out = []
        for text in sentences:
            voice = random_voice(lang, rng)
            out.append((voice.tag, synth(text, voice).astype(np.float32) / 32768.0))
        return out
    finally:
        synth.close()


def told(whisper, clips, lang):
    """Transcripts of the clips by whisper told their language."""
    features = whisper.processor([c[: 30 * SAMPLE_RATE] for c in clips], sampling_rate=SAMPLE_RATE,
                                 return_tensors="pt").input_features
    with whisper.torch.no_grad():
        out = whisper.model.generate(features, task="transcribe", language=lang, max_new_tokens=220)
    return [whisper.processor.tokenizer.decode(ids, skip_special_tokens=True).strip() for ids in out.tolist()]


def summary(path):
    """Lines per language and kind from the rows: CER detected and told, the capped mean and the
    median of the clips' told CER, language ID."""
    from .metrics import edit_distance, normalise
    groups = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines()[1:]:
        kind, _, lang, got, _, hyp, hyp_told, ref = line.split("\t")
        groups.setdefault((lang, kind), []).append((got == lang, hyp, hyp_told, ref))
    out = []
    for (lang, kind), rows in groups.items():
        rates, told_rates, clip = ErrorRates(), ErrorRates(), []
        for _, hyp, hyp_told, ref in rows:
            rates.add(lang, ref, hyp)
            told_rates.add(lang, ref, hyp_told)
            clip.append(edit_distance(normalise(ref), normalise(hyp_told)) / max(1, len(normalise(ref))))
        out.append(f"{lang}\t{kind}\tCER {100 * rates.cer():.1f}\ttold {100 * told_rates.cer():.1f}\t"
                   f"told capped {100 * float(np.mean(np.minimum(clip, 1.0))):.1f}\t"
                   f"told median {100 * float(np.median(clip)):.1f}\tLID {sum(r[0] for r in rows)}/{len(rows)}")
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None)
    p.add_argument("--model", default="openai/whisper-base")
    p.add_argument("--langs", default=",".join(LANGUAGES))
    p.add_argument("--per-language", type=int, default=20)
    p.add_argument("--length-scales", default="1.0,1.2", help="piper length scales to measure")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--seed", type=int, default=5)
    p.add_argument("--no-espeak", action="store_true", help="only the neural voices (another length scale)")
    p.add_argument("--tag", default="", help="appended to the rows' file name")
    p.add_argument("--summary", action="store_true", help="only summarise the rows written before")
    args = p.parse_args(argv)
    work = work_dir(args.work)
    path = work / "reports" / "cross-lingual" / f"{model_slug(args.model)}{args.tag}.tsv"
    if args.summary:
        print("\n".join(summary(path)))
        return
    whisper = Whisper(args.model, args.threads)
    rows, table = [], []
    for lang in args.langs.split(","):
        sentences = sample_sentences(work, lang, args.per_language, args.seed)
        kinds = [] if args.no_espeak else [("espeak-ng", espeak_clips(lang, sentences, args.seed))]
        kinds += [(f"piper {float(s):g}", neural_clips(lang, sentences, float(s)))
                  for s in args.length_scales.split(",")]
        line = [lang]
        for kind, clips in kinds:
            rates, told_rates, lid = ErrorRates(), ErrorRates(), 0
            for start in range(0, len(clips), 8):
                group = clips[start:start + 8]
                audio = [a for _, a in group]
                for (tag, a), text, (hyp, got), hyp_told in zip(group, sentences[start:start + 8], whisper(audio),
                                                                told(whisper, audio, lang)):
                    rates.add(lang, text, hyp)
                    told_rates.add(lang, text, hyp_told)
                    lid += got == lang
                    rows.append((kind, tag, lang, got, f"{len(a) / SAMPLE_RATE:.2f}", hyp, hyp_told, text))
            line.append(f"{kind}: CER {100 * rates.cer():.1f} % (told {100 * told_rates.cer():.1f} %), "
                        f"WER {100 * rates.wer():.1f} % (told {100 * told_rates.wer():.1f} %), LID {lid}/{len(clips)}")
            print(" | ".join(line), flush=True, file=sys.stderr)
        table.append(" | ".join(line))
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("kind\tvoice\tlang\thyp_lang\tseconds\thyp\thyp_told\tref\n")
        f.writelines("\t".join(r) + "\n" for r in rows)
    print("\n".join(table + summary(path)))
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
