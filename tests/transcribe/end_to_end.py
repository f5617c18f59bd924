#!/usr/bin/env python3
"""orrin-transcribe end to end with the shipped model on a three-minute
recording of sentences in the model's seven languages (make-multilingual.sh):
the text, JSON, SRT and WebVTT outputs agree with each other, the subtitles
parse with the `srt` and `webvtt-py` packages and keep their limits, and the
cue times are set against where the recording's sentences really start.

    end_to_end.py TRANSCRIBE ARCHIVE WORK_DIR

Exits 77 (skipped) when espeak-ng, sox or the subtitle packages are missing.
The outputs stay in WORK_DIR/out.* for a person to read."""
import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

SKIP = 77


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


try:
    import srt
    import webvtt
except ImportError as missing:
    skip(f"{missing.name} is not installed in {sys.executable} (scripts/setup.sh puts srt and webvtt-py "
         "into build/test-venv); the subtitles cannot be parsed")

transcribe, archive, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])
for tool in ("espeak-ng", "sox", "soxi"):
    if shutil.which(tool) is None:
        skip(f"{tool} is not installed (scripts/setup.sh --training installs it)")

work.mkdir(parents=True, exist_ok=True)
here = Path(__file__).resolve().parent
subprocess.run(["bash", str(here / "make-multilingual.sh"), str(work)], check=True)
recording = work / "multilingual.wav"
sentences = []
for line in (work / "multilingual.tsv").read_text(encoding="utf-8").splitlines():
    start, end, language, text = line.split("\t")
    sentences.append((float(start), float(end), language, text))

env = dict(os.environ, QUENTA_LIRRA_WEIGHTS=archive)


def run(fmt):
    out = work / f"out.{fmt if fmt != 'text' else 'txt'}"
    out.unlink(missing_ok=True)
    subprocess.run([transcribe, "--threads", "2", "--format", fmt, "-o", str(out), str(recording)], env=env,
                   check=True)
    return out.read_text(encoding="utf-8")


failures = []


def vtt_seconds(stamp):
    hours, minutes, seconds = str(stamp).split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED:", message)


text, doc = run("text"), json.loads(run("json"))
srt_text, vtt_text = run("srt"), run("vtt")

check(abs(doc["duration"] - sentences[-1][1] - 0.9) < 0.01, f"duration {doc['duration']}")
check(doc["language"] in ("en", "de", "fr", "es", "it", "nl", "pl"), f"language {doc['language']}")
check(text == doc["text"] + "\n", "the text output is not the JSON text")
pieces = doc["pieces"]
check(len(pieces) >= 7 and pieces[0]["start"] == 0 and abs(pieces[-1]["end"] - doc["duration"]) < 0.001,
      f"pieces {pieces}")
check(all(a["end"] >= b["start"] > a["start"] for a, b in zip(pieces, pieces[1:])), "pieces leave a gap")
print("pieces heard as:", " ".join(p["language"] or "-" for p in pieces))
words = doc["words"]
check(len(words) > 300, f"only {len(words)} words")
for w in words:
    check(0 <= w["start"] <= w["end"] <= doc["duration"] + 0.05, f"word times {w}")
    check(w["probability"] is None or 0 <= w["probability"] <= 1, f"probability {w}")
check(" ".join(w["word"].strip() for w in words if w["word"].strip()) == doc["text"],
      "the words do not spell the text")
for sentence in ("We will walk to the market after breakfast.", "zehn Minuten"):
    check(sentence in doc["text"], f"{sentence!r} not heard")

cues = list(srt.parse(srt_text))
vtt_cues = webvtt.from_string(vtt_text).captions
check(len(cues) == len(vtt_cues) and len(cues) > 40, f"{len(cues)} SubRip cues, {len(vtt_cues)} WebVTT cues")
spoken = [w for w in words if w["word"].strip()]
at = 0
previous_end = 0.0
for cue, caption in zip(cues, vtt_cues):
    start, end = cue.start.total_seconds(), cue.end.total_seconds()
    lines = cue.content.split("\n")
    check(abs(vtt_seconds(caption.start) - start) < 0.0005 and abs(vtt_seconds(caption.end) - end) < 0.0005,
          f"WebVTT cue at {caption.start} is not the SubRip cue at {cue.start}")
    check(caption.text == cue.content, f"WebVTT text {caption.text!r} is not {cue.content!r}")
    check(end - start <= 7.0005, f"cue {cue.index} lasts {end - start:.3f} s")
    check(start >= previous_end - 0.0005, f"cue {cue.index} overlaps the one before")
    check(len(lines) <= 2, f"cue {cue.index} has {len(lines)} lines")
    for line in lines:
        check(len(line) <= 42 or " " not in line, f"cue {cue.index} line of {len(line)} characters")
    # The cue starts at its first word and holds the next words in order.
    cue_words = cue.content.split()
    check([w["word"].strip() for w in spoken[at:at + len(cue_words)]] == cue_words, f"cue {cue.index} words")
    check(abs(spoken[at]["start"] - start) < 0.0015 or start == previous_end,
          f"cue {cue.index} starts at {start}, its first word at {spoken[at]['start']}")
    at += len(cue_words)
    previous_end = end
check(at == len(spoken), f"the cues hold {at} of {len(spoken)} words")

# Where each sentence's speech starts against the nearest cue start.
starts = [c.start.total_seconds() for c in cues]
errors = [min((s - begin for s in starts), key=abs) for begin, _, _, _ in sentences]
absolute = sorted(abs(e) for e in errors)
within = sum(e <= 0.2 for e in absolute)
print(f"cue start against sentence start over {len(errors)} sentences: median {statistics.median(absolute):.2f} s, "
      f"90th percentile {absolute[int(0.9 * len(absolute))]:.2f} s, largest {absolute[-1]:.2f} s, "
      f"{within} within 0.2 s")
# The cues are the engine's word times; these bounds catch a piece placed at
# the wrong offset (an error of 18 s or more), not the engine's timing.
check(statistics.median(absolute) < 0.6, "median cue start error")
check(absolute[-1] < 5.0, "largest cue start error")

print(f"{len(cues)} cues, {len(words)} words; outputs in {work}")
sys.exit(1 if failures else 0)
