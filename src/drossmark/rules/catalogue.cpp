// Every rule of the product, one line per rule class, in the order scans and plans list them.
// Explicit on purpose: no static-initialisation registration, so the order never depends on the linker.
#include "drossmark/rules/registry.hpp"

namespace drossmark::rules::registry::detail {
void register_catalogue() {
  // register_rule<idle::idle_instance::IdleEC2Instance>();
}
}  // namespace drossmark::rules::registry::detail
