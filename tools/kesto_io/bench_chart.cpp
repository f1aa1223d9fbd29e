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
  // Whole characters, so that every bar is its ratio times the baseline's mark, give or take the
  // rounding of its own end.
  int mark = width;
  if (scaled && fastest / baseline_gbps * mark > widest) {
    mark = std::max(1, static_cast<int>(std::floor(widest / (fastest / baseline_gbps))));
  }
  const double unit = mark;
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
