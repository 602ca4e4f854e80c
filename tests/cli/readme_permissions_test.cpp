// What README.md tells about `drossmark permissions` holds for the build it documents: the number of
// managed policies its example attaches is the number of parts the same command prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drossmark/cli/app.hpp"

namespace drossmark::cli::app {
namespace {

std::string readme() {
  std::ifstream in(std::filesystem::path(DROSSMARK_SOURCE_DIR) / "README.md");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of a command line as the shell splits them (the README's are plain words).
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// How many parts `permissions` prints with these options: --part 1, 2, ... until one is refused.
std::size_t parts_printed(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Context context{.out = out, .err = err, .services = {}};
  for (std::size_t k = 1; k < 50; ++k) {
    std::vector<std::string> with_part = args;
    with_part.insert(with_part.end(), {"--part", std::to_string(k)});
    out.str("");
    err.str("");
    if (run(with_part, context) != 0) return k - 1;
  }
  return 0;
}

TEST(Readme, ThePermissionsExampleAttachesAsManyPartsAsTheCommandPrints) {
  const std::string text = readme();
  ASSERT_FALSE(text.empty()) << "README.md not read";
  std::smatch said;
  // PARTS=N   # as `drossmark permissions` said on standard error (N for every rule)
  ASSERT_TRUE(std::regex_search(text, said, std::regex(R"(PARTS=(\d+) +#[^\n]*\((\d+) for every rule)")))
      << "the example's PARTS line is gone";
  const std::size_t parts = std::stoul(said[1].str());
  EXPECT_EQ(said[2].str(), said[1].str());
  // The command the example runs for each part, without its --part.
  std::smatch command;
  ASSERT_TRUE(std::regex_search(text, command, std::regex(R"(\n +drossmark (permissions[^\n]*?) --part "\$k")")));
  const auto args = words(command[1].str());
  EXPECT_EQ(parts, parts_printed(args)) << "README.md's example: drossmark " << command[1].str();
  // Without options the command asks for every rule too, and says the same count.
  EXPECT_EQ(parts, parts_printed({"permissions"}));
}

}  // namespace
}  // namespace drossmark::cli::app
