// The load-with-kind-check rules against a fresh table each time, so that the
// permanent "loaded" state of one case cannot leak into another.
#include "binding/engine_table.hpp"

#include <gtest/gtest.h>

#include "tests/binding/fake_engine.hpp"
#include "tests/binding/test_archives.hpp"

namespace lirra {
namespace {

// The fixture is built anew for each test, so `table` starts without a loaded model. The fake
// engine keeps its script and counters in globals, which is why SetUp has to reset them.
class EngineLoad : public testing::Test {
 protected:
  void SetUp() override { fake_engine::reset(); }
  EngineTable table;
};

// The call count shows who answered: the repeated load succeeds and the refused one fails while
// the count stays at 1, so the table decides both without asking the engine.
TEST_F(EngineLoad, SameBytesLoadOnceDifferentBytesConflict) {
  const auto first = test_archives::lirra(1);
  ASSERT_TRUE(table.load(ModelKind::Lirra, first));
  ASSERT_TRUE(table.load(ModelKind::Lirra, first));
  EXPECT_EQ(fake_engine::seen().load_calls, 1);

  const auto other = table.load(ModelKind::Lirra, test_archives::lirra(2));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<errors::WeightsConflict>());
  EXPECT_EQ(fake_engine::seen().load_calls, 1);
}

// The kind inside WrongModel is the one the caller asked for, not the one the archive holds.
TEST_F(EngineLoad, WrongKindNeverReachesTheEngine) {
  const auto as_lirra = table.load(ModelKind::Lirra, test_archives::brannic());
  ASSERT_FALSE(as_lirra);
  ASSERT_TRUE(as_lirra.error().is<errors::WrongModel>());
  EXPECT_EQ(as_lirra.error().as<errors::WrongModel>().kind, ModelKind::Lirra);

  const auto as_brannic = table.load(ModelKind::Brannic, test_archives::lirra());
  ASSERT_FALSE(as_brannic);
  EXPECT_EQ(as_brannic.error().as<errors::WrongModel>().kind, ModelKind::Brannic);
  EXPECT_EQ(fake_engine::seen().load_calls, 0);
}

TEST_F(EngineLoad, ShortArchiveIsUnsupportedBeforeTheEngine) {
  // Read as a little-endian number, the first four bytes 84 2A E1 05 give the tag 0x05E12A84. The
  // tag is right, so it is the length of eight bytes that gets this archive refused.
  const std::vector<std::uint8_t> short_archive = {0x84, 0x2A, 0xE1, 0x05, 0, 0, 0, 0};
  const auto loaded = table.load(ModelKind::Lirra, short_archive);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().as<errors::UnsupportedWeights>().tag, 0x05E12A84u);
  EXPECT_EQ(fake_engine::seen().load_calls, 0);
}

struct RejectCase {
  const char* name;
  fake_engine::Script script;
  std::string reason;
};

TEST_F(EngineLoad, EngineRejectionReasons) {
  // A negative status makes the fake fail, and with an empty last_error the reason is built from
  // the status. The last two cases return status 0 but leave a model mask without the Lirra bit,
  // 0b10, so a good status alone is not enough.
  const std::vector<RejectCase> cases = {
      {"no reason", {.load_status = -1}, "brannic_load returned -1 and gave no reason"},
      {"other status", {.load_status = -7}, "brannic_load returned -7 and gave no reason"},
      {"engine reason",
       {.load_status = -1, .last_error = "failed to load .qent speech model"},
       "failed to load .qent speech model"},
      {"reason not UTF-8", {.load_status = -1, .last_error = "bad \xff byte"},
       "bad \xef\xbf\xbd byte"},
      {"nothing loaded after", {.models_after_load = 0},
       "engine reported models 0b00 after loading a Lirra archive"},
      {"only the other kind after", {.models_after_load = 1},
       "engine reported models 0b01 after loading a Lirra archive"},
  };
  for (const auto& c : cases) {
    fake_engine::reset(c.script);
    // With a shared table, the successful load that ends one case would settle the next case's
    // load before its script was used.
    EngineTable fresh;
    const auto loaded = fresh.load(ModelKind::Lirra, test_archives::lirra());
    ASSERT_FALSE(loaded) << c.name;
    ASSERT_TRUE(loaded.error().is<errors::EngineRejectedReason>()) << c.name;
    const auto& rejected = loaded.error().as<errors::EngineRejectedReason>();
    EXPECT_EQ(rejected.kind, ModelKind::Lirra) << c.name;
    EXPECT_EQ(rejected.reason, c.reason) << c.name;

    // A failed load leaves nothing behind: the next attempt reaches the engine.
    fake_engine::reset();
    // The default script returns status 0 and mask 2, the Lirra bit, so this load can succeed.
    EXPECT_TRUE(fresh.load(ModelKind::Lirra, test_archives::lirra(9))) << c.name;
  }
}

TEST_F(EngineLoad, KindsHaveSeparateSlotsAndStates) {
  // Mask 3 is 0b11, both kinds at once. The default of 2 would lack the Brannic bit after the
  // second load.
  fake_engine::reset({.models_after_load = 3});
  ASSERT_TRUE(table.load(ModelKind::Lirra, test_archives::lirra()));
  ASSERT_TRUE(table.load(ModelKind::Brannic, test_archives::brannic()));
  EXPECT_EQ(fake_engine::seen().load_calls, 2);

  // A slot can be taken once until it is released, and taking one kind leaves the other free.
  EXPECT_TRUE(table.take_slot(ModelKind::Lirra));
  EXPECT_FALSE(table.take_slot(ModelKind::Lirra));
  EXPECT_TRUE(table.take_slot(ModelKind::Brannic));
  table.release_slot(ModelKind::Lirra);
  EXPECT_TRUE(table.take_slot(ModelKind::Lirra));
}

}  // namespace
}  // namespace lirra
