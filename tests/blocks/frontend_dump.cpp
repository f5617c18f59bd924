// Runs the front end on raw float samples for the independent check:
//   frontend_dump MELS FFT WINDOW HOP FILTERBANK.f32 SAMPLES.f32 OUT.f32 best|portable
// OUT holds frame_count, then the features, then the frame energies, then
// the dynamic range, all as 32-bit floats.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "engine/compute/frontend/frontend.hpp"

namespace {

// Command-line tool that turns raw float files into one file of front-end results for comparison
// elsewhere. It reads the filter bank and samples, builds the tables, runs either the portable
// kernels or the default ones without a thread pool, and writes everything as one float array.
// Table errors stop it before any output is written.
std::vector<float> read_floats(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete trailing value: 10 bytes give 2 floats, and only 8 bytes are
  // copied. An empty file gives an empty vector.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(float)),
            reinterpret_cast<char*>(values.data()));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  // Eight arguments plus the program name. Usage errors exit with 2, rejected tables with 1.
  if (argc != 9) {
    std::fprintf(stderr, "usage: frontend_dump MELS FFT WINDOW HOP FILTERBANK SAMPLES OUT best|portable\n");
    return 2;
  }
  const quenta::FrontEndConfig config{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])};
  const std::vector<float> bank = read_floats(argv[5]);
  const std::vector<float> samples = read_floats(argv[6]);
  auto tables = quenta::build_front_end_tables(config, bank);
  if (!tables) {
    // The message is printed by length, so it needs no terminating zero.
    std::fprintf(stderr, "frontend_dump: %.*s\n", static_cast<int>(tables.error().size()), tables.error().data());
    return 1;
  }
  const quenta::Parallel no_pool;
  quenta::FrontEndOutput out;
  // Only the exact word portable selects the portable kernels; any other text takes the default
  // path.
  if (std::string_view(argv[8]) == "portable") {
    quenta::compute_features_with(quenta::frontend::portable_kernels, *tables, samples.data(), samples.size(), out,
                                  no_pool);
  } else {
    quenta::compute_features(*tables, samples.data(), samples.size(), out, no_pool);
  }
  // Braces make this a vector holding one value, the count, and not a vector of that length. A
  // reader needs the count first to find where the later sections start.
  std::vector<float> result{static_cast<float>(out.frame_count)};
  result.insert(result.end(), out.features.begin(), out.features.end());
  result.insert(result.end(), out.frame_energy_db.begin(), out.frame_energy_db.end());
  result.push_back(quenta::speech_dynamic_range(out));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the program returns.
  std::ofstream(argv[7], std::ios::binary)
      .write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size() * sizeof(float)));
  return 0;
}
