#include "binding/engine_table.hpp"

#include <utility>

#include <fmt/core.h>

#include "binding/archive_probe.hpp"
#include "text/utf8.hpp"
#include "engine/brannic.h"

namespace lirra {

namespace {

std::size_t index(ModelKind kind) { return static_cast<std::size_t>(kind); }

// Must be called with the engine lock held: the text belongs to the engine.
std::string engine_reason() { return orrin::utf8::decode_lossy(brannic_last_error()); }

std::string binary_bits(std::int32_t bits) {
  return fmt::format("0b{:02b}", static_cast<std::uint32_t>(bits));
}

}  // namespace

EngineTable& EngineTable::process() {
  static EngineTable table;
  return table;
}

bool EngineTable::take_slot(ModelKind kind) {
  std::lock_guard guard(lock_);
  if (slot_held_[index(kind)]) return false;
  slot_held_[index(kind)] = true;
  return true;
}

void EngineTable::release_slot(ModelKind kind) {
  std::lock_guard guard(lock_);
  slot_held_[index(kind)] = false;
}

std::expected<void, Error> EngineTable::load(ModelKind kind,
                                             std::span<const std::uint8_t> archive) {
  std::lock_guard guard(lock_);
  const std::uint64_t fingerprint = archive_fingerprint(archive);
  const std::size_t k = index(kind);
  // Repeating a load is a success and skips both the probe and the engine.
  if (loaded_[k] && fingerprint_[k] == fingerprint) return {};

  const auto found = archive_kind(archive);
  if (!found) return std::unexpected(found.error());
  // Checked before the conflict below, so an archive of the wrong kind is reported as WrongModel
  // even when this kind is already loaded.
  if (*found != kind) return std::unexpected(Error(errors::WrongModel{kind}));
  if (loaded_[k]) return std::unexpected(Error(errors::WeightsConflict{}));

  const std::int32_t status =
      brannic_load(archive.data(), static_cast<std::int64_t>(archive.size()));
  if (status < 0) {
    std::string reason = engine_reason();
    if (reason.empty())
      reason = fmt::format("brannic_load returned {} and gave no reason", status);
    return std::unexpected(Error(errors::EngineRejectedReason{kind, std::move(reason)}));
  }

  const std::int32_t models = brannic_loaded_models();
  // The index doubles as the bit position: for k = 1, a mask of 0b10 passes and 0b01 is rejected.
  // A success status alone is not enough to record the load.
  if ((models >> k & 1) == 0)
    return std::unexpected(Error(errors::EngineRejectedReason{
        kind, fmt::format("engine reported models {} after loading a {} archive",
                          binary_bits(models), display_name(kind))}));
  // Recorded after all checks, so a failed load leaves the table as it was and another attempt
  // reaches the engine again.
  loaded_[k] = true;
  fingerprint_[k] = fingerprint;
  return {};
}

std::expected<std::int32_t, std::string> EngineTable::transcribe(std::span<const float> samples,
                                                                 const EngineOptions& options,
                                                                 std::span<std::uint8_t> output) {
  std::lock_guard guard(lock_);
  // An empty span may carry no pointer; the engine reads a null pointer as
  // invalid audio, but an empty clip is a valid, silent one.
  static constexpr float no_samples = 0.0f;
  const float* data = samples.empty() ? &no_samples : samples.data();
  const std::int32_t result = brannic_transcribe(
      data, static_cast<std::int32_t>(samples.size()), options.language_ptr(),
      options.keywords_ptr(), options.word_timestamps ? 1 : 0, output.data(),
      static_cast<std::int32_t>(output.size()));
  if (result >= 0) return result;
  std::string reason = engine_reason();
  if (reason.empty()) reason = "the engine gave no reason";
  return std::unexpected(std::move(reason));
}

std::expected<SlotLease, Error> SlotLease::take(EngineTable& table, ModelKind kind) {
  if (!table.take_slot(kind)) return std::unexpected(Error(errors::SlotInUse{}));
  return SlotLease(table, kind);
}

// The source is left with a null table, so its destructor releases nothing and the slot is given
// back once.
SlotLease::SlotLease(SlotLease&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), kind_(other.kind_) {}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  if (this != &other) {
    // The slot held so far is given back before the other lease's is taken over; otherwise it
    // would stay marked as held.
    release();
    table_ = std::exchange(other.table_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

SlotLease::~SlotLease() { release(); }

void SlotLease::release() {
  if (table_ != nullptr) table_->release_slot(kind_);
  // Clearing the pointer makes a second release do nothing.
  table_ = nullptr;
}

}  // namespace lirra
