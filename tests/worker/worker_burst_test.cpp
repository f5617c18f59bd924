// Hundreds of requests in bursts: nothing is lost, nothing is answered twice.
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/worker/worker_process.hpp"

namespace orrin::test {
namespace {

// What the test remembers of each request, to judge its reply once all of them are in.
struct SentTranscribe {
  std::uint64_t id;
  std::uint64_t session;
  bool cancelled_before;  // a Cancel of its session was sent before it
};

class WorkerBurst : public ::testing::TestWithParam<unsigned> {};

TEST_P(WorkerBurst, EveryRequestBeforeShutdownIsAnsweredOnceByRules) {
  // A fixed seed repeats the same requests and burst sizes in every run; only the timing against
  // the worker varies.
  std::mt19937 random(GetParam());
  constexpr int kOperations = 600;
  constexpr std::uint64_t kSessions = 24;  // fewer than 64: no cancel is ever forgotten

  std::vector<std::vector<ipc::Request>> bursts(1);
  std::vector<SentTranscribe> before_shutdown;
  std::set<std::uint64_t> cancelled_sessions;
  std::set<std::uint64_t> after_shutdown;
  std::uint64_t next_id = 1;
  for (int i = 0; i < kOperations; ++i) {
    if (random() % 8 == 0) bursts.emplace_back();
    const std::uint64_t session = random() % kSessions;
    if (random() % 5 == 0) {
      bursts.back().emplace_back(std::in_place_type<ipc::Cancel>, session);
      cancelled_sessions.insert(session);
    } else {
      const std::uint64_t id = next_id++;
      bursts.back().push_back(transcribe(id, session, {}, random() % 400));
      before_shutdown.push_back({id, session, cancelled_sessions.contains(session)});
    }
  }
  // Shutdown shares a burst with the five requests behind it, so they may already be waiting when
  // the worker takes it. None of them may be answered.
  bursts.back().emplace_back(std::in_place_type<ipc::Shutdown>);
  for (int i = 0; i < 5; ++i) {
    after_shutdown.insert(next_id);
    bursts.back().push_back(transcribe(next_id++, 0));
  }

  WorkerProcess worker(WorkerBinary::Scripted);
  ASSERT_EQ(worker.next_reply(), ipc::Reply{ipc::Ready{}});
  // Writing needs its own thread: if one thread did both, full pipes in both directions could
  // leave the test and the worker waiting for each other.
  std::thread writer([&] {
    for (const auto& burst : bursts) {
      for (const auto& request : burst) worker.send(request);
      // From here on only this thread draws from the generator, so it needs no lock.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  });
  const auto replies = worker.replies_until_end();
  writer.join();
  EXPECT_EQ(worker.wait(), (platform::ExitStatus{0, std::nullopt}));

  // Points into the reply list, which must stay unchanged while the map is in use.
  std::map<std::uint64_t, const ipc::Reply*> by_id;
  std::uint64_t last_done = 0;
  for (const auto& reply : replies) {
    const std::uint64_t id = std::visit(
        [](const auto& r) -> std::uint64_t {
          // Ids start at 1, so 0 is free to mark a reply that carries none, such as a second
          // Ready.
          if constexpr (requires { r.id; }) return r.id; else return 0;
        },
        reply);
    ASSERT_NE(id, 0u) << "unexpected reply kind";
    EXPECT_FALSE(after_shutdown.contains(id)) << "answered behind the shutdown: " << id;
    EXPECT_TRUE(by_id.emplace(id, &reply).second) << "answered twice: " << id;
    if (std::holds_alternative<ipc::Done>(reply)) {
      // Only served requests must keep the order of sending. A refusal is not held to a place
      // among them.
      EXPECT_GT(id, last_done) << "served out of order";
      last_done = id;
    } else {
      EXPECT_EQ(std::get<ipc::Failed>(reply).reason, "cancelled");
    }
  }
  for (const auto& sent : before_shutdown) {
    const auto found = by_id.find(sent.id);
    ASSERT_NE(found, by_id.end()) << "never answered: " << sent.id;
    const bool done = std::holds_alternative<ipc::Done>(*found->second);
    // A cancel sent earlier must refuse the request, and a session never cancelled must be served.
    // If the cancel came later, either answer is right, since it depends on how far the worker had
    // got.
    if (sent.cancelled_before) {
      EXPECT_FALSE(done) << "cancelled session served: " << sent.id;
    }
    if (!cancelled_sessions.contains(sent.session)) {
      EXPECT_TRUE(done) << sent.id;
    }
  }
  // Every sent id was found above, so equal sizes prove that no reply carried an id never sent.
  EXPECT_EQ(by_id.size(), before_shutdown.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, WorkerBurst, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace orrin::test
