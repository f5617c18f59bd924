"""Training toolkit for the Lirra speech model: data, tokenizer, network, archive."""

import os
from pathlib import Path

LANGUAGES = ("en", "de", "fr", "es", "it", "nl", "pl")
SAMPLE_RATE = 16000


def work_dir(path=None) -> Path:
    """The folder for large outputs kept outside git ($LIRRA_WORK, default /work/lirra-work)."""
    return Path(path or os.environ.get("LIRRA_WORK", "/work/lirra-work"))
