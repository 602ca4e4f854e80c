/*
 * Turns completed SageMaker training jobs that ran without managed Spot into findings carrying an
 * estimated on-demand cost and Spot saving. scan lists the jobs of the lookback window, then gives
 * them to a walk with two callbacks: read_ahead fetches a job's description and tags early, and
 * the judging callback consumes those answers through the job's JobAhead. Both callbacks test the
 * same conditions in the same order, so a change to one belongs in the other too. Prices come from
 * the table here, and every finding built is marked as priced from it.
 */
#include "drossmark/rules/modernization/on_demand_training_jobs.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::modernization::on_demand_training_jobs {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.modernization.on_demand_training_jobs";

const std::map<std::string, double> TRAINING_HOURLY_PRICE = {
    {"ml.m5.large", 0.138},     {"ml.m5.xlarge", 0.275},     {"ml.m5.2xlarge", 0.55},
    {"ml.m5.4xlarge", 1.1},     {"ml.m5.12xlarge", 3.3},     {"ml.c5.xlarge", 0.238},
    {"ml.c5.2xlarge", 0.476},   {"ml.c5.4xlarge", 0.952},    {"ml.c5.9xlarge", 2.142},
    {"ml.g4dn.xlarge", 0.736},  {"ml.g4dn.2xlarge", 0.94},   {"ml.g5.xlarge", 1.408},
    {"ml.g5.2xlarge", 1.515},   {"ml.p3.2xlarge", 4.284},    {"ml.p3.8xlarge", 14.688},
    {"ml.p3.16xlarge", 28.152}, {"ml.p4d.24xlarge", 37.688},
};

constexpr const char* IMPACT_REACH_REASON =
    "Advisory only — existing job is complete; recommendation applies to future training jobs. Spot training "
    "requires checkpointing support.";

// The cast cuts off decimals instead of rounding. 0.7 * 100 comes to exactly 70 in double
// arithmetic, but a share of 0.29 would give 28.999... and read as 28, so check the result when
// the constant changes.
int spot_savings_percent() {
  return static_cast<int>(SPOT_SAVINGS_PCT * 100);
}

// Billable seconds as the description gives them; only without that figure, the training run's
// length; else 0. A reported 0 stays 0.
double billable_seconds(const Json& job) {
  // A null counts as absent and falls through to the start and end times. A value of another type
  // throws, which ends this job in the walk's outer catch.
  auto billed = job.find("BillableTimeInSeconds");
  if (billed != job.end() && !billed->is_null()) {
    if (!billed->is_number()) throw std::invalid_argument("BillableTimeInSeconds is not a number");
    return billed->get<double>();
  }
  const auto start = json_string(job, "TrainingStartTime");
  const auto end = json_string(job, "TrainingEndTime");
  if (!start || !end) return 0.0;
  // Microseconds divided down to seconds: a start of 10:00:00 and an end of 11:30:00 give
  // 5,400,000,000 microseconds, hence 5400.0.
  return static_cast<double>(Timestamp::parse_iso(*end).micros_since(Timestamp::parse_iso(*start))) / 1e6;
}

// Used by both read_ahead and the walk, so a read the walk has to make itself sends the same
// request as one made early.
Json description_read(aws::Client& sagemaker, const std::string& name) {
  return sagemaker.call("DescribeTrainingJob", {{"TrainingJobName", name}});
}
// Every page of the job's tags, as one array.
Json tags_read(aws::Client& sagemaker, const std::string& arn) {
  // The elements are whole answer pages, not tags; job_tags takes the "Tags" member out of each.
  return Json(sagemaker.paginate_all("ListTags", {{"ResourceArn", arn}}));
}

// The job's tags. DescribeTrainingJob does not carry them, so they are read with ListTags, for jobs
// that would be reported only.
TagMap job_tags(aws::Client& sagemaker, const std::string& arn, const kit::CallAhead& ahead) {
  // Pages are merged into one map, where a key met again on a later page replaces the earlier
  // value.
  TagMap tags;
  for (const Json& page : ahead.take([&] { return tags_read(sagemaker, arn); }))
    for (auto& [k, v] : kit::tags_from_list(kit::members(page, "Tags"))) tags[k] = v;
  return tags;
}

// A job's reads made ahead (read_ahead): its description and its tags, each as answered or as it failed.
struct JobAhead {
  kit::CallAhead described;
  kit::CallAhead tags;
};

// A job's reads ahead, the walk's own under its conditions: its description, and the tags of a job
// not trained on Spot. Nothing recorded.
void read_ahead(aws::Client& sagemaker, const Json& summary, JobAhead& ahead) {
  // Both texts are taken before either call, as in the walk, so an entry that throws here spends
  // no request.
  const std::string name = kit::required_text(summary, "TrainingJobName", "ListTrainingJobs");
  const std::string arn = kit::required_text(summary, "TrainingJobArn", "ListTrainingJobs");
  // A null result means there is no description to judge by. The tags are not fetched then,
  // because the walk stops at the failed description as well.
  const Json* job = ahead.described.make([&] { return description_read(sagemaker, name); });
  // A missing flag counts as false, so the job is treated as on demand. A Spot job ends here and
  // costs no ListTags call.
  if (!job || json_bool(*job, "EnableManagedSpotTraining").value_or(false)) return;
  (void)billable_seconds(*job);  // the walk goes no further when the job's times cannot be read
  ahead.tags.make([&] { return tags_read(sagemaker, arn); });
}

// No public copy of AWS's SageMaker training prices exists for the pricing snapshot: every job is
// priced from the built-in table, and its finding says so.
void mark_table_price(kit::PriceTrail& trail, const std::string& instance_type, const std::string& region) {
  // Looked up again apart from training_hourly_price, because the price alone cannot tell a listed
  // type from a defaulted one: ml.m5.xlarge and an unlisted type both come back as 0.275.
  const auto listed = TRAINING_HOURLY_PRICE.find(instance_type);
  const std::string price = float_text(training_hourly_price(instance_type));
  trail.fallback("No AWS list price for SageMaker training in the pricing snapshot: " + instance_type +
                 " in " + region + " priced at the built-in table's $" + price + "/hr" +
                 (listed == TRAINING_HOURLY_PRICE.end() ? " (its default for a type the table lacks)" : "") +
                 ", not AWS's list price for the region");
}
}  // namespace

// The whole name has to match, case included. ml.g5.4xlarge, for instance, is not in the table and
// gets the default 0.275, not a figure scaled from the other ml.g5 sizes.
double training_hourly_price(const std::string& instance_type) {
  auto it = TRAINING_HOURLY_PRICE.find(instance_type);
  return it == TRAINING_HOURLY_PRICE.end() ? DEFAULT_HOURLY_PRICE : it->second;
}

// The api_calls list has to follow the calls scan makes. list_tags is conditional because a Spot
// job is dropped before its tags are needed.
OnDemandTrainingJobAdvisory::OnDemandTrainingJobAdvisory()
    : BaseRule({
          .rule_id = "AWS-SM-004",
          .resource_type = "sagemaker:training-job",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SM-004"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("sagemaker", "list_training_jobs", "fixed", 1,
                                          "Paginated list of training jobs in lookback window"),
                        ApiCallDescriptor("sagemaker", "describe_training_job", "per_resource", 1,
                                          "Fetch instance config and spot flag per job"),
                        ApiCallDescriptor("sagemaker", "list_tags", "per_resource_conditional", 1,
                                          "Tag fetch per on-demand training job")},
      }) {}

// A bad threshold or a failed listing throws out of scan, since both lie outside the per-job try.
// Trouble with a single job ends that job only.
std::vector<Finding> OnDemandTrainingJobAdvisory::scan(aws::Session& session, const std::string& region,
                                                       const std::string& tenant_id,
                                                       ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  const double lookback_days = s.threshold("lookback_days", LOOKBACK_DAYS);
  // Without a registered limit the find gives null and the value is used as it stands. The check
  // comes before the client is created, so a rejected value costs no AWS call.
  if (const auto* limit = threshold_limits::find(rule_id(), "lookback_days");
      limit && !threshold_limits::accepts(*limit, lookback_days))
    throw std::invalid_argument("AWS-SM-004 threshold lookback_days must be " + limit->accepted + ", got " +
                                float_text(lookback_days));
  const Json lookback_evidence = s.threshold_json("lookback_days", LOOKBACK_DAYS);
  auto sagemaker = s.client("sagemaker");
  s.account_id_from_sts();
  // With 30 days and a scan at noon on 31 March, the cutoff is noon on 1 March. It is compared
  // with the creation time, so a job created before it is left out even if it finished later.
  const Timestamp cutoff = s.scan_time().plus_days(-lookback_days);

  std::vector<Finding> findings;
  const Json params = {{"CreationTimeAfter", cutoff.isoformat()}, {"StatusEquals", "Completed"}};
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = sagemaker->paginate_all("ListTrainingJobs", params);
  kit::ItemReads item_reads(s, {{"sagemaker", "DescribeTrainingJob"}, {"sagemaker", "ListTags"}},
                            listed_pages, "TrainingJobSummaries");
  // These pointers lead into listed_pages, which must stay alive and unchanged until the walk is
  // over.
  std::vector<const Json*> summaries = kit::items_of(listed_pages, "TrainingJobSummaries");
  // The jobs' descriptions and tags are read side by side; the walk judges each in listing order.
  kit::walk_with_reads_ahead<JobAhead>(
      summaries.size(), kit::reads_at_once({{"sagemaker", "DescribeTrainingJob"}, {"sagemaker", "ListTags"}}),
      [&](std::size_t i, JobAhead& ahead) { read_ahead(*sagemaker, *summaries[i], ahead); },
      [&](std::size_t i, JobAhead& ahead) {
        const Json& summary = *summaries[i];
        try {
          // Held until the end of the try block, so the turn covers the early returns below as
          // well.
          const auto turn = item_reads.item();
          const std::string name = kit::required_text(summary, "TrainingJobName", "ListTrainingJobs");
          const std::string arn = kit::required_text(summary, "TrainingJobArn", "ListTrainingJobs");
          Json job;
          try {
            // Takes the answer read_ahead got, or makes the call now when nothing was read ahead.
            // A failure is counted as one job, and the return leaves this callback, not scan.
            job = ahead.described.take([&] { return description_read(*sagemaker, name); });
          } catch (const std::exception& e) {
            log::get(LOGGER)->debug("Failed to describe training job {}: {}", name, e.what());
            s.absorb_failure("sagemaker:DescribeTrainingJob", e, 1);
            return;
          }
          if (json_bool(job, "EnableManagedSpotTraining").value_or(false)) return;

          const Json* config = json_object(job, "ResourceConfig");
          // A job without a readable type becomes "unknown", which the table lacks, so it is still
          // reported, at the default price.
          const std::string instance_type =
              config ? json_string(*config, "InstanceType").value_or("unknown") : std::string("unknown");
          Json instance_count = 1;
          // The count stays a JSON number so that the evidence shows it as AWS answered it;
          // without one, a single instance is assumed.
          if (config && json_number(*config, "InstanceCount")) instance_count = config->at("InstanceCount");

          // Worked out before the tags are read, matching read_ahead: a job whose times cannot be
          // read throws here and needs no tags.
          const double seconds = billable_seconds(job);
          const double hours = seconds != 0 ? seconds / 3600 : 0.0;

          // Unreadable tags leave the exemption unknown: the job is not reported, and the failure recorded.
          const auto read_tags =
              s.checked_tags("sagemaker:ListTags", [&] { return job_tags(*sagemaker, arn, ahead.tags); });
          if (!read_tags) {
            log::get(LOGGER)->debug("Failed to list tags for training job {}", name);
            return;
          }
          const TagMap& tags = *read_tags;
          if (s.is_exempt(name, tags)) return;

          // Two ml.p3.2xlarge instances for 7200 seconds: 4.284 * 2 * 2 hours = 17.136, rounded to
          // 17.14.
          const double cost =
              round_half_even(training_hourly_price(instance_type) * instance_count.get<double>() * hours, 2);
          // Taken from the rounded cost, so it can be recomputed from the evidence: 17.14 * 0.7 =
          // 11.998, shown as 12.00.
          const double saving = round_half_even(cost * SPOT_SAVINGS_PCT, 2);
          const bool untagged = !kit::has_owner_tag(tags);
          // The first signal is constant, since Spot jobs have already returned. Only ownership
          // varies: an owner tag lowers its score from 1.0 to 0.3. The two weights add up to 1.
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_spot_training", .value = true, .weight = 0.7, .score = 1.0},
              {.name = "ownership", .value = untagged, .weight = 0.3, .score = untagged ? 1.0 : 0.3},
          });

          // Seconds are cut to a whole number here, while the hours come from the uncut figure:
          // 5400.9 seconds shows as 5400 and 1.5 hours.
          Json evidence = {
              {"training_job_name", name},
              {"training_job_arn", arn},
              {"instance_type", instance_type},
              {"instance_count", instance_count},
              {"billable_seconds", static_cast<long long>(std::trunc(seconds))},
              {"billable_hours", seconds != 0 ? Json(round_half_even(hours, 2)) : Json(0)},
              {"enable_managed_spot_training", false},
              {"estimated_on_demand_cost_usd", cost},
              {"estimated_spot_savings_usd", saving},
              {"spot_savings_pct", spot_savings_percent()},
              {"lookback_days", lookback_evidence},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", "approximate"},
          };
          // The price note has to be written before the evidence is moved into the finding below.
          kit::PriceTrail price_trail;
          mark_table_price(price_trail, instance_type, region);
          price_trail.mark(evidence);
          findings.push_back(s.finding({
              .resource_id = name,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = BlastRadiusLevel::LOW,
              .ownership_signal = untagged ? kit::OwnershipSignal::UNOWNED : kit::OwnershipSignal::OWNED,
              // The saving is carried in the evidence only: the job is finished, nothing recurs monthly.
              .estimated_monthly_waste_usd = std::nullopt,
          }));
        } catch (...) {
          // Catches exceptions of any type, so one malformed entry does not stop the rest. The
          // finding is added as the last step, so a job that throws leaves no partial finding
          // behind.
          s.skip_item("sagemaker:ListTrainingJobs", summary, "TrainingJobName");
        }
      });
  return findings;
}

// The percentage in the text comes from the same constant as the saving in the evidence, so the
// two stay in step when it changes.
Remediation OnDemandTrainingJobAdvisory::generate_remediation(const Finding&) const {
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Training code supports checkpointing and resuming from checkpoints",
                        "Model training tolerates 2-minute interruption notice",
                        "S3 checkpoint path is configured in the estimator"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Revert EnableManagedSpotTraining=False on affected estimators if interruption rate "
                         "proves unworkable"},
      .reversible = true,
      .risk_summary =
          "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future training job configs. "
          "Expect ~" +
          std::to_string(spot_savings_percent()) +
          "% compute savings. Jobs can be interrupted; ensure the training script checkpoints progress.",
  };
}

// Checks the shape of the resource but not its content. scan sets LOW on its findings directly, so
// a change here has to be made there too.
BlastRadiusLevel OnDemandTrainingJobAdvisory::assess_impact_reach(aws::Session&, const Json& resource,
                                                                  const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::modernization::on_demand_training_jobs
