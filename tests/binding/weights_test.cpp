// Weight archive resolution: override variable, cache, offline mode, tag check.
#include "binding/weights.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "binding/files.hpp"
#include "binding/lirra_pin.hpp"
#include "binding/sha256.hpp"
#include "tests/binding/hub_fixture.hpp"
#include "tests/binding/test_archives.hpp"

namespace lirra {
namespace {

using hub_fixture::HubTest;
using hub_fixture::TestWeights;

// Runs the whole resolution against the local hub. The hub's hit count tells whether a result came
// from the network or from a local file.
class Resolve : public HubTest {
 protected:
  std::expected<Weights, Error> fetch(const std::string& scenario = "ok") {
    weights.emplace(scenario, archive);
    // The wait function does nothing, so a retried download would not slow the tests down.
    return Weights::fetch(weights->descriptor(), [](auto) {});
  }

  // Overwrites a file of the same name, which lets the override cases reuse one path.
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = scratch.path() / name;
    EXPECT_TRUE(hub_fixture::write_file(path, bytes));
    return path;
  }

  std::optional<TestWeights> weights;
};

struct OverrideCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // The tag the error must report, taken from the first four bytes of the file.
  std::uint32_t tag;
};

// The tag is read in little-endian order: "hell" is 68 65 6C 6C in hex, giving 0x6C6C6568. A file
// shorter than four bytes reports 0, even when its bytes begin like a valid tag.
TEST_F(Resolve, OverrideFileIsOnlyTagChecked) {
  const std::vector<OverrideCase> cases = {
      {"3 bytes", {0x84, 0x2A, 0xE1}, 0x00000000},
      {"empty", {}, 0x00000000},
      {"format v1", test_archives::archive({}, 0, 0x05E12A83), 0x05E12A83},
      {"text", {'h', 'e', 'l', 'l', 'o'}, 0x6C6C6568},
  };
  for (const auto& c : cases) {
    env.set(std::string(TestWeights::kEnvVar), write("override", c.bytes).string());
    const auto fetched = fetch();
    ASSERT_FALSE(fetched) << c.name;
    ASSERT_TRUE(fetched.error().is<errors::UnsupportedWeights>()) << c.name;
    EXPECT_EQ(fetched.error().as<errors::UnsupportedWeights>().tag, c.tag) << c.name;
  }

  // Any archive with the tag passes, whatever its digest or kind.
  const auto brannic = test_archives::brannic();
  // These bytes match neither the descriptor's digest nor the speech kind, and offline mode is on,
  // yet the override is accepted because its tag is right.
  env.set(std::string(TestWeights::kEnvVar), write("override", brannic).string());
  env.set("HF_HUB_OFFLINE", "1");
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_TRUE(std::ranges::equal(fetched->bytes(), brannic));
  EXPECT_EQ(hub->hits("ok"), 0);
}

// An override that cannot be read ends the resolution with the system's error code and does not
// fall back to the cache or the hub. A variable that is set but empty still counts as a path.
TEST_F(Resolve, UnreadableOverrideIsAFilesystemError) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", ENOENT},
      {(scratch.path() / "absent.qent").string(), ENOENT},
      {scratch.path().string(), EISDIR},
  };
  for (const auto& [path, code] : cases) {
    env.set(std::string(TestWeights::kEnvVar), path);
    const auto fetched = fetch();
    ASSERT_FALSE(fetched) << path;
    ASSERT_TRUE(fetched.error().is<errors::Filesystem>()) << path;
    EXPECT_EQ(fetched.error().as<errors::Filesystem>().error.value(), code) << path;
  }
  EXPECT_EQ(hub->hits("ok"), 0);
}

TEST_F(Resolve, ValidCacheIsUsedWithoutTheNetwork) {
  // Writing the file does not create its parent folders, so they have to exist first.
  std::filesystem::create_directories(cached_file().parent_path());
  ASSERT_TRUE(hub_fixture::write_file(cached_file(), archive));
  // "0" leaves offline mode off, so the cache is shown to win in both modes.
  for (const char* offline : {"0", "1"}) {
    env.set("HF_HUB_OFFLINE", offline);
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_TRUE(std::ranges::equal(fetched->bytes(), archive));
  }
  EXPECT_EQ(hub->hits("ok"), 0);
}

TEST_F(Resolve, CachedFileWithAnotherDigestIsReplaced) {
  std::filesystem::create_directories(cached_file().parent_path());
  // The first 100 bytes stand for an interrupted copy. The digest no longer matches, so the hub is
  // asked once and the file is overwritten.
  const std::vector<std::uint8_t> truncated(archive.begin(), archive.begin() + 100);
  ASSERT_TRUE(hub_fixture::write_file(cached_file(), truncated));
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(hub->hits("ok"), 1);
  EXPECT_TRUE(std::ranges::equal(*files::read_all(cached_file()), archive));
}

// "false" switches offline mode on, as any text but zero or blanks does. The error still gives the
// full URL that would have been fetched, and its message holds the exact cache path.
TEST_F(Resolve, OfflineWithoutCacheNamesEveryWayOut) {
  env.set("HF_HUB_OFFLINE", "false");
  const auto fetched = fetch();
  ASSERT_FALSE(fetched);
  const auto& download = fetched.error().as<errors::Download>();
  EXPECT_EQ(download.url, hub->endpoint() + "/ok/lirra/resolve/" +
                              std::string(TestWeights::kRevision) + "/lirra.qent");
  EXPECT_EQ(download.message,
            "offline mode is on (HF_HUB_OFFLINE is set), and lirra.qent is not in the cache at " +
                cached_file().string() +
                "; set ORRIN_TEST_WEIGHTS to a local copy of the archive, copy it to that cache "
                "path, or unset HF_HUB_OFFLINE");
  EXPECT_EQ(hub->hits("ok"), 0);
}

// The hub serves an archive with the older tag and fetch builds the expected digest from the same
// bytes, so the checksum passes and only the tag check can fail.
TEST_F(Resolve, DownloadedArchiveStillNeedsTheTag) {
  archive = test_archives::archive({}, 0, 0x05E12A83);
  hub.reset();
  // The server gets its archive on construction, so new content needs a new hub. Its port and
  // certificate authority belong to that instance, hence both variables are set again.
  hub.emplace(scratch.path() / "hub2", archive);
  env.set("HF_ENDPOINT", hub->endpoint());
  env.set("SSL_CERT_FILE", hub->ca_file().string());
  const auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().as<errors::UnsupportedWeights>().tag, 0x05E12A83u);
}

// Surrounding blanks are trimmed and the rest is compared as text, not as a number, so "00" is on
// while " 0\t" is off. A value that is not valid UTF-8 counts as off.
TEST(OfflineMode, OnForAnyNonBlankValueButZero) {
  hub_fixture::ScopedEnv env;
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},   {"   ", false}, {"0", false},   {" 0\t", false},
      {"\xff", false},       {"1", true},   {"true", true}, {"false", true}, {"off", true},
      {"00", true},          {"yes", true},
  };
  for (const auto& [value, on] : cases) {
    if (value) env.set("HF_HUB_OFFLINE", *value);
    else env.unset("HF_HUB_OFFLINE");
    EXPECT_EQ(offline_mode(), on) << value.value_or("(unset)");
  }
}

TEST(CachePath, RootFromLocalAppDataElseTheTemporaryFolder) {
  hub_fixture::ScopedEnv env;
  // The cache folder is named after the first 12 characters of the revision, so archives of
  // different pins do not share a path.
  const std::string cache_folder(kLirraWeights.revision.substr(0, 12));
  const std::filesystem::path tail = std::filesystem::path("quenta-rs") / "lirra" / cache_folder / "lirra.qent";

  env.set("LOCALAPPDATA", "/data/local");
  EXPECT_EQ(cache_path(kLirraWeights), "/data/local" / tail);

  env.set("LOCALAPPDATA", "");  // set but empty: relative to the current folder
  EXPECT_EQ(cache_path(kLirraWeights), tail);

  hub_fixture::TempDir temp;
  // Only an unset variable leads to the temporary folder, which TMPDIR names on POSIX systems. An
  // empty one, as above, does not.
  env.unset("LOCALAPPDATA");
  env.set("TMPDIR", temp.path().string());
  EXPECT_EQ(cache_path(kLirraWeights), temp.path() / tail);
}

TEST(LirraPin, DescriptorIsWellFormed) {
  const auto lower_hex = [](std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  EXPECT_EQ(kLirraWeights.repo, "Quenta-Labs/lirra");
  EXPECT_EQ(kLirraWeights.file, "lirra.qent");
  EXPECT_EQ(kLirraWeights.env_var, "QUENTA_LIRRA_WEIGHTS");
  EXPECT_EQ(kLirraWeights.cache_name, "lirra");
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(kLirraWeights.sha256.size(), 64u);
  EXPECT_TRUE(lower_hex(kLirraWeights.sha256));
  // The revision repeats the first 40 digits of the digest, so the two must be changed together.
  EXPECT_EQ(kLirraWeights.revision, kLirraWeights.sha256.substr(0, 40));
}

TEST(LirraPin, ShippedArchiveMatchesThePin) {
  const std::filesystem::path shipped = SHIPPED_ARCHIVE;
  // Skips instead of failing, so the suite can run in a source tree that has no archive yet.
  if (!std::filesystem::exists(shipped)) GTEST_SKIP() << "no archive shipped yet at " << shipped;
  const auto bytes = files::read_all(shipped);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(sha256_hex(*bytes), kLirraWeights.sha256)
      << "models/lirra.qent changed: set sha256 and revision in binding/lirra_pin.hpp";
}

}  // namespace
}  // namespace lirra
