#pragma once
// Instance families and sizes: the generation distance between families, the sizes a family offers,
// and the next smaller size of a rightsizing. Written for EC2 instance types and used as well for the
// "db." classes of RDS, which follow the same naming. Not here: their prices (money.hpp).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drossmark::rules::kit {

// The distance between an older family and its successor: the first run of digits of each family's
// text after its last "." ("m4" -> 4, "db.m6i" -> 6), new minus old, never below 1; 1 when either has
// no digits ("i3" -> "i3en" gives 1).
int generation_gap(std::string_view old_family, std::string_view new_family);

// Whether size ("large", "2xlarge", "metal") is one of the sizes listed for a family.
bool size_offered(std::string_view size, std::initializer_list<std::string_view> sizes);

// The next smaller size on a size ladder (smallest first). A size off the ladder, or the smallest,
// has none. With the family's offered sizes known (smallest first, off-ladder sizes included), the
// step goes to the family's own next smaller size, so no size the family lacks (m5.medium,
// db.r5.medium) is ever recommended; the family's smallest size has none.
std::optional<std::string> next_size_down(std::string_view size, const std::vector<std::string>& ladder,
                                          const std::vector<std::string>* family_sizes);

}  // namespace drossmark::rules::kit
