#pragma once

// What the download and resolution tests share: a scratch folder, scoped
// environment variables, and a local HTTPS model hub (hub_server.py) whose
// certificate authority the client trusts through SSL_CERT_FILE.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binding/weights_descriptor.hpp"

namespace hub_fixture {

// Creates or truncates the file; false when it cannot be written.
bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables and puts the old values back when it ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

class HubServer {
 public:
  HubServer(const std::filesystem::path& folder, std::span<const std::uint8_t> archive);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  bool running() const { return port_ != 0; }
  std::string endpoint() const;  // https://127.0.0.1:<port>
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  int hits(const std::string& scenario) const;  // requests seen for the scenario
  std::vector<std::string> user_agents() const;   // of every request, in order

 private:
  std::filesystem::path folder_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A descriptor for the test archive, served under /<scenario>/lirra/...
struct TestWeights {
  TestWeights(std::string scenario, std::span<const std::uint8_t> archive);
  lirra::WeightsDescriptor descriptor() const;

  std::string repo;
  std::string sha256;
  static constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
  static constexpr std::string_view kEnvVar = "ORRIN_TEST_WEIGHTS";
};

// A test with a fresh hub and cache: LOCALAPPDATA, HF_ENDPOINT and
// SSL_CERT_FILE point at them; every other variable the download reads is
// unset.
class HubTest : public testing::Test {
 protected:
  HubTest();
  void SetUp() override;

  std::filesystem::path cached_file() const;  // where the test archive is cached
  std::vector<std::filesystem::path> cache_folder_entries() const;
  std::vector<std::uint8_t> corrupted_archive() const;  // what the hub serves as "bad"

  std::vector<std::uint8_t> archive;
  TempDir scratch;
  ScopedEnv env;
  std::optional<HubServer> hub;
};

}  // namespace hub_fixture
