#include "drossmark/providers/aws/spend_probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "aws/client.hpp"
#include "aws/pacing.hpp"
#include "aws/pagination.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::providers::aws::spend_probe {
namespace {

// An answer Cost Explorer sent (HTTP 200) that cannot be read: named as such, so that nobody is sent to
// fix permissions or settings that are fine.
using ::aws::MalformedAnswer;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = drossmark::log::get("drossmark.providers.aws.spend_probe");
  return log;
}

// A member map, or an empty map when absent.
const Json& object_member(const Json& parent, const char* key) {
  static const Json empty = Json::object();
  if (!parent.is_object())
    throw MalformedAnswer(std::string("Cost Explorer answer: expected a map around ") + key);
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return empty;
  if (!it->is_object())
    throw MalformedAnswer(std::string("Cost Explorer answer: ") + key + " is not a map");
  return *it;
}

// A member list, or an empty list when absent.
const Json& list_member(const Json& parent, const char* key) {
  static const Json empty = Json::array();
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return empty;
  if (!it->is_array())
    throw MalformedAnswer(std::string("Cost Explorer answer: ") + key + " is not a list");
  return *it;
}

// Amounts, hours and percentages arrive as decimal text (or numbers); a missing value is 0.
double number_member(const Json& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end()) return 0.0;
  if (it->is_number()) {
    // The protocol layer gives a float that AWS sent as NaN or Infinity as that number.
    if (!std::isfinite(it->get<double>()))
      throw MalformedAnswer(std::string("Cost Explorer answer: ") + key + " is not a finite number");
    return it->get<double>();
  }
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    bool plain = text.find_first_of("xXpP") == std::string::npos;  // no hexadecimal forms
    double value = plain ? std::strtod(begin, &end) : 0.0;
    // strtod also reads "nan" and "inf": no amount either.
    plain = plain && std::isfinite(value);
    if (plain && end != begin) {
      while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
      if (*end == '\0') return value;
    }
    throw MalformedAnswer("could not convert string to float: '" + text + "' (" + key + ")");
  }
  throw MalformedAnswer(std::string("Cost Explorer answer: ") + key + " is not a number");
}

std::optional<std::string> text_member(const Json& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : value_text(*it);
}

Json derive_sp_utilization(const Json& response) {
  Json rows = Json::array();
  for (const auto& detail : list_member(response, "SavingsPlansUtilizationDetails")) {
    const Json& attrs = object_member(detail, "Attributes");
    const Json& util = object_member(detail, "Utilization");
    const Json& amortized = object_member(detail, "AmortizedCommitment");
    double commitment = number_member(amortized, "TotalAmortizedCommitment");
    double total = number_member(util, "TotalCommitment");
    double pct = number_member(util, "UtilizationPercentage");
    double used = total * (pct / 100);
    // AWS puts the ARN beside "Attributes"; older answers carried it inside.
    auto arn = text_member(detail, "SavingsPlanArn");
    if (!arn || arn->empty()) arn = text_member(attrs, "SavingsPlanArn");
    rows.push_back({{"plan_arn", arn && !arn->empty() ? *arn : std::string("unknown")},
                    {"plan_type", text_member(attrs, "SavingsPlansType").value_or("unknown")},
                    {"commitment_usd", round_half_even(commitment, 2)},
                    {"used_usd", round_half_even(used, 2)},
                    {"unused_usd", round_half_even(std::max(commitment - used, 0.0), 2)},
                    {"utilization_pct", round_half_even(pct, 1)}});
  }
  return rows;
}

Json derive_ri_utilization(const Json& response) {
  Json rows = Json::array();
  for (const auto& period : list_member(response, "UtilizationsByTime")) {
    for (const auto& group : list_member(period, "Groups")) {
      const Json& attrs = object_member(group, "Attributes");
      const Json& util = object_member(group, "Utilization");
      double purchased = number_member(util, "PurchasedHours");
      // The service reports the used hours as TotalActualHours.
      double used = number_member(util, util.contains("UsedHours") ? "UsedHours" : "TotalActualHours");
      double unused = number_member(util, "UnusedHours");
      double pct = number_member(util, "UtilizationPercentage");
      double fee = number_member(util, "AmortizedRecurringFee");
      double hourly_rate = purchased > 0 ? fee / purchased : 0.0;
      // Grouped by subscription, the reservation is named by its lease id and the group's value.
      auto reservation_id = text_member(attrs, "reservationId");
      if (!reservation_id) reservation_id = text_member(attrs, "leaseId");
      if (!reservation_id) reservation_id = text_member(group, "Value");
      rows.push_back({{"reservation_id", reservation_id.value_or("unknown")},
                      {"service", text_member(attrs, "service").value_or("unknown")},
                      {"instance_type", text_member(attrs, "instanceType").value_or("unknown")},
                      {"region", text_member(attrs, "region").value_or("unknown")},
                      {"purchased_hours", round_half_even(purchased, 1)},
                      {"used_hours", round_half_even(used, 1)},
                      {"unused_hours", round_half_even(unused, 1)},
                      {"utilization_pct", round_half_even(pct, 1)},
                      {"monthly_waste_usd", round_half_even(unused * hourly_rate, 2)}});
    }
  }
  return rows;
}

// [total cost, covered spend] per coverage entry, unrounded.
Json derive_sp_coverage(const Json& response) {
  Json items = Json::array();
  for (const auto& entry : list_member(response, "SavingsPlansCoverages")) {
    const Json& cov = object_member(entry, "Coverage");
    items.push_back(
        Json::array({number_member(cov, "TotalCost"), number_member(cov, "SpendCoveredBySavingsPlans")}));
  }
  return items;
}

// The unblended amount of each period, unrounded.
Json derive_total_spend(const Json& response) {
  Json items = Json::array();
  for (const auto& period : list_member(response, "ResultsByTime")) {
    const Json& cost = object_member(object_member(period, "Total"), "UnblendedCost");
    items.push_back(number_member(cost, "Amount"));
  }
  return items;
}

Json time_period(const std::string& start, const std::string& end) {
  return {{"Start", start}, {"End", end}};
}
Json range_values(const std::string& start, const std::string& end) {
  return {{"start", start}, {"end", end}};
}

// Limits a request (and its cache key) to one linked account; nothing without one.
void limit_to_account(Json& request, Json& key_values, const std::optional<std::string>& linked_account) {
  if (!linked_account) return;
  request["Filter"] = {
      {"Dimensions", {{"Key", "LINKED_ACCOUNT"}, {"Values", Json::array({*linked_account})}}}};
  key_values["linked_account"] = *linked_account;
}
}  // namespace

bool is_throttled(const std::exception& error) {
  // Cost Explorer's model documents LimitExceededException for its rate, but throttled answers also come
  // as ThrottlingException (or HTTP 429): every code the AWS layer reads as "slow down" is one cause.
  const auto* e = dynamic_cast<const ::aws::ServiceError*>(&error);
  return e && ::aws::is_throttled_answer("ce", e->code(), e->http_status());
}

CostExplorerClient::CostExplorerClient(::aws::Session& session, const std::string& region, const Clock* clock)
    : client_(session.client("ce", ::aws::ClientOptions{.region = region, .max_attempts = 1})),
      clock_(clock) {}

std::pair<std::string, std::string> CostExplorerClient::make_date_range(int lookback_days) {
  Timestamp today = default_clock().now().to_utc().date_only();
  Timestamp start = today.plus_micros(-static_cast<std::int64_t>(lookback_days) * 86400LL * 1000000LL);
  return {start.date_text(), today.date_text()};
}

std::string CostExplorerClient::cache_key(const std::string& method, const Json& values) {
  Json key = {{"method", method}};
  for (const auto& [name, value] : values.items()) key[name] = value;
  return md5_hex(json_text(key, JsonStyle::Spaced, /*sort_keys=*/true));
}

std::optional<Json> CostExplorerClient::call_with_retry(const std::string& method_name, const Json& request) {
  const std::string operation = pascal_case(method_name);
  std::optional<::aws::ServiceError> last_error;
  const Timestamp started = clock().now();
  int attempt = 0;
  for (;; ++attempt) {
    try {
      return client_->call(operation, request);
    } catch (const ::aws::ServiceError& e) {
      if (is_throttled(e)) {
        last_error = e;
        // Asked again while the call's deadline holds the wait and another attempt.
        const double delay = std::min(MAX_DELAY_S, BASE_DELAY_S * std::pow(2.0, attempt));
        const double spent = static_cast<double>(clock().now().micros_since(started)) / 1e6;
        if (spent + delay >= CALL_DEADLINE_S) break;
        // The scan's time limit holds these waits as it holds every call's: none begins that it cannot hold
        // with another attempt after it.
        if (const auto deadline = ::aws::TimeLimit::current();
            deadline && !(default_clock().now().plus_seconds(delay) < *deadline))
          break;
        logger()->warn("CE throttled on {} (attempt {}), retrying in {:.1f}s", method_name, attempt + 1,
                       delay);
        // Told as the client tells its own throttled waits: the pace this query keeps.
        ::aws::pacing::tell_wait({.service = "ce",
                                  .operation = operation,
                                  .region = "",
                                  .seconds = delay,
                                  .rate = 0,
                                  .throttled = true});
        clock().sleep(delay);
        continue;
      }
      if (e.code() == "AccessDeniedException" || e.code() == "AccessDenied") {
        logger()->warn(
            "CE access denied for {} — commitment rules require ce:Get* permissions. Returning empty "
            "results.",
            method_name);
        denied_.push_back({.operation = operation, .error_code = e.code(), .message = e.message()});
        return std::nullopt;
      }
      throw;
    }
  }
  logger()->error("CE call {} still throttled after {} attempts in {:.0f} s, the call's time", method_name,
                  attempt + 1, static_cast<double>(clock().now().micros_since(started)) / 1e6);
  throw *last_error;
}

Json CostExplorerClient::paged_query(const std::string& tag, const Json& key_values,
                                     const std::string& method_name, const Json& request,
                                     const std::string& token_in, const std::string& token_out,
                                     const Deriver& derive) {
  Json items = Json::array();
  std::optional<std::string> token;
  ::aws::PageWalk walk("ce", pascal_case(method_name));
  while (true) {
    Json values = key_values;
    if (token) values["page_token"] = *token;
    std::string key = cache_key(tag, values);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      Json page_request = request;
      if (token) page_request[token_in] = *token;
      Page page;
      if (auto response = call_with_retry(method_name, page_request)) {
        page.items = derive(*response);
        auto next = json_string(*response, token_out);
        if (next && !next->empty()) page.next_token = *next;
      }
      it = cache_.emplace(key, std::move(page)).first;
    }
    for (const auto& item : it->second.items) items.push_back(item);
    const auto& next = it->second.next_token;
    if (!next) break;
    walk.next(*next);  // a token seen before, or no end: the listing fails, never reads as complete
    token = next;
  }
  return items;
}

std::vector<SavingsPlanUtilization> CostExplorerClient::get_savings_plan_utilization(
    const std::string& start_date, const std::string& end_date,
    const std::optional<std::string>& linked_account) {
  Json request = {{"TimePeriod", time_period(start_date, end_date)}};
  Json key_values = range_values(start_date, end_date);
  limit_to_account(request, key_values, linked_account);
  Json rows = paged_query("sp_utilization", key_values, "get_savings_plans_utilization_details", request,
                          "NextToken", "NextToken", derive_sp_utilization);
  std::vector<SavingsPlanUtilization> out;
  for (const auto& r : rows)
    out.push_back({.plan_arn = r["plan_arn"],
                   .plan_type = r["plan_type"],
                   .commitment_usd = r["commitment_usd"],
                   .used_usd = r["used_usd"],
                   .unused_usd = r["unused_usd"],
                   .utilization_pct = r["utilization_pct"]});
  return out;
}

std::vector<ReservationUtilization> CostExplorerClient::get_reservation_utilization(
    const std::string& start_date, const std::string& end_date, const std::optional<std::string>& service) {
  Json values = range_values(start_date, end_date);
  values["service"] = service ? Json(*service) : Json(nullptr);
  // Without grouping the answer holds totals only; Cost Explorer refuses a granularity together
  // with a grouping, so the grouped answer covers the whole range.
  Json request = {{"TimePeriod", time_period(start_date, end_date)},
                  {"GroupBy", Json::array({{{"Type", "DIMENSION"}, {"Key", "SUBSCRIPTION_ID"}}})}};
  if (service && !service->empty())
    request["Filter"] = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", Json::array({*service})}}}};
  Json rows = paged_query("ri_utilization", values, "get_reservation_utilization", request, "NextPageToken",
                          "NextPageToken", derive_ri_utilization);
  std::vector<ReservationUtilization> out;
  for (const auto& r : rows)
    out.push_back({.reservation_id = r["reservation_id"],
                   .service = r["service"],
                   .instance_type = r["instance_type"],
                   .region = r["region"],
                   .purchased_hours = r["purchased_hours"],
                   .used_hours = r["used_hours"],
                   .unused_hours = r["unused_hours"],
                   .utilization_pct = r["utilization_pct"],
                   .monthly_waste_usd = r["monthly_waste_usd"]});
  return out;
}

SavingsPlanCoverage CostExplorerClient::get_savings_plan_coverage(
    const std::string& start_date, const std::string& end_date,
    const std::optional<std::string>& linked_account) {
  Json request = {{"TimePeriod", time_period(start_date, end_date)}, {"Granularity", "MONTHLY"}};
  Json key_values = range_values(start_date, end_date);
  limit_to_account(request, key_values, linked_account);
  Json items = paged_query("sp_coverage", key_values, "get_savings_plans_coverage", request, "NextToken",
                           "NextToken", derive_sp_coverage);
  double total = 0.0, covered = 0.0;
  for (const auto& item : items) {
    total += item[0].get<double>();
    covered += item[1].get<double>();
  }
  return {.total_spend_usd = round_half_even(total, 2),
          .covered_spend_usd = round_half_even(covered, 2),
          .uncovered_spend_usd = round_half_even(std::max(total - covered, 0.0), 2),
          .coverage_pct = round_half_even(total > 0 ? covered / total * 100 : 0.0, 1)};
}

double CostExplorerClient::get_total_monthly_spend(const std::string& start_date,
                                                   const std::string& end_date) {
  Json items = paged_query("total_spend", range_values(start_date, end_date), "get_cost_and_usage",
                           {{"TimePeriod", time_period(start_date, end_date)},
                            {"Granularity", "MONTHLY"},
                            {"Metrics", Json::array({"UnblendedCost"})}},
                           "NextPageToken", "NextPageToken", derive_total_spend);
  double total = 0.0;
  for (const auto& amount : items) total += amount.get<double>();
  return round_half_even(total, 2);
}

}  // namespace drossmark::providers::aws::spend_probe
