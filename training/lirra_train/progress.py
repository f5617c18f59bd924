"""A small progress bar on standard error with rate and time left.

    with Progress(total=len(items), desc="speak", unit="clip") as bar:
        for item in items:
            ...
            bar.update(1, seconds=3.2)   # optional named counters are shown too
"""

import sys
import time


def _clock(seconds: float) -> str:
    seconds = max(0, int(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m:02d}:{s:02d}"


class Progress:
    def __init__(self, total=None, desc="", unit="it", stream=None, interval=0.5):
        self.total = total
        self.desc = desc
        self.unit = unit
        self.stream = stream or sys.stderr
        self.interval = interval
        self.count = 0
        self.extra = {}
        self.start = time.monotonic()
        self._shown = 0.0
        self._tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        # Without a terminal, print a plain line now and then instead of redrawing.
        self._line_every = interval if self._tty else max(interval, 30.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def update(self, n=1, **counters):
        self.count += n
        for name, value in counters.items():
            self.extra[name] = self.extra.get(name, 0) + value
        now = time.monotonic()
        if now - self._shown >= self._line_every:
            self._shown = now
            self._show(now, final=False)

    def line(self, now=None) -> str:
        now = time.monotonic() if now is None else now
        elapsed = max(now - self.start, 1e-9)
        rate = self.count / elapsed
        parts = [self.desc] if self.desc else []
        if self.total:
            pct = 100.0 * self.count / self.total
            left = (self.total - self.count) / rate if rate > 0 else float("inf")
            eta = _clock(left) if left != float("inf") else "--:--"
            parts.append(f"{pct:5.1f}% {self.count}/{self.total} {self.unit}")
            parts.append(f"{rate:.2f} {self.unit}/s")
            parts.append(f"elapsed {_clock(elapsed)} left {eta}")
        else:
            parts.append(f"{self.count} {self.unit}")
            parts.append(f"{rate:.2f} {self.unit}/s")
            parts.append(f"elapsed {_clock(elapsed)}")
        for name, value in self.extra.items():
            shown = f"{value:.1f}" if isinstance(value, float) else str(value)
            parts.append(f"{name} {shown} ({value / elapsed:.2f}/s)")
        return " | ".join(parts)

    def _show(self, now, final):
        text = self.line(now)
        if self._tty:
            self.stream.write("\r" + text + ("\n" if final else "\x1b[K"))
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def close(self):
        self._show(time.monotonic(), final=True)
