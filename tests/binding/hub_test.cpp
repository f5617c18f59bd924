// Downloads from a local HTTPS hub: statuses, retries and their delays, the
// checksum rule, client limits, and the cache write.
#include "binding/hub.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>

#include "binding/files.hpp"
#include "binding/sha256.hpp"
#include "binding/weights.hpp"
#include "tests/binding/hub_fixture.hpp"

// POSIX leaves this declaration to the program. It is handed to the spawned processes so that they
// inherit the variables the fixture has set.
extern char** environ;

namespace lirra {
namespace {

using hub_fixture::HubTest;
using hub_fixture::TestWeights;
using std::chrono::milliseconds;

// Both bounds are inclusive. Backoff has jitter and needs a real range, while a delay dictated by
// the server has equal bounds.
struct DelayRange {
  long min_ms, max_ms;
};

// One row of the outcome table. delays holds one range for each expected wait between attempts,
// whereas hits counts requests, so redirects raise hits without adding a delay.
struct DownloadCase {
  const char* scenario;
  std::map<std::string, std::string> env;
  bool succeeds;
  std::string message;  // Download's message: exact, or a part of it when `partial`
  bool partial;
  int hits;
  std::vector<DelayRange> delays;
  friend void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.scenario; }
};

const std::string kRevision(TestWeights::kRevision);
const std::string kGaveUp1 = "gave up after 1 attempts; the last failed with: ";

// Rows without their own settings run with the default of four attempts, so a single hit there
// shows that the outcome is final: 404, 403, 418 and an oversized body are not retried. A 503 and
// a first wrong digest are. With "+2" there are three attempts and two waits, 750 to 1250 ms and
// then 1500 to 2500 ms. Ten redirects make 11 hits within one attempt: ten hops and the final
// answer.
std::vector<DownloadCase> download_cases() {
  const std::map<std::string, std::string> once = {{"QUENTA_DOWNLOAD_RETRIES", "0"}};
  return {
      {"ok", {}, true, "", false, 1, {}},
      {"missing", {}, false,
       "HTTP 404: the pinned revision " + kRevision +
           " or the file lirra.qent is missing from the repository missing/lirra, so the pin "
           "is wrong",
       false, 1, {}},
      {"forbidden", {}, false, "HTTP 403", false, 1, {}},
      {"teapot", {}, false, "HTTP 418", false, 1, {}},
      {"unavailable", once, false, kGaveUp1 + "HTTP 503", false, 1, {}},
      {"unavailable", {{"QUENTA_DOWNLOAD_RETRIES", "+2"}}, false,
       "gave up after 3 attempts; the last failed with: HTTP 503", false, 3,
       {{750, 1250}, {1500, 2500}}},
      {"retry0", {}, true, "", false, 2, {{0, 0}}},
      {"retry120", {}, true, "", false, 2, {{60000, 60000}}},
      {"retrydate", {}, true, "", false, 2, {{750, 1250}}},
      {"badonce", {}, true, "", false, 2, {{750, 1250}}},
      {"huge", {}, false, "the response body is larger than the 268435456-byte limit", false, 1,
       {}},
      {"redirects10", {}, true, "", false, 11, {}},
      {"redirects11", once, false, kGaveUp1 + "Number of redirects hit maximum amount", true, 11,
       {}},
      {"tohttp", once, false, kGaveUp1, true, 1, {}},
      {"stall", {{"QUENTA_DOWNLOAD_RETRIES", "0"}, {"QUENTA_DOWNLOAD_TIMEOUT", " +1 "}}, false,
       kGaveUp1 + "the response body took longer than 1 s", false, 1, {}},
  };
}

class Fetching : public HubTest {
 protected:
  // Resolves the test archive for the scenario, recording instead of sleeping.
  std::expected<Weights, Error> fetch(const std::string& scenario) {
    // Kept in the fixture rather than in a local, because the tests read repo from it after the
    // fetch to build the expected URL.
    weights.emplace(scenario, archive);
    // The download calls this function whenever it would wait, so a 60 s delay costs no time and
    // can still be checked afterwards.
    return Weights::fetch(weights->descriptor(), [&](milliseconds d) { delays.push_back(d); });
  }

  std::optional<TestWeights> weights;
  // In call order. It is not cleared between fetches, so a test that checks it fetches once;
  // GoogleTest builds a new fixture for each test.
  std::vector<milliseconds> delays;
};

class Download : public Fetching, public testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, Outcome) {
  const auto& c = GetParam();
  // Must come before the fetch. The fixture has already unset the other download variables, so the
  // row alone decides the limits.
  for (const auto& [name, value] : c.env) env.set(name, value);
  const auto fetched = fetch(c.scenario);

  if (c.succeeds) {
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_TRUE(std::ranges::equal(fetched->bytes(), archive));
    // Comparing the whole listing also proves that no partial file was left beside the archive.
    EXPECT_EQ(cache_folder_entries(), std::vector<std::filesystem::path>{"lirra.qent"});
    EXPECT_TRUE(std::ranges::equal(*files::read_all(cached_file()), archive));
  } else {
    ASSERT_FALSE(fetched);
    ASSERT_TRUE(fetched.error().is<errors::Download>()) << fetched.error().display();
    const auto& download = fetched.error().as<errors::Download>();
    EXPECT_EQ(download.url, hub->endpoint() + "/" + weights->repo + "/resolve/" + kRevision +
                                "/lirra.qent");
    if (c.partial) EXPECT_NE(download.message.find(c.message), std::string::npos) << download.message;
    else EXPECT_EQ(download.message, c.message);
    // A failed download must leave nothing behind that a later run could take for a cached
    // archive.
    EXPECT_TRUE(cache_folder_entries().empty());
  }
  EXPECT_EQ(hub->hits(c.scenario), c.hits);
  // Stops the test on a mismatch, since the loop below indexes both lists by the same position.
  ASSERT_EQ(delays.size(), c.delays.size());
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i].count(), c.delays[i].min_ms) << i;
    EXPECT_LE(delays[i].count(), c.delays[i].max_ms) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Download, testing::ValuesIn(download_cases()), [](const auto& info) {
      // Test names must be unique, and "unavailable" occurs twice. Rows with settings therefore
      // get their index, as in unavailable_tuned4 and unavailable_tuned5.
      return std::string(info.param.scenario) +
             (info.param.env.empty() ? "" : "_tuned" + std::to_string(info.index));
    });

using DownloadRules = Fetching;

// The default leaves four attempts, yet the second wrong digest ends the download after two hits.
// The error carries both digests, so got must be that of the corrupted bytes.
TEST_F(DownloadRules, DigestWrongTwiceIsChecksumMismatchWithAttemptsLeft) {
  const auto bad = corrupted_archive();
  const auto fetched = fetch("badalways");
  ASSERT_FALSE(fetched);
  ASSERT_TRUE(fetched.error().is<errors::ChecksumMismatch>()) << fetched.error().display();
  EXPECT_EQ(fetched.error().as<errors::ChecksumMismatch>().expected, sha256_hex(archive));
  EXPECT_EQ(fetched.error().as<errors::ChecksumMismatch>().got, sha256_hex(bad));
  EXPECT_EQ(hub->hits("badalways"), 2);
}

// With one attempt there is no second mismatch to confirm the first, so the result is the general
// Download error, with the mismatch text embedded in it.
TEST_F(DownloadRules, SingleMismatchRetriedShowsItsFullTextInTheLastMessage) {
  env.set("QUENTA_DOWNLOAD_RETRIES", "0");
  const auto bad = corrupted_archive();
  const auto fetched = fetch("badalways");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().as<errors::Download>().message,
            kGaveUp1 + Error(errors::ChecksumMismatch{sha256_hex(archive), sha256_hex(bad)})
                           .display());
}

TEST_F(DownloadRules, PlainHttpEndpointIsRefusedWithoutRetrying) {
  // Keeps the hub's own port and changes only the scheme, so the refusal cannot be mistaken for a
  // server that is not there.
  const std::string endpoint = "http://127.0.0.1:" + hub->endpoint().substr(hub->endpoint().rfind(':') + 1);
  env.set("HF_ENDPOINT", endpoint);
  const auto fetched = fetch("ok");
  ASSERT_FALSE(fetched);
  const auto& download = fetched.error().as<errors::Download>();
  EXPECT_EQ(download.message, "refused to fetch " + download.url + ": only https URLs are allowed");
  EXPECT_TRUE(download.url.starts_with(endpoint + "/ok/lirra/resolve/"));
  EXPECT_EQ(hub->hits("ok"), 0);
  EXPECT_TRUE(delays.empty());
}

// A failed TLS handshake counts as retryable, hence two attempts for one retry. No hits means that
// no request was sent over the connection.
TEST_F(DownloadRules, UntrustedCertificateIsNeverAccepted) {
  env.unset("SSL_CERT_FILE");  // only the system's authorities remain
  env.set("QUENTA_DOWNLOAD_RETRIES", "1");
  const auto fetched = fetch("ok");
  ASSERT_FALSE(fetched);
  const auto& message = fetched.error().as<errors::Download>().message;
  EXPECT_TRUE(message.starts_with("gave up after 2 attempts; the last failed with: ")) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_EQ(hub->hits("ok"), 0);
}

// Creating folders below a regular file fails, so the archive cannot be stored. The caller still
// gets the downloaded bytes, and the blocking file keeps its size.
TEST_F(DownloadRules, CacheFolderThatCannotBeMadeDoesNotFailTheDownload) {
  const auto blocker = scratch.path() / "blocker";
  ASSERT_TRUE(hub_fixture::write_file(blocker, archive));  // a file where a folder should go
  env.set("LOCALAPPDATA", blocker.string());
  const auto fetched = fetch("ok");
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_TRUE(std::ranges::equal(fetched->bytes(), archive));
  EXPECT_EQ(std::filesystem::file_size(blocker), archive.size());
}

TEST_F(DownloadRules, FailedRenameLeavesNoPartialFile) {
  // A non-empty folder sits where the archive should go, so the rename fails.
  std::filesystem::create_directories(cached_file() / "occupied");
  const auto fetched = fetch("ok");
  ASSERT_TRUE(fetched) << fetched.error().display();
  // The one entry is the blocking folder itself, so the partial file was removed after the rename
  // failed.
  EXPECT_EQ(cache_folder_entries(), std::vector<std::filesystem::path>{"lirra.qent"});
  EXPECT_TRUE(std::filesystem::is_directory(cached_file()));
}

// Both processes are started before either is waited for, so their downloads overlap and both
// write to the same cache folder.
TEST_F(DownloadRules, TwoProcessesDownloadingAtOnceLeaveOneCompleteFile) {
  const TestWeights slow("slow", archive);
  const std::string revision(TestWeights::kRevision);
  // The probe takes repo, revision and digest in this order. The pointers refer to slow and
  // revision, which must outlive the spawn calls.
  const char* argv[] = {FETCH_PROBE, slow.repo.c_str(), revision.c_str(), slow.sha256.c_str(),
                        nullptr};
  pid_t pids[2];
  for (auto& pid : pids)
    ASSERT_EQ(posix_spawn(&pid, FETCH_PROBE, nullptr, nullptr, const_cast<char* const*>(argv),
                          environ),
              0);
  for (const pid_t pid : pids) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Two hits show that each process downloaded for itself instead of one reading the file the
  // other had stored.
  EXPECT_EQ(hub->hits("slow"), 2);
  EXPECT_EQ(cache_folder_entries(), std::vector<std::filesystem::path>{"lirra.qent"});
  EXPECT_TRUE(std::ranges::equal(*files::read_all(cached_file()), archive));
}

}  // namespace
}  // namespace lirra
