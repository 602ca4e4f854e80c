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

// An id is taken whole or by its unique start; one that begins several ids is refused naming them,
// and none found is left to the caller to say.
TEST(IdFromPrefix, TakesAUniqueStartAndRefusesAnAmbiguousOne) {
  const std::string a = "3f2a9c1e-0000-4000-8000-000000000001", b = "3f2a9c1e-0000-4000-8000-000000000002";
  EXPECT_EQ(id_from_prefix("3f2a", {a}, "--scan-id"), a);
  EXPECT_EQ(id_from_prefix(a, {a}, "--scan-id"), a);
  EXPECT_EQ(id_from_prefix("zz", {}, "--scan-id"), std::nullopt);
  try {
    id_from_prefix("3f2a", {a, b}, "--scan-id");
    FAIL() << "an ambiguous start was taken";
  } catch (const scan::errors::UsageError& e) {
    EXPECT_EQ(std::string(e.what()), "--scan-id: '3f2a' begins more than one id: " + a + ", " + b);
  }
}

// The commands that delete or act (scans delete, remediate) take no id from its first few characters:
// a short start is refused before the store is asked which ids it begins, unless it is a whole id.
TEST(IdFromPrefix, ActingCommandsNeedEightCharacters) {
  const std::string a = "3f2a9c1e-0000-4000-8000-000000000001";
  for (const std::string typed : {"3", "3f2a9c1"}) {
    try {
      id_from_prefix(typed, {a}, "scan id", MIN_ACTING_PREFIX);
      FAIL() << typed << " was taken for " << a;
    } catch (const scan::errors::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("at least 8 characters"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(id_from_prefix("3f2a9c1e", {a}, "scan id", MIN_ACTING_PREFIX), a);
  EXPECT_EQ(id_from_prefix("x1", {"x1", "x1-2"}, "finding id", MIN_ACTING_PREFIX), "x1");  // a whole short id
}

}  // namespace
}  // namespace drossmark::cli::store_commands
