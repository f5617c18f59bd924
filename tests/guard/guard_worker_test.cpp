// The worker reads its guard setting once at start-up and says what it chose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/worker/worker_process.hpp"

namespace orrin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string start_up_log(std::optional<std::string> setting) {
  WorkerProcess worker(WorkerBinary::Scripted, {.environment = {{"ORRIN_LIRRA_GUARD", setting}}});
  EXPECT_EQ(worker.next_reply(), ipc::Reply{ipc::Ready{}});
  worker.close_input();
  EXPECT_EQ(worker.wait().code, 0);
  return worker.stderr_text();
}

TEST(GuardStartUp, LogsTheSettingItChose) {
  EXPECT_THAT(start_up_log(std::nullopt), HasSubstr("lirra worker: keyword guard on (p < 0.6)\n"));
  EXPECT_THAT(start_up_log(" off "), HasSubstr("lirra worker: keyword guard off\n"));
  EXPECT_THAT(start_up_log("0.35"), HasSubstr("lirra worker: keyword guard on (p < 0.35)\n"));
  const std::string refused = start_up_log("1.5");
  EXPECT_THAT(refused, HasSubstr("[orrin_lirra::guard] [warning] ORRIN_LIRRA_GUARD=\"1.5\" is not off, on or a "
                                 "probability; ignored\n"));
  EXPECT_THAT(refused, HasSubstr("lirra worker: keyword guard on (p < 0.6)\n"));
  EXPECT_THAT(start_up_log("0.5"), Not(HasSubstr("ignored")));
}

}  // namespace
}  // namespace orrin::test
