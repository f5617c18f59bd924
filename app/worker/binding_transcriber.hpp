#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/worker/transcriber.hpp"

namespace orrin::worker {

// The product's loader: the speech model behind the engine binding.
std::expected<std::unique_ptr<Transcriber>, std::string> load_binding_transcriber();

}  // namespace orrin::worker
