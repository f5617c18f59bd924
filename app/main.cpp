/*
 * Sets up logging, then dispatches the parsed command line to one handler, whose result becomes
 * the exit code. The worker supplies its own code, the self-test gives 0 or 1, and a usage error
 * gives 2.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "app/cli/command_line.hpp"
#include "app/logging/logging.hpp"
#include "app/self_test/self_test.hpp"
#include "app/version.hpp"
#include "app/worker/binding_transcriber.hpp"
#include "app/worker/worker.hpp"

namespace {

// Merges the lambdas into one visitor: the using-declaration puts their call operators into one
// overload set, so the action's type picks the handler. An action that no lambda accepts fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

int main(int argc, char** argv) {
  orrin::log::init();

  const std::vector<std::string_view> args(argv, argv + argc);
  return std::visit(
      Overloaded{
          [](orrin::cli::RunWorker) { return orrin::worker::run(orrin::worker::load_binding_transcriber); },
          [](orrin::cli::PrintVersion) {
            fmt::print(stdout, "orrin-lirra {}\n", orrin::kProgramVersion);
            std::fflush(stdout);
            return 0;
          },
          [](const orrin::cli::RunSelfTest& run) {
            auto outcome = orrin::self_test::run(run.wav_path, run.expected_word);
            if (outcome) return 0;
            fmt::print(stderr, "SELF-TEST FAILED: {}\n", outcome.error());
            return 1;
          },
          [](orrin::cli::ShowUsage) {
            fmt::print(stderr, "{}", orrin::cli::kUsage);
            return 2;
          },
      },
      orrin::cli::parse(args));
}
