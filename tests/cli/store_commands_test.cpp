#include "drossmark/cli/store_commands.hpp"

#include <gtest/gtest.h>

namespace drossmark::cli::store_commands {
namespace {

// A page names the rows it shows by their place in the ranked list, so "--offset 22" reads as the
// last two of 24 and not as two findings of 24.
TEST(PagingNote, SaysWhichRowsOfHowManyAreShown) {
  struct Case {
    std::size_t shown;
    long long total, offset;
    std::string note;
  };
  const std::string how = "; --offset N and --limit N show others, --all shows every one";
  const std::vector<Case> cases = {
      {24, 24, 0, ""},
      {0, 0, 0, ""},
      {100, 150, 0, "showing findings 1-100 of 150" + how},
      {2, 24, 22, "showing findings 23-24 of 24" + how},
      {1, 24, 23, "showing finding 24 of 24" + how},
      {0, 24, 30, "showing none of 24 findings: --offset 30 is past the last" + how},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paging_note(c.shown, c.total, c.offset), c.note) << c.shown << " " << c.total << " " << c.offset;
}

}  // namespace
}  // namespace drossmark::cli::store_commands
