// The dry-run cost model file: a UsageError naming the file, or entries of non-negative numbers with
// only the two known members (the planner multiplies them by call counts).
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "drossmark/scan/errors.hpp"
#include "drossmark/cli/options.hpp"
#include "support.hpp"

namespace options = drossmark::cli::options;

namespace {
std::string* path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  path = new std::string("/tmp/drossmark-fuzz-cost-model-" + std::to_string(getpid()) + ".json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    for (const auto& [key, entry] : options::load_cost_model(*path)) {
      for (const auto& [member, value] : entry.items()) {
        fuzz::require(member == "cost_per_request" || member == "free_tier",
                      "unknown member kept: " + member);
        fuzz::require(value.is_number(), "entry member not a number");
        const double x = value.get<double>();
        fuzz::require(std::isfinite(x) && x >= 0, "entry member negative or not finite");
      }
    }
  } catch (const drossmark::scan::errors::UsageError& e) {
    fuzz::require(std::string(e.what()).find("--cost-model") != std::string::npos, "error names no file");
  }
  return 0;
}
