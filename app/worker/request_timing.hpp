#pragma once

#include <cstddef>
#include <string>

namespace orrin::worker {

// "lirra worker: 0.5s chunk in 0.25s (RTF 0.500)": the request's audio length,
// the time spent on it and their ratio (audio shorter than 1 ms counts as 1 ms).
std::string request_timing_line(std::size_t samples, float elapsed_seconds);

}  // namespace orrin::worker
