// Every rule of the product, one line per rule class, in the order scans and plans list them.
// Explicit on purpose: no static-initialisation registration, so the order never depends on the linker.
// A rule module adds its header here and one register_rule<...>() line below.
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_instance.hpp"
#include "drossmark/rules/registry.hpp"

namespace drossmark::rules::registry::detail {
void register_catalogue() {
  // Idle resources: compute and network.
  register_rule<idle::idle_instance::IdleEC2Instance>();
  register_rule<idle::dormant_nat_gateway::IdleNATGateway>();
  register_rule<idle::dormant_load_balancer::IdleLoadBalancer>();
}
}  // namespace drossmark::rules::registry::detail
