// Every rule of the product, one line per rule class, in the order scans and plans list them.
// Explicit on purpose: no static-initialisation registration, so the order never depends on the linker.
// A rule module adds its header here and one register_rule<...>() line below.
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_instance.hpp"
#include "drossmark/rules/orphaned/dormant_credentials.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/overprovisioned/batchable_model_traffic.hpp"
#include "drossmark/rules/overprovisioned/fargate_without_autoscaling.hpp"
#include "drossmark/rules/overprovisioned/oversized_database_instance.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/rules/registry.hpp"

namespace drossmark::rules::registry::detail {
void register_catalogue() {
  // Idle resources: compute and network.
  register_rule<idle::idle_instance::IdleEC2Instance>();
  register_rule<idle::dormant_nat_gateway::IdleNATGateway>();
  register_rule<idle::dormant_load_balancer::IdleLoadBalancer>();
  // Orphaned resources: buckets and secrets.
  register_rule<orphaned::orphan_bucket::OrphanedS3Bucket>();
  register_rule<orphaned::dormant_credentials::UnusedSecret>();
  // Overprovisioned resources: compute and databases.
  register_rule<overprovisioned::oversized_instance::OversizedEC2Instance>();
  register_rule<overprovisioned::fargate_without_autoscaling::ECSFargateServiceWithoutAutoscaling>();
  register_rule<overprovisioned::oversized_database_instance::OversizedRDSInstance>();
  register_rule<overprovisioned::batchable_model_traffic::BatchCompatibleBedrockTraffic>();
}
}  // namespace drossmark::rules::registry::detail
