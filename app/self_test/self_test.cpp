#include "app/self_test/self_test.hpp"

namespace orrin::self_test {

std::expected<void, std::string> run(const std::string& wav_path,
                                     const std::optional<std::string>&) {
  return std::unexpected(wav_path + ": the self-test client is not built yet");
}

}  // namespace orrin::self_test
