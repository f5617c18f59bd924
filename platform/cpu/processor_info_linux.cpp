#include "platform/cpu/processor_info.hpp"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <set>
#include <string>

namespace orrin::platform {
namespace {

// Parses a kernel CPU list such as "0-3,8,10-11"; empty when unreadable.
std::set<int> read_cpu_list(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return {};
  std::set<int> cpus;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    int first = 0;
    auto [next, error] = std::from_chars(p, end, first);
    if (error != std::errc{}) return {};
    int last = first;
    if (next < end && *next == '-') {
      const auto second = std::from_chars(next + 1, end, last);
      if (second.ec != std::errc{}) return {};
      next = second.ptr;
    }
    // "0-3" inserts 0, 1, 2 and 3; a reversed range inserts nothing. The 4096 limit bounds the
    // work a malformed range can cause.
    for (int c = first; c <= last && c - first < 4096; ++c) cpus.insert(c);
    // from_chars succeeds only after consuming a digit, so each pass moves forward. A stray
    // character makes the next pass fail, which discards the whole list.
    p = next;
    while (p < end && (*p == ',' || *p == ' ')) ++p;
  }
  return cpus;
}

// A physical core is named by its lowest sibling hardware thread.
int core_of(int cpu) {
  const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  std::set<int> siblings = read_cpu_list(base + "core_cpus_list");
  // Kernels without core_cpus_list offer the same list under this older name.
  if (siblings.empty()) siblings = read_cpu_list(base + "thread_siblings_list");
  return siblings.empty() ? cpu : *siblings.begin();
}

}  // namespace

std::vector<CoreRecord> processor_cores() {
  // Hybrid processors expose one PMU per core type; elsewhere these are absent.
  const std::set<int> performance = read_cpu_list("/sys/devices/cpu_core/cpus");
  const std::set<int> efficiency = read_cpu_list("/sys/devices/cpu_atom/cpus");
  if (performance.empty() || efficiency.empty()) return {};
  std::set<int> performance_cores;
  std::set<int> efficiency_cores;
  for (int cpu : performance) performance_cores.insert(core_of(cpu));
  for (int cpu : efficiency) efficiency_cores.insert(core_of(cpu));
  std::vector<CoreRecord> records;
  // With performance CPUs 0-3 on two-thread cores and single-thread efficiency CPUs 4-7, the sets
  // are {0, 2} and {4, 5, 6, 7}, giving four records of class 0 followed by two of class 1.
  for (std::size_t i = 0; i < efficiency_cores.size(); ++i) records.push_back({0});
  for (std::size_t i = 0; i < performance_cores.size(); ++i) records.push_back({1});
  return records;
}

std::int32_t active_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

std::int32_t current_processor() { return sched_getcpu(); }

bool move_off_processor(std::int32_t processor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (processor < 0 || processor >= CPU_SETSIZE || sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(processor, &elsewhere);
  if (CPU_COUNT(&elsewhere) == 0) return false;
  // Narrowing the set moves the thread before the call returns.
  if (sched_setaffinity(0, sizeof(elsewhere), &elsewhere) != 0) return false;
  sched_setaffinity(0, sizeof(allowed), &allowed);
  return true;
}

}  // namespace orrin::platform
