#pragma once

#include <fstream>
#include <string>

namespace kesto_test {

// Memory mappings of the process whose line in /proc/self/maps names `path`.
inline int mappings_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace kesto_test
