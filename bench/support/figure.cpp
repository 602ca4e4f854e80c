/*
 * Prints one measured figure as a line on stdout and returns whether its ratio meets the limit.
 */
#include "support/figure.hpp"

#include <cstdio>

namespace drossmark::bench {

bool report(const Figure& f) {
  const bool at_most = f.goal == Goal::at_most;
  // With ours 2 and peer 4, at_most gives 0.5 and at_least gives 2; a zero divisor gives 0.
  const double ratio = at_most ? (f.peer > 0 ? f.ours / f.peer : 0.0) : (f.ours > 0 ? f.peer / f.ours : 0.0);
  const bool ok = at_most ? ratio <= f.limit : ratio >= f.limit;
  std::printf("FIGURE %-3s %-58s %s %.4g %s  %s %.4g %s  ratio %.2fx  goal %s %.4gx  %s\n", f.id.c_str(),
              f.what.c_str(), f.ours_label.c_str(), f.ours, f.unit.c_str(), f.peer_label.c_str(), f.peer,
              f.unit.c_str(), ratio, at_most ? "<=" : ">=", f.limit, ok ? "ok" : "MISSED");
  std::fflush(stdout);
  return ok;
}

}  // namespace drossmark::bench
