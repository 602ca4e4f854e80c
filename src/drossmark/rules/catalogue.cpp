// Every rule of the product, one line per rule class, in the order scans and plans list them.
// Explicit on purpose: no static-initialisation registration, so the order never depends on the linker.
// A rule module adds its header here and one line below, e.g.
//   #include "drossmark/rules/idle/idle_instance.hpp"
//   register_rule<idle::idle_instance::IdleEC2Instance>();
#include "drossmark/rules/registry.hpp"

namespace drossmark::rules::registry::detail {
void register_catalogue() {}
}  // namespace drossmark::rules::registry::detail
