// Every rule of the product, one line per rule class, in the order scans and plans list them.
// Explicit on purpose: no static-initialisation registration, so the order never depends on the linker.
// A rule module adds its header here and one register_rule<...>() line below.
#include "drossmark/rules/commitment_mismatch/cache_without_reservations.hpp"
#include "drossmark/rules/commitment_mismatch/low_savings_plan_coverage.hpp"
#include "drossmark/rules/commitment_mismatch/reservation_expiry_lookahead.hpp"
#include "drossmark/rules/commitment_mismatch/underused_provisioned_throughput.hpp"
#include "drossmark/rules/commitment_mismatch/underused_savings_plan.hpp"
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_bucket.hpp"
#include "drossmark/rules/idle/idle_function.hpp"
#include "drossmark/rules/idle/idle_inference_endpoint.hpp"
#include "drossmark/rules/idle/idle_instance.hpp"
#include "drossmark/rules/idle/idle_log_group.hpp"
#include "drossmark/rules/idle/idle_nosql_table.hpp"
#include "drossmark/rules/idle/idle_warehouse_cluster.hpp"
#include "drossmark/rules/modernization/extended_support_database.hpp"
#include "drossmark/rules/modernization/function_graviton_adoption.hpp"
#include "drossmark/rules/modernization/older_generation_database.hpp"
#include "drossmark/rules/modernization/older_generation_instance.hpp"
#include "drossmark/rules/modernization/on_demand_training_jobs.hpp"
#include "drossmark/rules/modernization/tasks_without_graviton.hpp"
#include "drossmark/rules/orphaned/dormant_credentials.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"
#include "drossmark/rules/orphaned/unused_custom_model.hpp"
#include "drossmark/rules/overprovisioned/batchable_model_traffic.hpp"
#include "drossmark/rules/overprovisioned/fargate_without_autoscaling.hpp"
#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"
#include "drossmark/rules/overprovisioned/mistyped_block_volume.hpp"
#include "drossmark/rules/overprovisioned/oversized_database_instance.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/rules/overprovisioned/redundant_audit_trail.hpp"
#include "drossmark/rules/overprovisioned/storage_class_fit.hpp"
#include "drossmark/rules/overprovisioned/versioning_without_lifecycle.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"
#include "drossmark/rules/schedule_blindness/schedule_blind_warehouse.hpp"

namespace drossmark::rules::registry::detail {
// Runs 39 register_rule calls, each naming one class by its full namespace, which follows the path
// of its header. An #include on its own registers nothing: a rule whose line is left out here
// still compiles, but this function never registers it. The reverse mistake, a line without its
// header, stops the build. The groups are comments only. What sets a rule's place is the position
// of its call, so moving a line is a visible change to the listing even when no rule's behaviour
// changes.
void register_catalogue() {
  // Idle resources: compute and network.
  register_rule<idle::idle_instance::IdleEC2Instance>();
  // The namespace and the class are named separately: dormant_nat_gateway is the module, and
  // IdleNATGateway is the class inside it. Search for the module name to find the header, and for
  // the class name to find its uses.
  register_rule<idle::dormant_nat_gateway::IdleNATGateway>();
  register_rule<idle::dormant_load_balancer::IdleLoadBalancer>();
  register_rule<idle::idle_function::IdleLambdaFunction>();
  register_rule<idle::idle_inference_endpoint::IdleSageMakerEndpoint>();
  // Idle resources: data and logs.
  register_rule<idle::idle_bucket::IdleS3Bucket>();
  // The module and the class use different words for the same rule here too (nosql_table and
  // DynamoDBTable), so renaming one does not rename the other.
  register_rule<idle::idle_nosql_table::IdleDynamoDBTable>();
  register_rule<idle::idle_log_group::IdleCloudWatchLogGroup>();
  register_rule<idle::idle_warehouse_cluster::IdleRedshiftCluster>();
  // Orphaned resources.
  register_rule<orphaned::orphan_machine_image::OrphanedAMI>();
  // Eleventh in the listing: nine idle rules and the machine image rule come before it. A rule
  // inserted higher up pushes this one and those below it down by one.
  register_rule<orphaned::orphan_volume_backup::OrphanedEBSSnapshot>();
  register_rule<orphaned::orphan_firewall_group::OrphanedSecurityGroup>();
  register_rule<orphaned::registry_without_lifecycle::ECRNoLifecyclePolicy>();
  register_rule<orphaned::stale_multipart_uploads::IncompleteMultipartUploads>();
  register_rule<orphaned::unused_custom_model::UnusedCustomBedrockModel>();
  // The lines do not follow the alphabetical order of the includes: orphan_bucket.hpp is the
  // second header of its group, while its rule is the seventh of the eight orphaned ones. Sorting
  // these calls to match the includes would reorder the listing.
  register_rule<orphaned::orphan_bucket::OrphanedS3Bucket>();
  register_rule<orphaned::dormant_credentials::UnusedSecret>();
  // Overprovisioned resources: compute, databases and model traffic.
  register_rule<overprovisioned::oversized_instance::OversizedEC2Instance>();
  // Nineteenth in the listing, after nine idle rules, eight orphaned ones and the first of this
  // group.
  register_rule<overprovisioned::fargate_without_autoscaling::ECSFargateServiceWithoutAutoscaling>();
  register_rule<overprovisioned::oversized_database_instance::OversizedRDSInstance>();
  register_rule<overprovisioned::batchable_model_traffic::BatchCompatibleBedrockTraffic>();
  // Overprovisioned resources: storage, logging and trails.
  register_rule<overprovisioned::mistyped_block_volume::WrongTypeEBSVolume>();
  register_rule<overprovisioned::storage_class_fit::S3StorageClassOptimization>();
  register_rule<overprovisioned::versioning_without_lifecycle::VersioningWithoutLifecycle>();
  register_rule<overprovisioned::log_group_without_retention::NoRetentionLogGroup>();
  register_rule<overprovisioned::redundant_audit_trail::RedundantCloudTrail>();
  // Commitment mismatches: provisioned throughput, reservations and Savings Plans.
  register_rule<commitment_mismatch::underused_provisioned_throughput::UnderUtilisedBedrockPT>();
  // Only the type is given here. The rule's id (AWS-ELASTICACHE-001), category, permissions and
  // API calls are set in its own constructor, so moving this line to another group changes its
  // place in the listing but not the category it reports.
  register_rule<commitment_mismatch::cache_without_reservations::ElastiCacheClustersWithoutReservedNodes>();
  register_rule<commitment_mismatch::reservation_expiry_lookahead::RIExpirationLookahead>();
  register_rule<commitment_mismatch::underused_savings_plan::UnderutilizedSavingsPlan>();
  register_rule<commitment_mismatch::low_savings_plan_coverage::LowSavingsPlanCoverage>();
  // Schedule blindness.
  register_rule<schedule_blindness::schedule_blind_instance::ScheduleBlindEC2Instance>();
  register_rule<schedule_blindness::schedule_blind_warehouse::ScheduleBlindRedshiftCluster>();
  // Modernization.
  register_rule<modernization::tasks_without_graviton::ECSTasksNotUsingGraviton>();
  register_rule<modernization::older_generation_instance::OlderGenEC2Instance>();
  register_rule<modernization::older_generation_database::OlderGenRDSInstance>();
  register_rule<modernization::extended_support_database::RDSExtendedSupport>();
  register_rule<modernization::on_demand_training_jobs::OnDemandTrainingJobAdvisory>();
  // Thirty-ninth and last. A rule added after this line leaves the place of the others as it is,
  // while one added to an earlier group shifts the ones that follow.
  register_rule<modernization::function_graviton_adoption::LambdaGravitonAdoption>();
}
}  // namespace drossmark::rules::registry::detail
