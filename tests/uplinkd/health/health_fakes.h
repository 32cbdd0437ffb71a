// Scripted device records for the health monitor: each operation takes its
// next result from a list (the last one repeats; none means 0) and notes its
// call, and the reboot requests and monitor messages are caught.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "uplinkd/health/health_monitor.h"

namespace healthfake {

inline std::map<std::string, std::deque<int>>& results() {
  static std::map<std::string, std::deque<int>> m;
  return m;
}
inline std::vector<std::string>& calls() {
  static std::vector<std::string> v;
  return v;
}
inline std::vector<std::string>& messages() {
  static std::vector<std::string> v;
  return v;
}
inline std::vector<int>& reboots() {
  static std::vector<int> v;
  return v;
}

inline int next(const char* op) {
  calls().push_back(op);
  auto& q = results()[op];
  if (q.empty()) return 0;
  int r = q.front();
  if (q.size() > 1) q.pop_front();
  return r;
}

inline deviceOps_t& isp() {
  static deviceOps_t r{[] { return next("isp.version"); }, [] { return next("isp.status"); },
                       [] { return next("isp.reset"); },   [] { return next("isp.flash"); },
                       [] { return next("isp.revid"); },   0};
  return r;
}
inline deviceOps_t& mcu() {
  static deviceOps_t r{[] { return next("mcu.version"); }, [] { return next("mcu.status"); },
                       [] { return next("mcu.reset"); },   [] { return next("mcu.flash"); },
                       [] { return next("mcu.revid"); },   0};
  return r;
}

inline void install() {
  results().clear();
  calls().clear();
  messages().clear();
  reboots().clear();
  isp().forceFlash = 0;
  mcu().forceFlash = 0;
  HealthTestSeam& s = health_testSeam();
  s.pipes_send2Monitor = [](const char* m, std::size_t) {
    messages().push_back(m);
    return 0;
  };
  s.powerManagement_requestReboot = [](int reason, bool) { reboots().push_back(reason); };
  // No ISP sync type seen: the monitor state stays 0.
  s.pipes_getMonitorState = [] { return 0; };
  s.pipes_setMonitorState = [](int) {};
}

}  // namespace healthfake
