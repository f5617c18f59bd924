#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.hpp"

extern char** environ;

namespace orrin::platform {
namespace {

// posix_spawn's C structures, released on every path.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int ends[2];
  // Close-on-exec keeps these ends out of other programs this process starts. An inherited write
  // end would keep a reader from ever seeing end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Starts from this process's variables and applies the options on top: a value sets or replaces a
// name, an empty optional removes it. The map leaves one entry per name, sorted by name.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.insert_or_assign(std::string(text.substr(0, equals)),
                               std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables.insert_or_assign(name, *value);
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

// Builds the null-terminated array that argv and envp need. The pointers refer into texts, which
// must stay alive and unchanged while the array is used.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Holds an exit code or a signal number, never both.
ExitStatus status_from(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), std::nullopt};
  return ExitStatus{std::nullopt, WIFSIGNALED(raw) ? std::optional(WTERMSIG(raw)) : std::nullopt};
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                             const SpawnOptions& options) {
  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());

  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, input->first.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, output->second.get(), STDOUT_FILENO);
  if (const auto* file = std::get_if<StderrToFile>(&options.stderr_target)) {
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, file->path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (std::holds_alternative<CloseStderr>(options.stderr_target)) {
    posix_spawn_file_actions_addclose(&files.actions, STDERR_FILENO);
  }
  // The child holds its three streams and nothing else of ours: no file, pipe
  // end or socket this process has open, whether or not it was close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

  // The child starts with default SIGPIPE handling and no blocked signals,
  // whatever this process has chosen for itself.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes.attributes, flags);

  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  auto argv = pointers_to(argument_texts);
  auto environment_texts = child_environment(options);
  auto envp = pointers_to(environment_texts);

  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(),
                    envp.data());
  if (failed != 0) return std::unexpected(os_error_text(failed));
  return ChildProcess(pid, std::move(input->second), std::move(output->first));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd input, UniqueFd output)
    : pid_(pid), input_(std::in_place, std::move(input)), output_(std::in_place, std::move(output)) {}

// The source gets pid -1, so its destructor neither kills nor waits for a child it no longer owns.
// A moved-from optional still counts as holding a value, hence the resets in the body.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)) {
  other.input_.reset();
  other.output_.reset();
}

ChildProcess::~ChildProcess() {
  input_.reset();
  output_.reset();
  // The pid must be positive, because kill with -1 would signal every process this one may signal.
  // Waiting after the kill leaves no zombie.
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t result;
  // A signal handler can interrupt the wait while the child still runs, so only other errors are
  // reported.
  do {
    result = ::waitpid(pid_, &raw, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(os_error_text(errno));
  status_ = status_from(raw);
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  const pid_t result = ::waitpid(pid_, &raw, WNOHANG);
  if (result < 0) return std::unexpected(os_error_text(errno));
  // With WNOHANG a result of 0 means the child is still running, reported as an empty optional
  // rather than an error.
  if (result == 0) return std::optional<ExitStatus>{};
  status_ = status_from(raw);
  return status_;
}

std::expected<void, std::string> ChildProcess::kill() {
  // Once reaped, the pid may belong to an unrelated process, so no signal is sent. A child that
  // has exited but was not reaped still holds its pid.
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

void ChildProcess::release() {
  input_.reset();
  output_.reset();
  pid_ = -1;
}

std::expected<std::string, std::string> current_executable_path() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return std::unexpected(os_error_text(errno));
  // readlink cuts a long path without an error, so a full buffer may be incomplete. The longest
  // accepted path is 4095 bytes.
  if (static_cast<std::size_t>(length) == path.size()) {
    return std::unexpected(std::string("executable path too long"));
  }
  // readlink writes no terminator, so the returned length alone sets the end.
  path.resize(static_cast<std::size_t>(length));
  return path;
}

}  // namespace orrin::platform
