#include "tests/support/run_process.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/child_process.hpp"

namespace orrin::test {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env) {
  // Standard error goes to a file so that reading standard output to its end
  // can never stall on a full error pipe.
  const auto err_path = std::filesystem::temp_directory_path() /
                        ("orrin-run-process-" + std::to_string(getpid()) + ".err");
  platform::SpawnOptions options;
  options.arguments = args;
  for (const auto& entry : extra_env) {
    const auto eq = entry.find('=');
    options.environment.emplace_back(entry.substr(0, eq),
                                     eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  options.stderr_target = platform::StderrToFile{err_path.string()};

  auto child = platform::ChildProcess::spawn(program, options);
  if (!child) throw std::runtime_error("spawn: " + child.error());
  child->close_stdin();  // the child sees its input end at once

  ProcessResult result;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto n = child->stdout_source().read(buffer);
    if (!n || *n == 0) break;
    result.out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  const auto status = child->wait();
  if (status && status->code) result.exit_code = *status->code;

  std::ifstream err(err_path, std::ios::binary);
  result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  std::filesystem::remove(err_path);
  return result;
}

}  // namespace orrin::test
