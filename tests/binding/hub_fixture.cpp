/*
 * Provides the surroundings for download tests: a scratch directory, environment variables that
 * are put back afterwards, and a local HTTPS server run as a Python child process. HubTest ties
 * them together by starting the server and then pointing the cache, the endpoint and the
 * certificate settings at it. The server writes its requests to a log file, from which hits() and
 * user_agents() answer.
 */
#include "tests/binding/hub_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "binding/sha256.hpp"
#include "tests/binding/test_archives.hpp"

extern char** environ;

namespace hub_fixture {

bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the result is taken lets a failed write show up here; a file that could not be
  // opened gives false as well.
  return static_cast<bool>(out.flush());
}

TempDir::TempDir() {
  std::random_device random;
  // The process id and a random number keep test processes that run at the same time apart.
  path_ = std::filesystem::temp_directory_path() /
          ("orrin-binding-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from this directory, which would stop the removal. Errors
  // are ignored because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the value from before the first change counts. After two calls of set() the destructor
  // restores the original, not the first replacement.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

HubServer::HubServer(const std::filesystem::path& folder, std::span<const std::uint8_t> archive)
    : folder_(folder) {
  std::filesystem::create_directories(folder_);
  const auto archive_path = folder_ / "served.qent";
  if (!write_file(archive_path, archive)) return;

  int to_child[2], from_child[2];
  // The close-on-exec flag keeps the child from inheriting the parent's pipe ends. If it held the
  // write end of its own input, it would never see that input end. The copies made by adddup2 do
  // not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // argv stores bare pointers, so these strings need names to stay alive until the spawn.
  const std::string script = HUB_SERVER_SCRIPT, dir = folder_.string(), served = archive_path.string();
  const char* argv[] = {"python3", script.c_str(), "--dir", dir.c_str(), "--archive", served.c_str(),
                        nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  stdin_fd_ = to_child[1];
  if (spawned != 0) {
    ::close(from_child[0]);
    return;
  }
  pid_ = pid;

  // Waits for the server's first line: "ready 8443" sets the port to 8443. The parent has closed
  // its copy of the write end, so a child that dies early ends the loop instead of blocking it.
  std::string line;
  char c;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(from_child[0]);
  if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
}

HubServer::~HubServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server stops when its input ends
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HubServer::endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The slashes on both sides match whole names, so "ok" does not count "/ok2/". A missing log gives
// 0.
int HubServer::hits(const std::string& scenario) const {
  std::ifstream log(folder_ / "requests.log");
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.starts_with("/" + scenario + "/")) ++count;
  return count;
}

std::vector<std::string> HubServer::user_agents() const {
  std::ifstream log(folder_ / "requests.log");
  std::vector<std::string> agents;
  // The user agent is what follows the first space of a log line.
  for (std::string line; std::getline(log, line);) agents.push_back(line.substr(line.find(' ') + 1));
  return agents;
}

TestWeights::TestWeights(std::string scenario, std::span<const std::uint8_t> archive)
    : repo(std::move(scenario) + "/lirra"), sha256(lirra::sha256_hex(archive)) {}

lirra::WeightsDescriptor TestWeights::descriptor() const {
  return {.repo = repo,
          .revision = kRevision,
          .file = "lirra.qent",
          .sha256 = sha256,
          .env_var = kEnvVar,
          .cache_name = "lirra"};
}

HubTest::HubTest() : archive(test_archives::lirra(42)) {}

// The hub must run first, since its port and certificate file go into the variables.
void HubTest::SetUp() {
  hub.emplace(scratch.path() / "hub", archive);
  ASSERT_TRUE(hub->running()) << "the local HTTPS hub did not start (python3 and openssl?)";
  env.set("LOCALAPPDATA", (scratch.path() / "cache").string());
  env.set("HF_ENDPOINT", hub->endpoint());
  env.set("SSL_CERT_FILE", hub->ca_file().string());
  // Settings from the developer's own shell could otherwise redirect or alter the downloads.
  for (const char* name : {"CURL_CA_BUNDLE", "HF_HUB_OFFLINE", "QUENTA_DOWNLOAD_TIMEOUT",
                           "QUENTA_DOWNLOAD_RETRIES", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", TestWeights::kEnvVar.data()})
    env.unset(name);
}

std::filesystem::path HubTest::cached_file() const {
  return scratch.path() / "cache" / "quenta-rs" / "lirra" /
         std::string(TestWeights::kRevision.substr(0, 12)) / "lirra.qent";
}

std::vector<std::uint8_t> HubTest::corrupted_archive() const {
  auto bad = archive;
  // Flipping one bit keeps the size the same but changes the checksum.
  if (!bad.empty()) bad.back() ^= 1;
  return bad;
}

std::vector<std::filesystem::path> HubTest::cache_folder_entries() const {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  // With the error argument, a folder that does not exist gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(cached_file().parent_path(), error))
    entries.push_back(entry.path().filename());
  return entries;
}

}  // namespace hub_fixture
