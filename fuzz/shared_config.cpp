// The shared config and credentials file parser, in both styles: any text parses (the files are the
// user's own and may hold anything) without an error or a sanitizer report.
#include "aws/credentials.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  for (bool config_style : {true, false}) {
    const auto profiles = aws::parse_shared_file(text, config_style);
    for (const auto& [name, keys] : profiles)
      for (const auto& [key, value] : keys)
        fuzz::require(value.empty() || (value.front() != ' ' && value.back() != ' '), "untrimmed value");
  }
  return 0;
}
