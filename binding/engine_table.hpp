#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>

#include "binding/engine_options.hpp"
#include "binding/error.hpp"
#include "binding/model_kind.hpp"

namespace lirra {

// The binding's view of the process-global engine: which kinds are loaded
// (and from which archive), which slots are held by a live instance, and the
// one lock every engine call goes through. The engine takes no lock itself.
class EngineTable {
 public:
  // The table of this process; everything in the product uses this one.
  static EngineTable& process();

  EngineTable() = default;  // a fresh table, for tests against a stand-in engine
  EngineTable(const EngineTable&) = delete;
  EngineTable& operator=(const EngineTable&) = delete;

  // Marks the slot of the kind as held; false when it already is.
  bool take_slot(ModelKind kind);
  void release_slot(ModelKind kind);

  // Loads the archive for the kind unless that very archive is loaded already:
  // checks the kind by the speech marker, refuses a second archive of a kind,
  // and confirms the engine reports the kind loaded afterwards.
  std::expected<void, Error> load(ModelKind kind, std::span<const std::uint8_t> archive);

  // One brannic_transcribe call. On failure, the engine's reason.
  std::expected<std::int32_t, std::string> transcribe(std::span<const float> samples,
                                                      const EngineOptions& options,
                                                      std::span<std::uint8_t> output);

 private:
  std::mutex lock_;
  std::array<bool, 2> loaded_{};
  std::array<std::uint64_t, 2> fingerprint_{};
  std::array<bool, 2> slot_held_{};
};

// Holds a kind's slot for the lifetime of an instance.
class SlotLease {
 public:
  static std::expected<SlotLease, Error> take(EngineTable& table, ModelKind kind);
  SlotLease(SlotLease&& other) noexcept;
  SlotLease& operator=(SlotLease&& other) noexcept;
  ~SlotLease();

 private:
  SlotLease(EngineTable& table, ModelKind kind) : table_(&table), kind_(kind) {}
  void release();
  EngineTable* table_;
  ModelKind kind_;
};

}  // namespace lirra
