/*
 * Builds what rule tests run on: a scripted AWS account, tagging-listing answers, price snapshots
 * on disk and scans whose look-up failures can be read back. A test scripts the fake first, since
 * a rule reads its answers during the scan, then picks findings out by id and may run their
 * commands against an emulator. The snapshot files are shared state: their paths collect in one
 * process-wide list whose destructor removes them.
 */
#include "rules/rule_test_support.hpp"

#include "support/references_support.hpp"
#include "support/script_runs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

namespace drossmark::testing {
namespace {
struct TempFiles {
  std::vector<std::filesystem::path> paths;
  // The error_code overload keeps remove from throwing: an exception leaving a destructor would
  // end the process, and a file already gone does not matter here.
  ~TempFiles() {
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove(p, ec);
  }
};
TempFiles& temp_files() {
  static TempFiles files;
  return files;
}
}  // namespace

std::shared_ptr<FakeAws> fake_account() {
  auto aws = std::make_shared<FakeAws>();
  aws->on("sts", "GetCallerIdentity", {{"Account", TEST_ACCOUNT}, {"Arn", "arn:aws:iam::111122223333:user/t"}});
  // Empty answers are fallbacks so that a test can script the same call with its own;
  // script_tag_listing does so for GetResources.
  aws->fallback("resourcegroupstaggingapi", "GetResources", {{"ResourceTagMappingList", Json::array()}});
  // A resource's own tag read, made before it is proposed for removal: none beyond the listing's.
  aws->fallback("s3", "GetBucketTagging", {{"TagSet", Json::array()}});
  aws->fallback("logs", "ListTagsLogGroup", {{"tags", Json::object()}});
  aws->fallback("lambda", "ListTags", {{"Tags", Json::object()}});
  return aws;
}

Json tag_mapping(const std::string& arn, const Json& tags) {
  Json list = Json::array();
  for (const auto& [key, value] : tags.items()) list.push_back({{"Key", key}, {"Value", value}});
  return {{"ResourceARN", arn}, {"Tags", list}};
}

std::string constraint_region(const Json& constraint) {
  // is_string is tested first because get<std::string>() throws on a null constraint.
  if (!constraint.is_string() || constraint.get<std::string>().empty()) return "us-east-1";
  return constraint == "EU" ? "eu-west-1" : constraint.get<std::string>();
}

void script_tag_listing(FakeAws& aws, const std::map<std::string, std::vector<Json>>& entries_by_type) {
  // The map is captured by copy because the handler runs later, when the caller's map may be gone.
  aws.handle("resourcegroupstaggingapi", "GetResources", [entries_by_type](const Json& p, const std::string&) {
    const Json types = p.value("ResourceTypeFilters", Json::array());
    // The request shape is checked so that a rule that asks for several types, or leaves the page
    // size out (read as 0), gets an error instead of passing unnoticed.
    if (types.size() != 1 || !types[0].is_string() || p.value("ResourcesPerPage", 0) != 100)
      throw ::aws::ServiceError("InvalidParameterException", "one type at 100 a page expected", 400, "GetResources");
    Json list = Json::array();
    if (auto it = entries_by_type.find(types[0].get<std::string>()); it != entries_by_type.end())
      for (const Json& entry : it->second) list.push_back(entry);
    // AWS ends the pages with an empty token.
    return Json{{"ResourceTagMappingList", list}, {"PaginationToken", ""}};
  });
}

std::shared_ptr<const pricing::snapshot::SnapshotLoader> snapshot_of(const Json& prices) {
  static std::atomic<int> counter{0};
  // The process id separates test binaries running side by side, the counter separates snapshots
  // within one: the first two of process 4211 end in -4211-0.json and -4211-1.json.
  auto path = std::filesystem::temp_directory_path() /
              ("drossmark-snapshot-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader is given its path.
  std::ofstream(path) << json_text(Json{{"generated_at", "2025-01-01T00:00:00Z"}, {"prices", prices}});
  temp_files().paths.push_back(path);
  return std::make_shared<const pricing::snapshot::SnapshotLoader>(path);
}

const core::schemas::Finding* finding_for(const std::vector<core::schemas::Finding>& findings,
                                          const std::string& resource_id) {
  for (const auto& f : findings)
    if (f.resource_id == resource_id) return &f;
  return nullptr;
}

const core::schemas::Finding* finding_for(const std::vector<core::schemas::Finding>& findings,
                                          const std::string& rule_id, const std::string& resource_id) {
  for (const auto& f : findings)
    if (f.rule_id == rule_id && f.resource_id == resource_id) return &f;
  return nullptr;
}

void expect_spare_scripts_succeed(const std::vector<core::schemas::Finding>& findings,
                                  const std::vector<std::pair<std::string, std::string>>& spare,
                                  const std::string& emulator_url) {
  std::vector<std::pair<std::string, std::future<ScriptRun>>> runs;
  for (const auto& [rule, resource] : spare) {
    const core::schemas::Finding* f = finding_for(findings, rule, resource);
    if (!f) {
      ADD_FAILURE() << "no " << rule << " finding for " << resource;
      continue;
    }
    EXPECT_EQ(f->evidence["depended_on_by"], Json::array()) << resource;
    if (!f->remediation || !f->remediation->cli_script) {
      ADD_FAILURE() << resource << " has no command";
      continue;
    }
    // The script is copied into the lambda, and launch::async starts it without waiting for get(),
    // so the commands can overlap.
    runs.emplace_back(resource, std::async(std::launch::async, [emulator_url, script = *f->remediation->cli_script] {
                        return run_with_aws_cli(script, emulator_url);
                      }));
  }
  for (auto& [resource, pending] : runs) {
    const ScriptRun run = pending.get();
    EXPECT_EQ(run.status, 0) << resource << "\n" << run.output;
  }
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

RuleRun scan_recording_lookups(const core::detector_core::BaseRule& rule, ::aws::Session& session,
                               const std::string& region, core::ScanOptions options) {
  core::LookupFailureLog log;
  if (!options.scan_time) options.scan_time = scan_time();
  options.lookup_failures = &log;
  RuleRun run;
  run.findings = rule.scan(session, region, "test-tenant", std::move(options));
  // The options point at the local log, so its items are taken out before it goes out of scope.
  run.lookups = log.items();
  return run;
}

void script_no_dependents(FakeAws& aws) { script_no_references(aws); }

}  // namespace drossmark::testing
