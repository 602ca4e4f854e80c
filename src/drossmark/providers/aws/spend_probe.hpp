#pragma once
// Read-only Cost Explorer access: Savings Plans utilisation per plan, reserved-instance utilisation
// per reservation, the Savings Plans coverage summary and the total spend over a date range.
//
// Every Cost Explorer request is billed, so each instance caches its answers for its life (one
// scan). A throttled request (any code the AWS layer reads as throttling: Cost Explorer's own
// "LimitExceededException", "ThrottlingException", HTTP 429...) is asked again for as long as one call's
// deadline (CALL_DEADLINE_S from its first attempt) holds the wait and another attempt, waiting 1, 2, 4...
// seconds (at most MAX_DELAY_S) after the throttled attempts, through the injected clock, on top of the
// session's pacer, which slows the account's Cost Explorer requests after each throttled answer (so the
// queries go at AWS's pace, and a throttled one is not given up after a few seconds); access denied gives the
// empty result (cached, one warning) and is listed in access_denied() for the caller to record, since an
// empty answer it could not read is not a clean one; any other error reaches the caller. The client
// is made with one attempt so these counts are the only retries. Every answer is read to its last
// page; each page is one cached, retried query of its own.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::providers::aws::spend_probe {

struct SavingsPlanUtilization {
  std::string plan_arn;          // "unknown" when absent
  std::string plan_type;         // "unknown" when absent
  double commitment_usd = 0.0;   // amortised commitment, 2 decimals
  double used_usd = 0.0;         // 2 decimals
  double unused_usd = 0.0;       // commitment - used, never negative, 2 decimals
  double utilization_pct = 0.0;  // 1 decimal
  bool operator==(const SavingsPlanUtilization&) const = default;
};

struct ReservationUtilization {
  std::string reservation_id;  // "unknown" when absent
  std::string service;
  std::string instance_type;
  std::string region;
  double purchased_hours = 0.0;    // 1 decimal
  double used_hours = 0.0;         // 1 decimal
  double unused_hours = 0.0;       // 1 decimal
  double utilization_pct = 0.0;    // 1 decimal
  double monthly_waste_usd = 0.0;  // unused hours x hourly rate, 2 decimals
  bool operator==(const ReservationUtilization&) const = default;
};

// A query Cost Explorer refused with access denied: its result was taken as empty.
struct DeniedQuery {
  std::string operation;   // "GetSavingsPlansUtilizationDetails"
  std::string error_code;  // "AccessDeniedException"
  std::string message;     // AWS's, which may say why it refused ("... explicit deny in a service control policy")
  bool operator==(const DeniedQuery&) const = default;
};

struct SavingsPlanCoverage {
  double total_spend_usd = 0.0;      // 2 decimals
  double covered_spend_usd = 0.0;    // 2 decimals
  double uncovered_spend_usd = 0.0;  // never negative, 2 decimals
  double coverage_pct = 0.0;         // 1 decimal; 0 when there is no spend
  bool operator==(const SavingsPlanCoverage&) const = default;
};

// Whether a failure of this client is Cost Explorer's throttling that outlasted the attempts (its
// last throttled answer, thrown as it came): a rate, not a permission or setting at fault.
bool is_throttled(const std::exception& error);

class CostExplorerClient {
 public:
  // One call's deadline, its throttled attempts and their waits together: the AWS layer's (300 s).
  static constexpr double CALL_DEADLINE_S = 300.0;
  static constexpr double BASE_DELAY_S = 1.0;
  static constexpr double MAX_DELAY_S = 20.0;  // the standard retry mode's longest wait

  // Makes the "ce" client (one attempt per call) for region; sends nothing. clock: sleeps between
  // throttled attempts (nullptr: drossmark::default_clock() at the time of the wait).
  explicit CostExplorerClient(::aws::Session& session, const std::string& region = "us-east-1",
                              const Clock* clock = nullptr);

  // (start, end) as "YYYY-MM-DD": end is today's UTC date (default clock), start lookback_days
  // before. Cost Explorer reads end as exclusive.
  static std::pair<std::string, std::string> make_date_range(int lookback_days = 30);

  // The management account of an organization answers for every account of it; linked_account
  // limits the answer to one account's plans (the LINKED_ACCOUNT dimension). A plan's ARN is the
  // detail's own "SavingsPlanArn" (its "Attributes" entry as a fallback).
  std::vector<SavingsPlanUtilization> get_savings_plan_utilization(
      const std::string& start_date, const std::string& end_date,
      const std::optional<std::string>& linked_account = std::nullopt);
  // Grouped by subscription, one row per reservation; service filters on the SERVICE dimension when
  // non-empty.
  std::vector<ReservationUtilization> get_reservation_utilization(
      const std::string& start_date, const std::string& end_date,
      const std::optional<std::string>& service = std::nullopt);
  // linked_account: one account's usage only, as for the utilization.
  SavingsPlanCoverage get_savings_plan_coverage(
      const std::string& start_date, const std::string& end_date,
      const std::optional<std::string>& linked_account = std::nullopt);
  // Unblended cost summed over every period of the range, 2 decimals.
  double get_total_monthly_spend(const std::string& start_date, const std::string& end_date);

  // The queries answered access denied so far, in the order they were made (each once).
  const std::vector<DeniedQuery>& access_denied() const { return denied_; }

  // MD5 hex of the sorted-key JSON text ({"method": tag, ...values}, ", " and ": " separators).
  static std::string cache_key(const std::string& method, const Json& values);

 private:
  struct Page {
    Json items = Json::array();  // the page's derived rows or figures
    std::optional<std::string> next_token;
  };
  using Deriver = std::function<Json(const Json& response)>;

  // One query read to its last page: the first page under the query's key, later pages under the
  // key with the page token added. Returns every page's items, in order.
  Json paged_query(const std::string& tag, const Json& key_values, const std::string& method_name,
                   const Json& request, const std::string& token_in, const std::string& token_out,
                   const Deriver& derive);
  // The response, or std::nullopt on access denied.
  std::optional<Json> call_with_retry(const std::string& method_name, const Json& request);
  const Clock& clock() const { return clock_ ? *clock_ : default_clock(); }

  std::shared_ptr<::aws::Client> client_;
  const Clock* clock_;
  std::map<std::string, Page> cache_;
  std::vector<DeniedQuery> denied_;
};

}  // namespace drossmark::providers::aws::spend_probe
