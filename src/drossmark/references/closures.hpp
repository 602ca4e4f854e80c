#pragma once
// What the reads of one account's scan told of each service in each region: answered, refused with the
// organization's words (a service control policy), or failed otherwise; and what the organization closed.
//
// A closure is judged on evidence, once, the moment a read is first refused with the organization's words
// there (Closures::judge, made before the refusal reaches the rule or the reference map, so a finding's
// unread sources are fixed with the judgement already made, whatever order the rules run in):
//   - a region is closed whole when a few account-level reads of common regional services (the region
//     probes, none of which any of AWS's region-deny guardrails leaves open) are each refused there with
//     the organization's words, while in another region of the account they are not: a guardrail on the
//     region, not an allow-list refusing those services everywhere. What answers there (an action the
//     guardrail leaves open, whatever AWS adds to its list) never reopens the region;
//   - a service is closed in a region (its region open) only when a read of another kind, the service's
//     account-level read (its probe), is refused with those words too, and none of its reads answered
//     there: a deny of some actions (`lambda:List*`) refuses the listings and answers the account's
//     settings, and stays an ordinary refusal. A service without a probe is never closed.
// The probes are sent by the prober the scan (or the reference map) installs, on its own session; without
// one nothing is closed.
//
// Once closed, a service's (or region's) further reads are not sent (Closures::refusal_for): each would
// be one more refusal in the account's CloudTrail, which security teams watch, and could tell nothing new.
// Such a read is told as closed (core::failure_verdict::CLOSED_BY_ORGANIZATION), never as refused.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drossmark/core/shared_reads.hpp"

namespace drossmark::references {

// Whether a region guardrail of the organization is known to leave the action open in every region (AWS's
// own region-deny examples exempt them): a hint of what is still sent to a closed region and of what a
// refusal is not counted for. AWS edits those lists: no closure rests on this one.
bool exempt_from_region_guardrails(const std::string& service, const std::string& operation);

// A probe read: the client's name of its service and its operation.
struct ProbeRead {
  std::string service;
  std::string operation;
};
// The region probes: sent in a region where a read was refused with the organization's words.
const std::vector<ProbeRead>& region_probes();
// The service's account-level read of another kind than what the rules read, nullopt when it has none.
std::optional<ProbeRead> service_probe(const std::string& service);
// Every probe read, each once (the plan and the permissions policy declare them).
std::vector<ProbeRead> probe_reads();

class Closures {
 public:
  // Sends one probe read in a region; returns the failure's recorded name
  // (core::failure_verdict::name_of), "" when it answered.
  using Prober = std::function<std::string(const std::string& region, const ProbeRead& read)>;

  // A read of `service` (as its client is named) answered, or failed with the failure's recorded name
  // (core::failure_verdict::name_of), in `region`.
  void answered(const std::string& region, const std::string& service, const std::string& operation) const;
  void failed(const std::string& region, const std::string& service, const std::string& operation,
              const std::string& failure_name) const;

  // The prober, and the regions another region's probes are compared with (the scan's regions first): the
  // first one set is kept.
  void set_prober(Prober prober, std::vector<std::string> regions = {}) const;
  bool has_prober() const;
  // Judges the region, then (the region open) the service, if not judged yet: what a read of the service
  // refused there with the organization's words leads to. Returns whether the service is closed there.
  bool judge(const std::string& region, const std::string& service) const;

  // Closed there: the region closed whole, or the service judged closed and none of its reads answered.
  bool service_closed(const std::string& region, const std::string& service) const;
  bool region_closed(const std::string& region) const;
  // Same as service_closed: what the scan's end tells as closed is what was judged while it ran.
  bool refused_whole(const std::string& region, const std::string& service) const;
  // Whether only one operation of the service has been tried there and was refused by the organization.
  bool one_refusal_only(const std::string& region, const std::string& service) const;

  // The failure name a read not sent is told with: CLOSED_BY_ORGANIZATION with the organization's reason
  // there; nullopt when the read is to be sent (neither its service nor its region is closed, or the
  // region is closed and the read is one its guardrails are known to leave open).
  std::optional<std::string> refusal_for(const std::string& region, const std::string& service,
                                         const std::string& operation) const;

  // The services closed there (service_closed), of those tried, by the names their clients go by.
  std::vector<std::string> refused_whole_services(const std::string& region) const;
  // AWS's reason for the organization's first refusal there, of `service` when given ("" when none).
  std::string refusal_reason(const std::string& region, const std::string& service = "") const;

  std::vector<std::string> closed_regions() const;
  // Services closed in regions that are not closed whole: (region, service).
  std::vector<std::pair<std::string, std::string>> closed_services() const;
  // Reads not sent because their service or region was closed, by region.
  void not_sent(const std::string& region) const;
  std::map<std::string, std::size_t> not_sent_counts() const;

 private:
  enum class Judged { NOT_YET, OPEN, CLOSED };
  struct Service {
    std::size_t answered = 0;        // reads answered (of any action)
    std::size_t other_failures = 0;  // failures that are not the organization's refusal
    std::set<std::string> refused;   // operations the organization refused
    std::string refusal;             // the first such refusal's failure name
    Judged judged = Judged::NOT_YET;
  };
  struct Region {
    std::map<std::string, Service> services;
    std::size_t not_sent = 0;
    Judged judged = Judged::NOT_YET;
    std::string refusal;  // the refusal the region was closed with
  };
  struct State {
    std::mutex mu;
    std::map<std::string, Region> regions;
    std::mutex judging;  // one judgement at a time: its probes are sent once
    Prober prober;
    std::vector<std::string> compared;                            // regions compared with, in order
    std::map<std::pair<std::string, std::string>, std::string> probed;  // (region, service) -> failure name
  };
  bool service_closed_locked(const Region& r, const std::string& service) const;
  std::string probe(const std::string& region, const ProbeRead& read) const;  // under `judging`
  bool probes_refused(const std::string& region) const;                      // under `judging`
  bool judge_region(const std::string& region) const;                        // under `judging`
  // Kept apart so that the tally can be made where it is kept (SharedReads moves it in once).
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

// The account scan's closures, kept with its shared reads.
std::shared_ptr<const Closures> closures_of(core::SharedReads& reads);

}  // namespace drossmark::references
