// For benchmark programs: latencies in milliseconds with their misses, summed up as median,
// minimum and maximum.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kavra::test {

struct CLatencies {
  std::vector<double> ms;
  int missed = 0;

  // "median M ms, min A ms, max B ms, N runs[, K missed]", or "no result (K missed)".
  std::string summary() const {
    if (ms.empty()) return "no result (" + std::to_string(missed) + " missed)";
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    char line[160];
    std::snprintf(line, sizeof line, "median %.1f ms, min %.1f ms, max %.1f ms, %zu runs%s",
                  s[s.size() / 2], s.front(), s.back(), s.size(),
                  missed ? (", " + std::to_string(missed) + " missed").c_str() : "");
    return line;
  }
};

}  // namespace kavra::test
