// The request loop of the real worker process, with the scripted transcriber.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/ipc/codec.hpp"
#include "tests/support/bytes.hpp"
#include "tests/worker/worker_process.hpp"

namespace orrin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const ipc::Reply kCancelled1 = ipc::Failed{1, "cancelled"};

ipc::Reply cancelled(std::uint64_t id) { return ipc::Failed{id, "cancelled"}; }

// Also false for a reply of another kind, so a refusal with the right id does not pass.
bool is_done(const ipc::Reply& reply, std::uint64_t id) {
  const auto* done = std::get_if<ipc::Done>(&reply);
  return done && done->id == id;
}

// The frames of several requests as one write, so that they arrive together.
std::vector<std::uint8_t> frames_of(const std::vector<ipc::Request>& requests) {
  std::vector<std::uint8_t> bytes;
  for (const auto& request : requests) {
    const auto payload = ipc::encode(request);
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Each payload follows its length in four bytes, lowest first: 260 bytes are announced as 04
    // 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(std::uint8_t(size >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  return bytes;
}

// A file the scripted transcriber creates when a request starts running.
class StartMarker {
 public:
  // The process id separates test processes running side by side, the counter separates markers
  // within one. A file left by another marker would end the wait too early.
  StartMarker()
      : path_((std::filesystem::temp_directory_path() /
               fmt::format("orrin-worker-started-{}-{}", ::getpid(), counter_++))
                  .string()) {}
  // Removing a file that was never created is no error, so this also works when the request did
  // not start.
  ~StartMarker() { std::filesystem::remove(path_); }
  std::string keyword() const { return "touch:" + path_; }
  void wait() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path_)) {
      // A failed assertion leaves only this function; the test that called it goes on.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Gives each test a fresh worker process and takes its Ready first, so the next reply a test reads
// is the answer to its own request.
class WorkerLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(worker_.next_reply(), ipc::Reply{ipc::Ready{}}); }

  // Closes the input, expects no further reply and a clean exit.
  void finish() {
    // The input must close before the replies are read to their end: an idle worker would
    // otherwise keep waiting for requests, and the test for it.
    worker_.close_input();
    EXPECT_EQ(worker_.replies_until_end(), std::vector<ipc::Reply>{});
    EXPECT_EQ(worker_.wait(), (platform::ExitStatus{0, std::nullopt}));
    EXPECT_THAT(worker_.stderr_text(), HasSubstr("lirra worker exiting"));
  }

  WorkerProcess worker_{WorkerBinary::Scripted};
};

TEST_F(WorkerLoop, CancelWhileBusyRefusesTheQueuedRequestsOfThatSession) {
  StartMarker started;
  // Request 1 sleeps to keep the worker busy while the rest arrives. Waiting for its marker makes
  // sure it is running, not merely queued, when the cancel is sent.
  worker_.send(transcribe(1, 0, {started.keyword(), "sleep:300"}));
  started.wait();
  worker_.send_bytes(frames_of({transcribe(10, 1), transcribe(11, 1), ipc::Cancel{1}}));
  std::vector<ipc::Reply> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(*worker_.next_reply());
  // Session 0 was not cancelled, so request 1 is served. The two refusals follow it in the order
  // they were queued, although their cancel was sent behind them.
  EXPECT_TRUE(is_done(replies[0], 1));
  EXPECT_EQ(replies[1], cancelled(10));
  EXPECT_EQ(replies[2], cancelled(11));
  finish();
}

TEST_F(WorkerLoop, CancelBeforeAnyRequestHoldsUntil64OtherSessionsAreCancelled) {
  // A cancel may name a session the worker has not seen; it is remembered and refuses the request
  // that follows.
  worker_.send_bytes(frames_of({ipc::Cancel{9}, transcribe(1, 9)}));
  EXPECT_EQ(worker_.next_reply(), kCancelled1);

  // 63 more sessions: session 9 is still among the 64 most recent.
  std::vector<ipc::Request> burst;
  // Sessions 100 to 162 are 63, which with 9 make the 64 that are held.
  for (std::uint64_t s = 100; s < 163; ++s) burst.push_back(ipc::Cancel{s});
  burst.push_back(ipc::Cancel{9});  // already held: does not move to the back
  burst.push_back(transcribe(2, 9));
  worker_.send_bytes(frames_of(burst));
  EXPECT_EQ(worker_.next_reply(), cancelled(2));

  // Session 163 is the 65th and pushes out 9, so a request of session 9 is served again.
  worker_.send_bytes(frames_of({ipc::Cancel{163}, transcribe(3, 9)}));
  const auto third = worker_.next_reply();
  ASSERT_TRUE(third);
  EXPECT_TRUE(is_done(*third, 3));
  finish();
}

TEST_F(WorkerLoop, CancelDuringARunningRequestLetsItFinish) {
  StartMarker started;
  worker_.send(transcribe(1, 1, {started.keyword(), "sleep:200"}));
  started.wait();
  // The cancel reaches session 1 while its first request runs. That one still completes, the one
  // behind it is refused, and session 2 is untouched.
  worker_.send_bytes(frames_of({ipc::Cancel{1}, transcribe(2, 1), transcribe(3, 2)}));
  const auto first = worker_.next_reply();
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_done(*first, 1));
  EXPECT_EQ(worker_.next_reply(), cancelled(2));
  const auto third = worker_.next_reply();
  ASSERT_TRUE(third);
  EXPECT_TRUE(is_done(*third, 3));
  finish();
}

TEST_F(WorkerLoop, ShutdownIsTakenInQueueOrder) {
  // The input stays open, so it is Shutdown that ends the worker. Requests 1 and 2 stand before it
  // and are served; request 3 stands behind it and gets no reply at all.
  worker_.send_bytes(
      frames_of({transcribe(1, 0, {"sleep:50"}), transcribe(2, 0), ipc::Shutdown{}, transcribe(3, 0)}));
  const auto replies = worker_.replies_until_end();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(is_done(replies[0], 1));
  EXPECT_TRUE(is_done(replies[1], 2));
  EXPECT_EQ(worker_.wait(), (platform::ExitStatus{0, std::nullopt}));
  EXPECT_THAT(worker_.stderr_text(), HasSubstr("lirra worker exiting"));
}

TEST_F(WorkerLoop, InputClosedRightAfterReadyEndsTheWorker) { finish(); }

// A bad frame stops the reading silently; what came before it is answered.
struct BadFrame {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::uint8_t> bytes;
};

class WorkerLoopBadFrame : public WorkerLoop, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(WorkerLoopBadFrame, StopsReadingButAnswersWhatCameBefore) {
  StartMarker started;
  // The bad bytes sit between good frames. Request 3 is well formed, so its missing reply shows
  // that reading stopped and did not pick up again at the next frame.
  worker_.send_bytes(concat(frames_of({transcribe(1, 0, {started.keyword(), "sleep:100"}),
                                       transcribe(2, 0)}),
                            GetParam().bytes, frames_of({transcribe(3, 0)})));
  const auto replies = worker_.replies_until_end();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(is_done(replies[0], 1));
  EXPECT_TRUE(is_done(replies[1], 2));
  EXPECT_EQ(worker_.wait(), (platform::ExitStatus{0, std::nullopt}));
  const std::string log = worker_.stderr_text();
  EXPECT_THAT(log, HasSubstr("lirra worker exiting"));
  // Not even a length that is too large may be mentioned in the log.
  EXPECT_THAT(log, Not(HasSubstr("cap")));
}

// Each entry begins with a length, lowest byte first. The first announces 0x10000001 bytes and
// brings none of them; the other two announce 4 and 21 bytes and bring exactly that many, so it is
// their content that is refused.
INSTANTIATE_TEST_SUITE_P(
    Frames, WorkerLoopBadFrame,
    ::testing::Values(BadFrame{"AboveTheCap", hex("01 00 00 10")},
                      BadFrame{"UnknownVariant", hex("04 00 00 00 03 00 00 00")},
                      BadFrame{"BadOptionalByte",
                               hex("15 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
                                   "00 00 00 00 00 00 00 00 02")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerLoop, TranscriptionErrorFailsOnlyThatRequest) {
  // Both requests arrive together, so the second is likely waiting when the first fails. The error
  // text must come through whole, line break included.
  worker_.send_bytes(frames_of({transcribe(1, 0, {"fail:clip too long\nHelp: cut it"}), transcribe(2, 0)}));
  EXPECT_EQ(worker_.next_reply(), (ipc::Reply{ipc::Failed{1, "clip too long\nHelp: cut it"}}));
  const auto second = worker_.next_reply();
  ASSERT_TRUE(second);
  EXPECT_TRUE(is_done(*second, 2));
  finish();
}

TEST_F(WorkerLoop, DoneCarriesTheConvertedTranscript) {
  // Follows one transcript through the whole process: the no-break space and the line break are
  // trimmed, and the language sent as "EN" comes back as "en".
  auto request = transcribe(7, 0, {"probs:0.5,nan,0.25", "text: \u00a0three words\n"});
  request.language = "EN";
  worker_.send(request);
  const auto reply = worker_.next_reply();
  ASSERT_TRUE(reply && std::holds_alternative<ipc::Done>(*reply));
  const auto& chunk = std::get<ipc::Done>(*reply).text;
  EXPECT_EQ(chunk.text, "three words");
  EXPECT_EQ(chunk.language, "en");
  ASSERT_EQ(chunk.words.size(), 3u);
  EXPECT_EQ(chunk.words[1], (ipc::WordWire{"w1", 0.5f, 1.0f}));
  EXPECT_EQ(chunk.probabilities, (std::vector<std::optional<float>>{0.5f, std::nullopt, 0.25f}));
  ASSERT_TRUE(chunk.confidence);
  // The NaN word has no probability to report but still adds the floor, log(0.000001), and is
  // counted among the three words.
  EXPECT_DOUBLE_EQ(chunk.confidence->log_sum, std::log(0.5) + std::log(0.000001) + std::log(0.25));
  EXPECT_EQ(chunk.confidence->words, 3u);
  finish();
}

TEST_F(WorkerLoop, UnknownLanguageCodeIsDetectedInstead) {
  // The id can be used again because each reply is read before the next request goes out. With no
  // language recognised the scripted transcript leaves it empty, which arrives as none.
  for (const char* code : {"xx", "", "eng"}) {
    auto request = transcribe(1, 0);
    request.language = code;
    worker_.send(request);
    const auto reply = worker_.next_reply();
    ASSERT_TRUE(reply && std::holds_alternative<ipc::Done>(*reply)) << code;
    EXPECT_EQ(std::get<ipc::Done>(*reply).text.language, std::nullopt) << code;
  }
  finish();
}

TEST_F(WorkerLoop, LogsTheRealTimeFactorOfEachRequest) {
  // 8000 samples are half a second. A request without audio is served as well and gets its own
  // line.
  worker_.send_bytes(frames_of({transcribe(1, 0, {}, 8000), transcribe(2, 0, {}, 0)}));
  for (std::uint64_t id : {1, 2}) {
    const auto reply = worker_.next_reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(is_done(*reply, id));
  }
  // The worker has exited once this returns, so the log read next is complete.
  finish();
  const std::string log = worker_.stderr_text();
  EXPECT_THAT(log, HasSubstr("lirra worker: 0.5s chunk in "));
  EXPECT_THAT(log, HasSubstr("lirra worker: 0.0s chunk in "));
}

}  // namespace
}  // namespace orrin::test
