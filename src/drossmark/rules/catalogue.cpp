// Every rule of the product, one line per rule class, in the order scans and plans list them.
// Explicit on purpose: no static-initialisation registration, so the order never depends on the linker.
// A rule module adds its header here and one register_rule<...>() line below.
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_instance.hpp"
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"
#include "drossmark/rules/orphaned/unused_custom_model.hpp"
#include "drossmark/rules/registry.hpp"

namespace drossmark::rules::registry::detail {
void register_catalogue() {
  // Idle resources: compute and network.
  register_rule<idle::idle_instance::IdleEC2Instance>();
  register_rule<idle::dormant_nat_gateway::IdleNATGateway>();
  register_rule<idle::dormant_load_balancer::IdleLoadBalancer>();
  // Orphaned resources: images, snapshots, network and registries.
  register_rule<orphaned::orphan_machine_image::OrphanedAMI>();
  register_rule<orphaned::orphan_volume_backup::OrphanedEBSSnapshot>();
  register_rule<orphaned::orphan_firewall_group::OrphanedSecurityGroup>();
  register_rule<orphaned::registry_without_lifecycle::ECRNoLifecyclePolicy>();
  // Orphaned resources: uploads and models.
  register_rule<orphaned::stale_multipart_uploads::IncompleteMultipartUploads>();
  register_rule<orphaned::unused_custom_model::UnusedCustomBedrockModel>();
}
}  // namespace drossmark::rules::registry::detail
