import hashlib
import unittest

from lirra_train.ship import REPOSITORY, pin


class ShipTest(unittest.TestCase):
    def test_pin_sets_digest_and_revision_from_one_hash(self):
        header = (REPOSITORY / "binding" / "lirra_pin.hpp").read_text(encoding="utf-8")
        digest = hashlib.sha256(b"archive").hexdigest()
        out = pin(header, digest)
        self.assertIn(f'.sha256 = "{digest}"', out)
        self.assertIn(f'.revision = "{digest[:40]}"', out)
        self.assertEqual(pin(out, digest), out)

    def test_pin_refuses_a_header_without_the_fields(self):
        with self.assertRaises(ValueError):
            pin("namespace lirra {}", "0" * 64)


if __name__ == "__main__":
    unittest.main()
