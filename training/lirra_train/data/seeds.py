"""Seeds made from names. Python's hash() of a string changes from one process to the
next (PYTHONHASHSEED), so a seed taken from it would make different clips on every run."""
import zlib


def stable_seed(*parts) -> list:
    """An entropy list for np.random.default_rng that is the same in every process."""
    return [zlib.crc32(repr(p).encode("utf-8")) for p in parts]
