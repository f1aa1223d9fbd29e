#pragma once

// The bar chart bench draws on a terminal: every entry against the pread baseline.

#include <string>
#include <vector>

namespace kesto_tool {

struct ChartBar {
  std::string name;
  double gbps = 0;
};

// One line per bar, without its newline: the name, then '#'s in proportion to the entry's GB/s
// with a '|' where the baseline's bar ends, then the ratio to the baseline and the GB/s. The
// baseline's bar is `width` characters; an entry faster than the baseline runs past the mark,
// and when the fastest would take more than `widest` characters every bar is drawn shorter
// instead, so that no bar is ever cut off.
std::vector<std::string> chart_lines(const std::vector<ChartBar>& bars, double baseline_gbps,
                                     int width = 40, int widest = 100);

}  // namespace kesto_tool
