// CPU time of a process's threads, grouped by thread name, from /proc/<pid>/task/*/stat: what
// the benchmarks divide by the packets moved, which stays stable on a busy machine where the
// throughput does not.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nv::bench {

// Name -> CPU microseconds (user + system) summed over the threads of that name.
using ThreadTimes = std::map<std::string, double>;

inline ThreadTimes threadTimes(pid_t pid) {
  ThreadTimes out;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return out;
  static const double tick = 1e6 / double(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(base + "/" + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // pid (comm) state ... : the name may hold spaces, so split at the last ')'.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    out[name] += double(utime + stime) * tick;
  }
  ::closedir(d);
  return out;
}

// after - before, per name (threads that came or went count from zero).
inline ThreadTimes since(const ThreadTimes& before, const ThreadTimes& after) {
  ThreadTimes d = after;
  for (const auto& [k, v] : before) d[k] -= v;
  return d;
}

// "label x.xx, ..." in µs per packet, in the order given; threads of names that share a label
// count together, and a label none of whose threads ran is left out.
inline std::string perPacket(const ThreadTimes& t, double packets,
                             const std::initializer_list<std::pair<const char*, const char*>>& names) {
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& [name, label] : names) {
    auto it = t.find(name);
    if (it == t.end() || it->second <= 0) continue;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == label; });
    if (row == rows.end()) rows.emplace_back(label, it->second);
    else row->second += it->second;
  }
  std::string s;
  char buf[96];
  for (const auto& [label, us] : rows) {
    if (packets <= 0) break;
    std::snprintf(buf, sizeof buf, "%s%s %.2f", s.empty() ? "" : ", ", label.c_str(), us / packets);
    s += buf;
  }
  return s;
}

}  // namespace nv::bench
