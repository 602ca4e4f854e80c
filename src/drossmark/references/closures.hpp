#pragma once
// What the reads of one account's scan told of each service in each region: answered, refused with the
// organization's words (a service control policy), or failed otherwise. From it, and only from it, a
// service or a region is closed: a service is closed in a region when every read of it tried there was
// refused by the organization, and a region when its reads are refused so apart from the actions the
// organization's region guardrails leave open (describing the regions, listing buckets and their
// location, the global services). One refused action among answered ones is an ordinary refusal.
//
// Once closed, a service's (or region's) further reads are not sent (Closures::refusal_for): each would
// be one more refusal in the account's CloudTrail, which security teams watch, and could tell nothing new.
// A closure is kept for the account's scan; an answer after it (a read already under way) opens it again.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drossmark/core/shared_reads.hpp"

namespace drossmark::references {

// Whether a region guardrail of the organization leaves the action open in every region (AWS's own
// region-deny examples exempt them): its answer says nothing of whether the region is closed.
bool exempt_from_region_guardrails(const std::string& service, const std::string& operation);

class Closures {
 public:
  // A read of `service` (as its client is named) answered, or failed with the failure's recorded name
  // (core::failure_verdict::name_of), in `region`.
  void answered(const std::string& region, const std::string& service, const std::string& operation) const;
  void failed(const std::string& region, const std::string& service, const std::string& operation,
              const std::string& failure_name) const;

  // Closed whole: no read of the service answered there, and every one tried was refused by the
  // organization, of two operations or more (one action denied alone is an aim at it, not a closed
  // service), or the region itself is closed.
  bool service_closed(const std::string& region, const std::string& service) const;
  // No read of the region answered apart from the exempt ones, and three services or more that answered
  // in another region were refused there by the organization (a guardrail on the region, not an
  // allow-list that refuses a service everywhere).
  bool region_closed(const std::string& region) const;
  // Refused whole by what the scan read: no read of the service answered there, none failed otherwise,
  // and the organization refused those tried (one or more). What the scan concludes at its end, when
  // every read it would make has been tried.
  bool refused_whole(const std::string& region, const std::string& service) const;
  // Whether only one operation of the service has been tried there and was refused by the organization:
  // one more read of another operation tells an aimed deny from a closed service.
  bool one_refusal_only(const std::string& region, const std::string& service) const;

  // The failure name a read not sent is told with: the organization's refusal as AWS recorded it
  // there; nullopt when the read is to be sent (neither its service nor its region is closed, or the
  // region is closed and the read is one its guardrails leave open).
  std::optional<std::string> refusal_for(const std::string& region, const std::string& service,
                                         const std::string& operation) const;

  // The services refused whole there (refused_whole), by the names their clients go by.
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
  struct Service {
    std::size_t answered = 0;        // reads answered that the region guardrails do not exempt
    std::size_t other_failures = 0;  // failures that are not the organization's refusal
    std::set<std::string> refused;   // operations the organization refused
    std::string refusal;             // the first such refusal's failure name
  };
  struct Region {
    std::map<std::string, Service> services;
    std::size_t answered = 0;  // reads that are not exempt from region guardrails
    std::size_t not_sent = 0;
  };
  bool service_closed_locked(const Region& r, const std::string& region, const std::string& service) const;
  bool region_closed_locked(const Region& r) const;
  struct State {
    std::mutex mu;
    std::map<std::string, Region> regions;
  };
  // Kept apart so that the tally can be made where it is kept (SharedReads moves it in once).
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

// The account scan's closures, kept with its shared reads.
std::shared_ptr<const Closures> closures_of(core::SharedReads& reads);

}  // namespace drossmark::references
