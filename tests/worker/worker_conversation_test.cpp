// The worker's side of the conversation, driven over real pipes: start-up
// replies, the handshake, and what reaches the frame stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ipc/messages.hpp"
#include "tests/worker/worker_process.hpp"

namespace orrin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRestart = "Restart Orrin to finish updating";

// The product must never reach for the network in a test: point it at an
// archive that does not exist.
WorkerOptions product_options(std::optional<std::string> version) {
  WorkerOptions options;
  options.environment = {{"ORRIN_IPC_VERSION", version},
                         {"QUENTA_LIRRA_WEIGHTS", "/nonexistent/orrin-test/lirra.qent"},
                         {"HF_HUB_OFFLINE", "1"}};
  return options;
}

TEST(WorkerHandshake, StaleVersionSendsOneUnavailableAndExitsWithThree) {
  WorkerProcess worker(WorkerBinary::Product, product_options("0.0.0-not-this-release"));
  EXPECT_EQ(worker.replies_until_end(),
            std::vector<ipc::Reply>{ipc::Unavailable{kRestart}});
  EXPECT_EQ(worker.wait().code, 3);
  EXPECT_THAT(worker.stderr_text(),
              HasSubstr("lirra worker: worker spawned by Orrin 0.0.0-not-this-release, but this "
                        "binary is 0.0.9 \u2014 the app was updated under a running GUI; exiting"));
}

struct AcceptedVersion {
  const char* name;
  std::optional<std::string> value;
  friend void PrintTo(const AcceptedVersion& version, std::ostream* out) { *out << version.name; }
};

class WorkerHandshakeAccepts : public ::testing::TestWithParam<AcceptedVersion> {};

// Past the handshake the product tries to load its model, which fails here:
// the reply is the load failure, never the restart cue, and the exit code 0.
TEST_P(WorkerHandshakeAccepts, AndGoesOnToLoadTheModel) {
  WorkerProcess worker(WorkerBinary::Product, product_options(GetParam().value));
  const auto replies = worker.replies_until_end();
  ASSERT_EQ(replies.size(), 1u);
  const auto* unavailable = std::get_if<ipc::Unavailable>(&replies[0]);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_NE(unavailable->reason, kRestart);
  EXPECT_EQ(worker.wait().code, 0);
  const std::string log = worker.stderr_text();
  EXPECT_THAT(log, Not(HasSubstr("spawned by Orrin")));
  EXPECT_THAT(log, HasSubstr("lirra worker: model failed to load: " + unavailable->reason));
}

INSTANTIATE_TEST_SUITE_P(Versions, WorkerHandshakeAccepts,
                         ::testing::Values(AcceptedVersion{"Unset", std::nullopt},
                                           AcceptedVersion{"Empty", ""},
                                           AcceptedVersion{"Equal", "0.0.9"},
                                           AcceptedVersion{"NotUtf8", "0.\xff"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerStartUp, LogsTheStartUpLinesInOrder) {
  WorkerProcess worker(WorkerBinary::Scripted, {.environment = {{"SPDLOG_LEVEL", "debug"}}});
  EXPECT_EQ(worker.next_reply(), ipc::Reply{ipc::Ready{}});
  worker.close_input();
  EXPECT_EQ(worker.next_reply(), std::nullopt);
  EXPECT_EQ(worker.wait().code, 0);
  const std::string log = worker.stderr_text();
  const auto frames = log.find("lirra worker: frames on handle 0x");
  const auto guard = log.find("lirra worker: keyword guard on (p < 0.6)");
  const auto pool = log.find("lirra worker: engine pool sized by the engine (interposed: false)");
  const auto loaded = log.find("lirra worker: model loaded");
  const auto exiting = log.find("lirra worker exiting");
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(frames, guard);
  EXPECT_LT(guard, pool);
  EXPECT_LT(pool, loaded);
  EXPECT_LT(loaded, exiting);
}

TEST(WorkerStartUp, FailedLoadSendsItsTextAsUnavailable) {
  WorkerProcess worker(WorkerBinary::Scripted,
                       {.environment = {{"ORRIN_TEST_LOAD", "fail:no archive\nHelp: fetch it"}}});
  EXPECT_EQ(worker.replies_until_end(),
            std::vector<ipc::Reply>{ipc::Unavailable{"no archive\nHelp: fetch it"}});
  EXPECT_EQ(worker.wait().code, 0);
  EXPECT_THAT(worker.stderr_text(),
              HasSubstr("lirra worker: model failed to load: no archive\nHelp: fetch it"));
}

// Text printed to standard output during the load and during a request goes
// to standard error (or nowhere when there is none), never between frames.
class WorkerIsolation : public ::testing::TestWithParam<bool> {};

TEST_P(WorkerIsolation, PrintsNeverReachTheFrameStream) {
  const bool stderr_closed = GetParam();
  WorkerProcess worker(WorkerBinary::Scripted, {.environment = {{"ORRIN_TEST_LOAD", "print:LOADING-NOISE"}},
                                                .close_stderr = stderr_closed});
  EXPECT_EQ(worker.next_reply(), ipc::Reply{ipc::Ready{}});
  worker.send(transcribe(1, 0, {"print:REQUEST-NOISE"}));
  const auto done = worker.next_reply();
  ASSERT_TRUE(done && std::holds_alternative<ipc::Done>(*done));
  EXPECT_EQ(std::get<ipc::Done>(*done).id, 1u);
  worker.close_input();
  EXPECT_TRUE(worker.remaining_output().empty());
  EXPECT_EQ(worker.wait().code, 0);
  if (!stderr_closed) {
    const std::string log = worker.stderr_text();
    // Once each through stdio, iostream and the raw descriptor.
    for (const std::string noise : {"LOADING-NOISE", "REQUEST-NOISE"}) {
      std::size_t count = 0;
      for (auto at = log.find(noise); at != std::string::npos; at = log.find(noise, at + 1)) ++count;
      EXPECT_EQ(count, 3u) << noise << " in:\n" << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stderr, WorkerIsolation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Closed" : "ToFile"; });

TEST(WorkerIsolation, ProductWithoutStderrStillSendsOnlyFrames) {
  auto options = product_options(std::nullopt);
  options.close_stderr = true;
  WorkerProcess worker(WorkerBinary::Product, options);
  const auto replies = worker.replies_until_end();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ipc::Unavailable>(replies[0]));
  EXPECT_EQ(worker.wait().code, 0);
}

TEST(WorkerReplies, ParentThatStopsReadingEndsTheWorkerSilently) {
  WorkerProcess worker(WorkerBinary::Scripted);
  EXPECT_EQ(worker.next_reply(), ipc::Reply{ipc::Ready{}});
  worker.close_output();
  worker.send(transcribe(1, 0));
  // Standard input stays open: only the failed reply write can end the worker,
  // and a closed pipe must be an error, not a SIGPIPE death.
  EXPECT_EQ(worker.wait(), (platform::ExitStatus{0, std::nullopt}));
  EXPECT_THAT(worker.stderr_text(), Not(HasSubstr("lirra worker exiting")));
}

}  // namespace
}  // namespace orrin::test
