#include "drossmark/providers/aws/scanner.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "aws/pacing.hpp"
#include "aws/pagination.hpp"
#include "aws/client.hpp"
#include "aws/wire.hpp"
#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/core/region_codes.hpp"
#include "drossmark/core/remediation_stamp.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/providers/aws/organizations.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/references/closures.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::providers::aws::scanner {
namespace {
const char* LOGGER = "drossmark.providers.aws.scanner";

// An error's text as a warning line tells it: at most WARNED characters (a line of the scan's output
// stays within 300), cut on a character's boundary; the whole text is kept with the failure
// (`drossmark findings --failures`).
std::string within_a_line(const std::string& text) {
  constexpr std::size_t WARNED = 200;
  const auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  if (static_cast<std::size_t>(std::count_if(text.begin(), text.end(), lead)) <= WARNED) return text;
  std::size_t chars = 0, at = 0;
  for (; at < text.size(); ++at)
    if (lead(text[at]) && ++chars > WARNED - 3) break;
  return text.substr(0, at) + "...";
}

std::string error_text(const std::exception& e) {
  // ServiceError's what() already reads "An error occurred (Code) when calling the Op operation: ...".
  std::string text = e.what();
  return text.empty() ? "unknown error" : text;
}

// Why a call failed, without what names the call (its endpoint address, its operation), so that the
// failures of one region read as one cause. A refusal keeps what AWS said of it: a region a service
// control policy denies reads "every call was refused (AccessDenied: explicit deny in a service control
// policy)", never as rights the identity's policy lacks.
std::string failure_cause(const std::exception& e) {
  if (const auto* service = dynamic_cast<const ::aws::ServiceError*>(&e))
    return core::failure_verdict::refused_region_reason(service->code().empty() ? std::string("no error code")
                                                                               : core::failure_verdict::name_of(e));
  if (dynamic_cast<const ::aws::TransportError*>(&e)) {
    // "The request to \"https://ec2.eu-west-1.amazonaws.com/\" failed: Empty reply from server": what
    // the connection met comes last.
    const std::string text = e.what();
    const auto colon = text.rfind(": ");
    return "no answer from its endpoints (" + (colon == std::string::npos ? text : text.substr(colon + 2)) + ")";
  }
  return error_text(e);
}

// What the rule runs of one account could read in each region: calls answered, and the causes of the
// calls that failed.
class RegionReads {
 public:
  void answered(const std::string& region) {
    std::lock_guard lock(mu_);
    ++regions_[region].answered;
  }
  void failed(const std::string& region, const std::string& cause) {
    std::lock_guard lock(mu_);
    ++regions_[region].causes[cause];
  }
  // Regions with failed calls and none answered, each with its most frequent cause
  // (the first in text order among equals, so concurrent runs give one answer).
  std::vector<UnscannedRegion> unscanned() const {
    std::lock_guard lock(mu_);
    std::vector<UnscannedRegion> out;
    for (const auto& [region, tally] : regions_) {
      if (tally.answered > 0 || tally.causes.empty()) continue;
      auto most = tally.causes.begin();
      for (auto it = tally.causes.begin(); it != tally.causes.end(); ++it)
        if (it->second > most->second) most = it;
      out.push_back({.region = region, .reason = most->first});
    }
    return out;
  }

 private:
  struct Tally {
    std::size_t answered = 0;
    std::map<std::string, std::size_t> causes;
  };
  mutable std::mutex mu_;
  std::map<std::string, Tally> regions_;
};

// The region each bucket lives in, as the scan's own reads told it: the bucket listing's BucketRegion,
// a bucket's GetBucketLocation (no constraint is us-east-1, "EU" eu-west-1).
class BucketHomes {
 public:
  void learn(const std::string& operation, const Json& params, const Json& answer) {
    std::lock_guard lock(mu_);
    if (operation == "ListBuckets") {
      if (const Json* buckets = json_array(answer, "Buckets"))
        for (const auto& b : *buckets) {
          const auto name = json_string(b, "Name");
          const auto region = json_string(b, "BucketRegion");
          if (name && region && !region->empty()) homes_[*name] = *region;
        }
    } else if (operation == "GetBucketLocation" && params.is_object() && params.contains("Bucket") &&
               params["Bucket"].is_string()) {
      std::string region = json_string(answer, "LocationConstraint").value_or("");
      if (region.empty()) region = "us-east-1";
      if (region == "EU") region = "eu-west-1";
      homes_[params["Bucket"].get<std::string>()] = region;
    }
  }
  std::optional<std::string> of(const Json& params) const {
    if (!params.is_object() || !params.contains("Bucket") || !params["Bucket"].is_string()) return std::nullopt;
    std::lock_guard lock(mu_);
    const auto it = homes_.find(params["Bucket"].get<std::string>());
    if (it == homes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> homes_;
};

// A client that tells RegionReads how its calls went, and the account's Closures what each service
// answered, and holds each call, on whatever thread it is made, to the account scan's time limit
// (aws::TimeLimit). A call refused before it was sent (the read-only guard, invalid parameters) says
// nothing about the region, and neither does one the answer budget refused (the region answered) or one
// the time limit cut. Without a region (a service that lives in one region and answers for all) nothing
// is counted. A read the organization's guardrails leave open everywhere (describing the regions, listing
// the buckets, a global service) answers in a closed region too: it does not count that region as read.
//
// A read of a service or region the organization has closed whole is not sent: it fails at once as the
// refusal AWS gave there, and is counted as not sent.
class CountingClient : public ::aws::Client {
 public:
  CountingClient(std::shared_ptr<::aws::Client> wrapped, std::string service, std::string region,
                 std::shared_ptr<RegionReads> reads, std::shared_ptr<const references::Closures> closures,
                 std::optional<Timestamp> deadline, std::shared_ptr<BucketHomes> homes = nullptr,
                 std::function<std::shared_ptr<::aws::Client>(const std::string&)> in_region = nullptr)
      : wrapped_(std::move(wrapped)),
        service_(std::move(service)),
        region_(std::move(region)),
        reads_(std::move(reads)),
        closures_(std::move(closures)),
        deadline_(deadline),
        homes_(std::move(homes)),
        in_region_(std::move(in_region)) {}
  // The client a read goes through: for an S3 read of a bucket whose region is known to be another than
  // the client's, a client of that region (AWS would only send it there).
  std::shared_ptr<::aws::Client> target(const Json& params) {
    if (service_ != "s3" || !in_region_ || region_.empty() || !homes_) return wrapped_;
    const auto home = homes_->of(params);
    if (!home || *home == region_) return wrapped_;
    std::lock_guard lock(others_mu_);
    auto& client = others_[*home];
    if (!client) client = in_region_(*home);
    return client;
  }
  // The region a read is really addressed to: its client's, but for an S3 read of a bucket the client
  // found in another region (AWS's answer to a request addressed elsewhere), which it sends there.
  std::string where(const Json& params) const {
    if (service_ != "s3" || region_.empty()) return region_;
    if (const auto* aws_client = dynamic_cast<const ::aws::AwsClient*>(wrapped_.get()))
      if (auto found = aws_client->found_bucket_region(params); found && !found->empty()) return *found;
    if (homes_)
      if (auto home = homes_->of(params)) return *home;
    return region_;
  }
  // Whether the read's region is known before it is sent: an S3 read of a bucket whose region the client
  // has not found goes where it is addressed only to learn it (AWS answers with the bucket's region before
  // any policy is weighed), so no closure of that address keeps it back.
  bool addressed_surely(const Json& params) const {
    if (service_ != "s3" || !params.is_object() || !params.contains("Bucket")) return true;
    if (const auto* aws_client = dynamic_cast<const ::aws::AwsClient*>(wrapped_.get()))
      if (aws_client->found_bucket_region(params)) return true;
    return homes_ && homes_->of(params).has_value();
  }
  template <class F>
  decltype(auto) counted(const std::string& operation, const Json& params, F&& f) {
    // Nothing is begun once the scan's time is up, whatever client stands behind this one.
    if (deadline_ && !(default_clock().now() < *deadline_))
      throw ::aws::OutOfTime("The " + wrapped_->service_name() + " " + operation + " request" +
                             (region_.empty() ? std::string() : " in " + region_) +
                             " was not made: the scan's time limit was reached");
    if (closures_ && !region_.empty() && addressed_surely(params)) {
      const std::string at = where(params);
      if (auto refusal = closures_->refusal_for(at, service_, operation)) {
        // Counted apart, never as a refusal of the region: it was not sent.
        closures_->not_sent(at);
        const auto [code, reason] = core::failure_verdict::split_name(*refusal);
        throw ::aws::ServiceError(code, "Not sent: " + service_ + " in " + at + " is closed to the scan (" + reason + ")",
                                  403, operation);
      }
    }
    const ::aws::TimeLimit bound(deadline_);
    try {
      return f();
    } catch (const ::aws::ReadOnlyViolation&) {
      throw;
    } catch (const ::aws::ParamValidationError&) {
      throw;
    } catch (const ::aws::OutOfTime&) {
      throw;
    } catch (const ::aws::AnswerBudgetError&) {
      throw;
    } catch (const std::exception& e) {
      if (!region_.empty()) {
        const std::string at = where(params);
        reads_->failed(at, failure_cause(e));
        if (closures_) {
          const std::string name = core::failure_verdict::name_of(e);
          closures_->failed(at, service_, operation, name);
          // Judged before the refusal reaches the rule or the map: what it leads to is settled by then.
          if (core::failure_verdict::of_name(name).by_organization()) closures_->judge(at, service_);
        }
      }
      throw;
    }
  }
  void answered(const std::string& operation, const Json& params, const Json& answer) {
    if (service_ == "s3" && homes_) homes_->learn(operation, params, answer);
    if (region_.empty()) return;
    const std::string at = where(params);
    if (!references::exempt_from_region_guardrails(service_, operation)) reads_->answered(at);
    if (closures_) closures_->answered(at, service_, operation);
  }
  std::string service_name() const override { return wrapped_->service_name(); }
  std::string region() const override { return wrapped_->region(); }
  Json call(const std::string& operation, const Json& params) override {
    return counted(operation, params, [&] {
      Json out = target(params)->call(operation, params);
      answered(operation, params, out);
      return out;
    });
  }
  void paginate(const std::string& operation, const Json& params,
                const std::function<bool(const Json&)>& on_page) override {
    counted(operation, params, [&] {
      target(params)->paginate(operation, params, [&](const Json& page) {
        answered(operation, params, page);
        return on_page(page);
      });
      return 0;
    });
  }
  std::string presign(const std::string& operation, const Json& params, int expires_in) override {
    return wrapped_->presign(operation, params, expires_in);
  }

 private:
  std::shared_ptr<::aws::Client> wrapped_;
  std::string service_;
  std::string region_;
  std::shared_ptr<RegionReads> reads_;
  std::shared_ptr<const references::Closures> closures_;
  std::optional<Timestamp> deadline_;
  std::shared_ptr<BucketHomes> homes_;
  std::function<std::shared_ptr<::aws::Client>(const std::string&)> in_region_;
  std::mutex others_mu_;
  std::map<std::string, std::shared_ptr<::aws::Client>> others_;
};

// The session the rule runs of one scan get: the runner's own, its clients counted per region and held
// to the account scan's time limit.
class CountingSession : public ::aws::Session {
 public:
  CountingSession(std::shared_ptr<::aws::Session> wrapped, std::shared_ptr<RegionReads> reads,
                  std::shared_ptr<const references::Closures> closures, std::optional<Timestamp> deadline)
      : wrapped_(std::move(wrapped)), reads_(std::move(reads)), closures_(std::move(closures)), deadline_(deadline) {}
  using ::aws::Session::client;
  std::shared_ptr<::aws::Client> client(const std::string& service, const ::aws::ClientOptions& options) override {
    auto client = wrapped_->client(service, options);
    // Services that live in one region answer for every region alike: counted for none.
    std::string region = options.region.value_or(wrapped_->region_name().value_or(""));
    if (service == "ce" || service == "organizations" || service == "cost-optimization-hub") region.clear();
    auto in_region = [wrapped = wrapped_, service, options](const std::string& home) {
      ::aws::ClientOptions there = options;
      there.region = home;
      return wrapped->client(service, there);
    };
    return std::make_shared<CountingClient>(std::move(client), service, region, reads_, closures_, deadline_, homes_,
                                            std::move(in_region));
  }
  std::optional<std::string> region_name() const override { return wrapped_->region_name(); }

 private:
  std::shared_ptr<::aws::Session> wrapped_;
  std::shared_ptr<RegionReads> reads_;
  std::shared_ptr<const references::Closures> closures_;
  std::optional<Timestamp> deadline_;
  std::shared_ptr<BucketHomes> homes_ = std::make_shared<BucketHomes>();
};
}  // namespace

TaskPool::TaskPool(int concurrency) : concurrency_(concurrency) {
  if (concurrency < 1)
    throw std::invalid_argument("concurrency must be at least 1, got " + std::to_string(concurrency));
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  has_work_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::work() {
  ::aws::pacing::set_thread_wait_hooks({.begin = [this] { wait_begins(); }, .end = [this] { wait_ends(); }});
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    has_work_.wait(lock, [&] { return stopping_ || (!queue_.empty() && working_ < concurrency_); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++working_;
    lock.unlock();
    job();
    lock.lock();
    --working_;
    has_work_.notify_one();
  }
}

void TaskPool::start_thread_locked() { threads_.emplace_back([this] { work(); }); }

void TaskPool::wait_begins() {
  std::lock_guard lock(mu_);
  --working_;
  if (queue_.empty() || stopping_) return;
  // The place this job leaves goes to a queued job: an idle thread's, else a new thread's.
  if (idle_ > 0) {
    has_work_.notify_one();
  } else if (threads_.size() < static_cast<std::size_t>(concurrency_) * LENT_PLACES) {
    start_thread_locked();
  }
}

void TaskPool::wait_ends() {
  std::lock_guard lock(mu_);
  ++working_;  // back at work at once: the bound may be passed until a job ends
}

void TaskPool::run_all(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  // The caller's own completion count: other callers' jobs share the queue, not the count.
  struct Batch {
    std::mutex mu;
    std::condition_variable done;
    std::size_t left = 0;
    std::exception_ptr error;
  };
  auto batch = std::make_shared<Batch>();
  batch->left = jobs.size();
  {
    std::lock_guard lock(mu_);
    for (auto& job : jobs) {
      queue_.push_back([batch, job = std::move(job)] {
        std::exception_ptr error;
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard g(batch->mu);
        if (error && !batch->error) batch->error = error;
        if (--batch->left == 0) batch->done.notify_all();
      });
    }
    // Threads only for jobs no idle thread will take, up to the bound.
    const std::size_t idle = static_cast<std::size_t>(idle_);
    std::size_t unserved = queue_.size() > idle ? queue_.size() - idle : 0;
    while (unserved > 0 && threads_.size() < static_cast<std::size_t>(concurrency_)) {
      start_thread_locked();
      --unserved;
    }
  }
  has_work_.notify_all();
  std::unique_lock g(batch->mu);
  batch->done.wait(g, [&] { return batch->left == 0; });
  if (batch->error) std::rethrow_exception(batch->error);
}

AWSScanner::AWSScanner(std::shared_ptr<::aws::Session> session, std::vector<RulePtr> rules,
                       const pricing::cost_estimator::CostEstimator* cost_estimator,
                       const exemptions::label_waiver::ExemptionChecker* exemption_checker,
                       std::string tenant_id, std::shared_ptr<TaskPool> pool)
    : session_(std::move(session)),
      rules_(std::move(rules)),
      cost_estimator_(cost_estimator),
      exemption_checker_(exemption_checker),
      tenant_id_(std::move(tenant_id)),
      pool_(std::move(pool)) {}

std::vector<std::string> listed_regions(const Json& answer, const std::string& partition) {
  std::vector<std::string> regions;
  if (const Json* list = json_array(answer, "Regions"))
    for (const auto& r : *list) {
      if (json_string(r, "OptInStatus") == "not-opted-in") continue;
      const auto name = json_string(r, "RegionName");
      if (!name || name->empty()) continue;
      if (!core::region_codes::is_region_code(*name)) {
        constexpr std::size_t SHOWN = 40;
        log::get(LOGGER)->warn("EC2 DescribeRegions listed '{}{}', which is not an AWS region code; it is not scanned",
                               screen_line(std::string_view(*name).substr(0, SHOWN)),
                               name->size() > SHOWN ? "..." : "");
        continue;
      }
      if (organizations::partition_for_region(*name) != partition) continue;
      regions.push_back(*name);
    }
  std::sort(regions.begin(), regions.end());
  regions.erase(std::unique(regions.begin(), regions.end()), regions.end());
  return regions;
}

namespace {
// The regions an EC2 DescribeRegions answer lists as enabled, in the partition of the region it is asked
// in (errors propagate as the call threw them). Asked in a region the user named when there is one: an
// organization that closes the other regions leaves the named ones open, where us-east-1 may be closed.
std::vector<std::string> listed_enabled_regions(::aws::Session& session, const std::string& named = "") {
  // Without AllRegions, DescribeRegions lists only the regions enabled for the account.
  const std::string asked_in = !named.empty() ? named : session.region_name().value_or(GLOBAL_RULE_DEFAULT_REGION);
  return listed_regions(session.client("ec2", asked_in)->call("DescribeRegions"),
                        organizations::partition_for_region(asked_in));
}
}  // namespace

std::vector<std::string> AWSScanner::enabled_regions() const {
  std::vector<std::string> regions;
  try {
    regions = listed_enabled_regions(*session_);
  } catch (const std::exception& e) {
    throw RegionDiscoveryError("Could not list the account's enabled regions (EC2 DescribeRegions): " +
                               error_text(e));
  }
  if (regions.empty())
    throw RegionDiscoveryError(
        "Could not list the account's enabled regions: EC2 DescribeRegions returned none");
  return regions;
}

void attach_remediations(const core::detector_core::BaseRule& rule, std::vector<Finding>& findings) {
  for (auto& finding : findings) {
    if (finding.remediation) continue;  // the rule attached (and stamped) its own
    try {
      finding.remediation = core::remediation_stamp::stamped_remediation(rule, finding);
    } catch (const std::exception& e) {
      log::get(LOGGER)->warn("Rule {} could not propose a remediation for {}: {}", rule.rule_id(),
                             finding.resource_id, error_text(e));
    } catch (...) {
      log::get(LOGGER)->warn("Rule {} could not propose a remediation for {}: unknown error", rule.rule_id(),
                             finding.resource_id);
    }
  }
}

namespace {
// IAM's prefix of the service a refusal was for: "sagemaker" of AWS's "... is not authorized to perform:
// sagemaker:ListEndpoints with an explicit deny in a service control policy", or of a read not sent
// because its service was closed ("Not sent: sagemaker in eu-west-1 is closed to the scan..."); "" when
// the text names none.
std::string refused_service(const std::string& text) {
  constexpr std::string_view PERFORM = "perform: ";
  if (const auto at = text.find(PERFORM); at != std::string::npos) {
    const auto from = at + PERFORM.size();
    const auto colon = text.find(':', from), space = text.find(' ', from);
    if (colon != std::string::npos && colon > from && colon < space) return text.substr(from, colon - from);
  }
  constexpr std::string_view NOT_SENT = "Not sent: ";
  if (const auto at = text.find(NOT_SENT); at != std::string::npos) {
    const auto from = at + NOT_SENT.size();
    const auto space = text.find(' ', from);
    if (space != std::string::npos && space > from) return references::iam_prefix(text.substr(from, space - from));
  }
  return "";
}

// Whether a rule run's failure is the organization's closure: a read not sent for it, or a refusal in a
// region closed whole or of a service closed whole there.
bool closed_by_organization(const references::Closures& closures, const std::string& region,
                            const std::string& error) {
  const auto verdict = core::failure_verdict::of_error_text(error);
  if (!verdict.by_organization()) return false;
  if (verdict.closed() || closures.region_closed(region)) return true;
  const std::string service = refused_service(error);
  if (service.empty()) return false;
  for (const auto& s : closures.refused_whole_services(region))
    if (references::iam_prefix(s) == service) return true;
  return false;
}

// What the organization closed whole, recorded apart from the failures (ClosedSource): the services
// refused whole in a region, and the regions closed whole that the user did not name. A region the user
// named and that is closed whole stays an unscanned region (the scan is partial, the region's line tells
// it once); one of every enabled region read (none named) is a closure instead, unless every region is.
// A rule run the organization refused, in a closed region or where the service it was refused is closed
// whole, is no failed rule: nothing there could be read by any scan of this identity.
void record_closures(ScanResult& result, const references::Closures& closures, bool regions_named) {
  namespace failure = core::failure_verdict;
  std::set<std::string> closed_regions;
  for (auto& r : closures.closed_regions()) closed_regions.insert(std::move(r));
  const auto closed_unread = [&](const UnscannedRegion& u) {
    return closed_regions.count(u.region) > 0 || failure::of_region_reason(u.reason).by_organization();
  };
  if (!regions_named &&
      !std::all_of(result.regions.begin(), result.regions.end(), [&](const std::string& r) {
        return std::any_of(result.unscanned_regions.begin(), result.unscanned_regions.end(),
                           [&](const UnscannedRegion& u) { return u.region == r && closed_unread(u); });
      })) {
    for (const auto& u : result.unscanned_regions)
      if (closed_unread(u)) closed_regions.insert(u.region);
    std::erase_if(result.unscanned_regions, closed_unread);
  }
  // Regions the user named and could not be read: told as such, once.
  std::set<std::string> unread;
  for (const auto& u : result.unscanned_regions) unread.insert(u.region);

  std::map<std::pair<std::string, std::string>, std::string> closed;  // (region, service) -> AWS's reason
  const auto add = [&](const std::string& region, const std::string& service, const std::string& reason) {
    if (unread.count(region)) return;
    closed.emplace(std::pair{region, closed_regions.count(region) ? std::string() : service}, reason);
  };
  std::erase_if(result.failed_rules, [&](const RuleFailure& f) {
    if (unread.count(f.region)) return false;
    const failure::Verdict verdict = failure::of_error_text(f.error);
    if (!verdict.by_organization()) return false;
    const std::string service = refused_service(f.error);
    bool whole = closed_regions.count(f.region) > 0;
    for (const auto& s : closures.refused_whole_services(f.region))
      whole = whole || (!service.empty() && references::iam_prefix(s) == service);
    if (whole) add(f.region, service, verdict.reason);
    return whole;
  });
  for (const auto& l : result.failed_lookups) {
    if (!failure::closed_code(l.error_code)) continue;
    const std::string call = l.operation.substr(0, l.operation.find(' '));
    const auto colon = call.find(':');
    if (colon == std::string::npos) continue;
    add(l.region, references::iam_prefix(call.substr(0, colon)), l.denied_by);
  }
  for (const auto& region : closed_regions) add(region, "", closures.refusal_reason(region));
  for (auto& [where, reason] : closed)
    result.closed_by_organization.push_back({.region = where.first, .service = where.second, .denied_by = reason});
}
}  // namespace

namespace {
// The types the rules ask the reference map about: a rule asks about a type when it declares each of
// the map's reads for it (as the dry run's plan reads them).
std::vector<references::ResourceType> reference_map_types(const std::vector<RulePtr>& rules) {
  using Key = std::pair<std::string, std::string>;
  std::vector<std::set<Key>> declared;
  for (const auto& rule : rules) {
    if (!rule) continue;
    std::set<Key> keys;
    for (const auto& call : rule->api_calls()) keys.insert({call.service(), call.operation()});
    declared.push_back(std::move(keys));
  }
  std::vector<references::ResourceType> asked;
  for (int t = 0; t <= static_cast<int>(references::ResourceType::NAT_GATEWAY); ++t) {
    const auto type = static_cast<references::ResourceType>(t);
    const auto calls = references::source_calls({type});
    if (calls.empty()) continue;
    for (const auto& keys : declared)
      if (std::all_of(calls.begin(), calls.end(),
                      [&](const auto& call) { return keys.count({call.service(), call.operation()}) > 0; })) {
        asked.push_back(type);
        break;
      }
  }
  return asked;
}

// The reference map's reads of other regions (ReferenceMap::read_far), made on a thread of their own
// from its making; its end waits for them (they end by the scan's time limit).
class FarReadsAhead {
 public:
  FarReadsAhead(::aws::Session& session, std::string account_id, core::SharedReads& reads,
                std::vector<std::string> scanned, std::vector<references::ResourceType> types) {
    if (scanned.empty() || types.empty()) return;
    try {
      thread_ = std::thread([&session, &reads, account_id = std::move(account_id), scanned = std::move(scanned),
                             types = std::move(types)] {
        try {
          references::ReferenceMap(session, account_id, reads).read_far(scanned, types);
        } catch (const std::exception& e) {
          // The rules' own asks make what is missing, and tell its failures.
          log::get(LOGGER)->debug("Other regions' reads ahead ended early: {}", e.what());
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the rules' asks make the reads, as they come.
    }
  }
  ~FarReadsAhead() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  FarReadsAhead(const FarReadsAhead&) = delete;
  FarReadsAhead& operator=(const FarReadsAhead&) = delete;

 private:
  std::thread thread_;
};
}  // namespace

ScanResult AWSScanner::scan_with_status(std::optional<std::vector<std::string>> regions,
                                        ProgressCallback on_progress, core::ScanOptions options) const {
  auto log = log::get(LOGGER);
  ScanResult result;
  // One time limit for the account's scan, its identity and region reads included: the caller's (a
  // one-account scan's began with its checks), else from now.
  const Timestamp deadline = options.shared_reads && options.shared_reads->deadline()
                                 ? *options.shared_reads->deadline()
                                 : default_clock().now().plus_seconds(options.time_limit_hours * 3600.0);
  const bool regions_given = regions.has_value();
  {
    const ::aws::TimeLimit bound(deadline);
    result.regions = regions_given ? *regions : enabled_regions();
  }

  // Account-wide rules run once, where the dry-run planner plans them: the first region the caller
  // named, else us-east-1 (or, in a partition without it, the first enabled region).
  std::string global_region = GLOBAL_RULE_DEFAULT_REGION;
  if (regions_given && !result.regions.empty()) {
    global_region = result.regions.front();
  } else if (!regions_given &&
             std::find(result.regions.begin(), result.regions.end(), global_region) == result.regions.end()) {
    global_region = result.regions.front();
  }

  // The runner's own estimator and checker win; options the caller built with their own are kept
  // when the runner was made without one.
  if (cost_estimator_) options.cost_estimator = cost_estimator_;
  if (exemption_checker_) options.exemption_checker = exemption_checker_;

  if (options.account_id && !options.account_id->empty()) {
    result.account_id = *options.account_id;
  } else {
    // Rules that take the id from the options would otherwise write "unknown" into their findings.
    result.account_id = "unknown";
    std::optional<Json> identity;
    try {
      const ::aws::TimeLimit bound(deadline);
      identity = session_->client("sts", global_region)->call("GetCallerIdentity");
    } catch (const std::exception& e) {
      // Not fatal here: rules that need the identity read it themselves and fail one by one.
      log->warn("Could not read the account id (STS GetCallerIdentity): {}", error_text(e));
    }
    if (identity) {
      std::optional<std::string> account;
      try {
        account = session::caller_account_id(*identity);
      } catch (const ::aws::MalformedAnswer& e) {
        throw AccountIdentityError(std::string(e.what()) + ": the account is not scanned");
      }
      if (account) {
        result.account_id = *account;
        options.account_id = *account;
        options.account_id_from_session = *account;
      } else {
        log->warn("STS GetCallerIdentity returned no account id; findings may name the account \"unknown\"");
      }
    }
  }

  // The tasks in serial order (rule by rule, region by region); each fills only its own slot, and the
  // slots are merged in that order, so the result is a serial run's whatever order the tasks end in.
  struct Task {
    const RulePtr* rule;
    const std::string* region;
    std::vector<Finding> findings;
    std::optional<RuleFailure> failure;
    core::LookupFailureLog lookups;
    core::SkipCounter skipped;
  };
  std::vector<Task> tasks;
  for (const auto& rule : rules_) {
    if (!rule) continue;
    if (rule->is_global()) {
      tasks.push_back({.rule = &rule, .region = &global_region});
    } else {
      for (const auto& region : result.regions) tasks.push_back({.rule = &rule, .region = &region});
    }
  }

  if (on_progress) {
    ProgressEvent planned{.kind = ProgressEvent::Kind::planned, .account_id = result.account_id, .count = tasks.size()};
    for (const auto& task : tasks) {
      auto it = std::find_if(planned.region_runs.begin(), planned.region_runs.end(),
                             [&](const auto& r) { return r.first == *task.region; });
      if (it == planned.region_runs.end()) {
        planned.region_runs.emplace_back(*task.region, 1);
      } else {
        ++it->second;
      }
    }
    on_progress(planned);
  }

  // Look-ups more than one rule needs in a region are made once for the whole account.
  core::SharedReads shared_reads;
  if (!options.shared_reads) options.shared_reads = &shared_reads;
  // Every read of the account's scan ends within its time limit.
  if (!options.shared_reads->deadline()) options.shared_reads->set_deadline(deadline);
  // What uses a resource may sit in any region enabled for the account, scanned or not (an Athena
  // workgroup of another region writing to a bucket): the map reads them on first need.
  if (regions_given)
    references::set_enabled_regions(*options.shared_reads,
                                    [session = session_, named = result.regions.empty() ? std::string()
                                                                                        : result.regions.front()] {
                                      auto listed = listed_enabled_regions(*session, named);
                                      if (listed.empty())
                                        throw ::aws::MalformedAnswer("EC2 DescribeRegions listed no enabled region");
                                      return listed;
                                    });
  else
    references::set_enabled_regions(*options.shared_reads, result.regions);
  references::set_scanned_regions(*options.shared_reads, result.regions);
  const core::ScanOptions& shared_options = options;
  auto reads = std::make_shared<RegionReads>();
  const auto closures = references::closures_of(*options.shared_reads);
  // What the organization closes is judged from probe reads sent on the runner's own session (never
  // counted as the rules' reads), compared first with the regions the scan was asked for.
  closures->set_prober(
      [session = session_, deadline = options.shared_reads->deadline()](const std::string& region,
                                                                       const references::ProbeRead& read) {
        const ::aws::TimeLimit bound(deadline);
        session->client(read.service, region)->call(read.operation);
        return std::string();
      },
      result.regions);
  CountingSession rule_session(session_, reads, closures, options.shared_reads->deadline());
  // What other regions' services can name of the scanned regions' resources is read from the start,
  // every region side by side, beside the rules: no rule then waits for another region's listings, and
  // no region's reads begin only when a rule first asks.
  FarReadsAhead far_reads(rule_session, options.account_id_from_session.value_or(options.account_id_or_unknown()),
                          *options.shared_reads, result.regions, reference_map_types(rules_));
  auto tell = [&](ProgressEvent::Kind kind, const RulePtr& rule, const std::string& region, bool failed = false) {
    if (on_progress)
      on_progress({.kind = kind,
                   .account_id = result.account_id,
                   .rule_id = rule->rule_id(),
                   .region = region,
                   .failed = failed});
  };
  std::mutex causes_mu;
  std::set<std::pair<std::string, std::string>> causes_told;
  auto first_of_cause = [&](const std::string& region, const std::string& cause) {
    std::lock_guard lock(causes_mu);
    return causes_told.emplace(region, cause).second;
  };
  auto run_one = [&](Task& task) {
    const RulePtr& rule = *task.rule;
    const std::string& region = *task.region;
    try {
      // Each rule gets its own copy of the options: rules may consume what they read.
      core::ScanOptions task_options = shared_options;
      task_options.lookup_failures = &task.lookups;
      task_options.skipped = &task.skipped;
      task.findings = rule->scan(rule_session, region, tenant_id_, std::move(task_options));
      // An answer that lists a resource twice (a repeated page, a duplicated entry) must not bill it
      // twice: the first finding for a resource id stands.
      std::unordered_set<std::string> seen;
      std::erase_if(task.findings, [&](const Finding& f) {
        if (seen.insert(f.resource_id).second) return false;
        log->warn("Rule {} reported {} more than once in {}; it is counted once", rule->rule_id(),
                  f.resource_id, region);
        return true;
      });
      attach_remediations(*rule, task.findings);
    } catch (const std::exception& e) {
      std::string text = error_text(e);
      // One warning per cause and region as it first happens; the rest are counted in the closing
      // summary (a closed region fails every rule there alike).
      const auto verdict = core::failure_verdict::of(e);
      // What the organization closed is told once, at the scan's end, with the closure.
      if (closed_by_organization(*closures, region, text))
        log->debug("Rule {} was not run whole in {}: {}", rule->rule_id(), region, text);
      else if (first_of_cause(region, verdict.code + ":" + verdict.reason))
        log->warn("Rule {} failed in {}: {}", rule->rule_id(), region, within_a_line(text));
      else
        log->debug("Rule {} failed in {}: {}", rule->rule_id(), region, text);
      task.findings.clear();
      task.failure = RuleFailure{.rule_id = rule->rule_id(), .region = region, .error = std::move(text)};
    } catch (...) {
      log->warn("Rule {} failed in {}: unknown error", rule->rule_id(), region);
      task.findings.clear();
      task.failure = RuleFailure{.rule_id = rule->rule_id(), .region = region, .error = "unknown error"};
    }
  };
  // Finished runs are what a progress display counts; a run's end is told whatever its outcome.
  auto run = [&](Task& task) {
    tell(ProgressEvent::Kind::run_started, *task.rule, *task.region);
    run_one(task);
    // A run the organization's closure stopped is no failed run.
    tell(ProgressEvent::Kind::run_finished, *task.rule, *task.region,
         task.failure.has_value() && !closed_by_organization(*closures, *task.region, task.failure->error));
  };

  std::vector<std::function<void()>> jobs;
  jobs.reserve(tasks.size());
  for (auto& task : tasks) jobs.push_back([&run, &task] { run(task); });
  std::shared_ptr<TaskPool> pool = pool_;
  if (!pool && !jobs.empty()) pool = std::make_shared<TaskPool>(DEFAULT_CONCURRENCY);
  if (pool) pool->run_all(std::move(jobs));
  // Whatever the rules asked of them is made; the rest ends here, before the closures are told.
  far_reads.wait();

  // What the account's runs skipped, each resource once however many checks skipped it.
  core::SkipCounter skipped;
  for (auto& task : tasks) {
    // Look-ups a run absorbed before it failed are kept too: each names a call that did not answer.
    for (auto& lookup : task.lookups.items()) result.failed_lookups.push_back(std::move(lookup));
    if (task.failure) {
      result.failed_rules.push_back(std::move(*task.failure));
    } else {
      // A run that failed reports nothing, so neither does it count what it skipped.
      skipped.add(task.skipped);
      result.findings.insert(result.findings.end(), std::make_move_iterator(task.findings.begin()),
                             std::make_move_iterator(task.findings.end()));
    }
  }
  result.skipped += skipped.counts();
  // A read the organization refused where its service (or region) was judged closed is told as closed,
  // never as a right to grant.
  for (auto& lookup : result.failed_lookups) {
    const auto verdict = core::failure_verdict::of(lookup.error_code, lookup.denied_by);
    if (!verdict.by_organization() || verdict.closed()) continue;
    const std::string call = lookup.operation.substr(0, lookup.operation.find(' '));
    const std::string service = call.substr(0, call.find(':'));
    if (call.find(':') != std::string::npos && closures->refused_whole(lookup.region, service))
      lookup.error_code = core::failure_verdict::CLOSED_BY_ORGANIZATION;
  }
  // Rules that look at the same resource may price the same dollars: marked here, so that the
  // account's totals (and an organization's per-account ones) count them once.
  core::overlap::mark_overlaps(result.findings);
  // Only the regions the scan was asked to read (a rule may reach another, as for a bucket's home).
  std::vector<std::string> asked = result.regions;
  if (std::find(asked.begin(), asked.end(), global_region) == asked.end()) asked.push_back(global_region);
  const auto unscanned = reads->unscanned();
  for (const auto& region : asked) {
    bool told = false;
    for (const auto& u : unscanned)
      if (u.region == region) {
        result.unscanned_regions.push_back(u);
        told = true;
      }
    // A region closed whole where a read its guardrail leaves open answered is not scanned all the same.
    if (!told && closures->region_closed(region))
      result.unscanned_regions.push_back(
          {.region = region,
           .reason = core::failure_verdict::refused_region_reason(closures->refusal_reason(region).empty()
                                                                      ? std::string("AccessDenied")
                                                                      : "AccessDenied: " + closures->refusal_reason(region))});
  }
  record_closures(result, *closures, regions_given && regions_named_);
  return result;
}
}  // namespace drossmark::providers::aws::scanner
