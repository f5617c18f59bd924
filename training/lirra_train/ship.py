"""Ship an exported archive as the product's model: copy it to models/lirra.qent and
pin it in binding/lirra_pin.hpp (its SHA-256, and the revision made of the digest's
first 40 hex digits).

    python3 -m lirra_train.ship --archive /work/lirra-work/runs/second/lirra.qent
"""
import argparse
import hashlib
import re
import shutil
from pathlib import Path

from .model.archive import check_speech, read_archive

REPOSITORY = Path(__file__).resolve().parents[2]


def pin(header_text: str, digest: str) -> str:
    """The pin header with both values set from the archive's digest."""
    out, revisions = re.subn(r'(\.revision = ")[0-9a-f]{40}(")', rf"\g<1>{digest[:40]}\g<2>", header_text)
    out, digests = re.subn(r'(\.sha256 = ")[0-9a-f]{64}(")', rf"\g<1>{digest}\g<2>", out)
    if revisions != 1 or digests != 1:
        raise ValueError("the pin header has no single revision and sha256 to set")
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description="Copy an archive to models/lirra.qent and pin its digest in the binding.")
    p.add_argument("--archive", required=True, help="the .qent archive to ship")
    p.add_argument("--repository", default=str(REPOSITORY), help="repository root (default: this checkout)")
    args = p.parse_args(argv)
    data = Path(args.archive).read_bytes()
    check_speech(read_archive(data))
    digest = hashlib.sha256(data).hexdigest()
    root = Path(args.repository)
    header = root / "binding" / "lirra_pin.hpp"
    text = pin(header.read_text(encoding="utf-8"), digest)
    text = re.sub(r"//\n// PLACEHOLDER:.*?(?=inline constexpr)", "", text, flags=re.S)
    target = root / "models" / "lirra.qent"
    target.parent.mkdir(exist_ok=True)
    shutil.copyfile(args.archive, target)
    header.write_text(text, encoding="utf-8")
    print(f"{target}: {len(data)} bytes, sha256 {digest}; pinned in {header}")


if __name__ == "__main__":
    main()
