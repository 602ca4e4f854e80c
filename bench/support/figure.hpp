// One line per measured figure: our time (or size) beside its peer's from the same run, the ratio,
// and the goal it is held to. scripts/bench collects these lines from every benchmark program.
#pragma once

#include <string>

namespace drossmark::bench {

enum class Goal { at_most, at_least };

struct Figure {
  std::string id;     // "P1", "P2", ...
  std::string what;   // what was measured, e.g. "parse DescribeInstances, 1,000 instances"
  std::string ours_label = "ours";
  double ours = 0.0;
  std::string peer_label = "peer";
  double peer = 0.0;
  std::string unit = "s";
  Goal goal = Goal::at_most;  // at_most: ours/peer <= limit; at_least: peer/ours >= limit
  double limit = 1.0;
};

// Prints the figure ("FIGURE ..." line) and returns whether its goal holds.
bool report(const Figure& figure);

}  // namespace drossmark::bench
