#pragma once

#include <string>
#include <vector>

namespace orrin::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argument 0 is added), an empty standard input,
// the current environment plus `extra_env` ("NAME=value"), and collects its
// standard output and standard error separately.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {});

}  // namespace orrin::test
