#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/model/archive_copy.hpp"
#include "engine/compute/kernels/rope.hpp"
#include "engine/thread_pool/thread_pool.hpp"
#include "engine/tokenizer/tokenizer.hpp"

namespace quenta {

// A language-model archive held in its own slot. Nothing in this system runs
// it; loading keeps the archive, its vocabulary and a first-byte index.
class LanguageModel {
 public:
  explicit LanguageModel(std::int32_t pool_threads) : pool(pool_threads) {}
  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;

  bool load(ArchiveCopy archive);

  ArchiveHeader header;
  std::vector<TensorEntry> entries;
  RotaryTable rotary;
  Tokenizer tokenizer;
  // List b: the ids, in increasing order, of tokens whose text begins with b.
  std::array<std::vector<std::int32_t>, 256> first_byte;
  ThreadPool pool;

 private:
  ArchiveCopy archive_;
};

}  // namespace quenta
