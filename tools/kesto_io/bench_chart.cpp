#include "bench_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kesto_tool {

std::vector<std::string> chart_lines(const std::vector<ChartBar>& bars, double baseline_gbps,
                                     int width, int widest) {
  double fastest = 0;
  for (const auto& bar : bars) fastest = std::max(fastest, bar.gbps);
  const bool scaled = baseline_gbps > 0;
  // Characters per baseline: `width`, unless the fastest bar would not fit in `widest`.
  double unit = width;
  if (scaled && fastest / baseline_gbps * unit > widest) unit = widest / (fastest / baseline_gbps);
  const int mark = scaled ? static_cast<int>(std::lround(unit)) : width;
  std::vector<std::string> lines;
  for (const auto& bar : bars) {
    const double ratio = scaled ? bar.gbps / baseline_gbps : 0.0;
    const int filled = static_cast<int>(std::lround(ratio * unit));
    std::string drawn;
    for (int i = 0; i < std::max(filled, mark); ++i) {
      if (i == mark) drawn += '|';
      drawn += i < filled ? '#' : ' ';
    }
    if (filled <= mark) drawn += '|';
    char line[512];
    std::snprintf(line, sizeof line, "%-8s |%s %.2fx, %.2f GB/s", bar.name.c_str(), drawn.c_str(),
                  ratio, bar.gbps);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kesto_tool
