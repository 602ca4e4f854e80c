// PLACEHOLDER: the reader of the sources replaces this file (every candidate reads as not used here).
#include "drossmark/references/reference_map.hpp"

#include <stdexcept>

#include "drossmark/util/screen_text.hpp"

namespace drossmark::references {

namespace {
const char* const TYPE_TEXTS[] = {"instance", "image",    "snapshot", "volume",   "security_group", "function",
                                  "log_group", "bucket",  "table",    "repository", "image_digest",  "secret",
                                  "database", "cluster",  "endpoint", "load_balancer", "nat_gateway"};
}

std::string to_text(ResourceType type) { return TYPE_TEXTS[static_cast<int>(type)]; }
ResourceType resource_type_from_text(const std::string& text) {
  for (int i = 0; i < static_cast<int>(std::size(TYPE_TEXTS)); ++i)
    if (text == TYPE_TEXTS[i]) return static_cast<ResourceType>(i);
  throw std::invalid_argument("unknown resource type: " + text);
}
std::string to_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::BLOCKS: return "blocks";
    case Outcome::OWNS: return "owns";
    case Outcome::RIDES_ALONG: return "rides_along";
  }
  return "blocks";
}
std::string to_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::USED: return "used";
    case Verdict::NOT_USED: return "not_used";
    case Verdict::UNKNOWN: return "unknown";
  }
  return "unknown";
}

std::string Reference::text() const {
  return screen_line(resource) + " (" + operation + " " + field + ")";
}
std::string UnreadSource::text() const { return operation + " (" + reason + ")"; }

Verdict Usage::verdict() const {
  if (blocked() || owned()) return Verdict::USED;
  return unread.empty() ? Verdict::NOT_USED : Verdict::UNKNOWN;
}
bool Usage::blocked() const {
  for (const auto& r : references)
    if (r.outcome == Outcome::BLOCKS) return true;
  return false;
}
bool Usage::owned() const {
  for (const auto& r : references)
    if (r.outcome == Outcome::OWNS) return true;
  return false;
}
namespace {
std::vector<std::string> texts_of(const std::vector<Reference>& refs, Outcome outcome) {
  std::vector<std::string> out;
  for (const auto& r : refs)
    if (r.outcome == outcome) out.push_back(r.text());
  return out;
}
}  // namespace
std::vector<std::string> Usage::blocking_texts() const { return texts_of(references, Outcome::BLOCKS); }
std::vector<std::string> Usage::owner_texts() const { return texts_of(references, Outcome::OWNS); }
std::vector<std::string> Usage::rider_texts() const { return texts_of(references, Outcome::RIDES_ALONG); }
std::vector<std::string> Usage::unread_texts() const {
  std::vector<std::string> out;
  for (const auto& u : unread) out.push_back(u.text());
  return out;
}
void Usage::merge(const Usage& other) {
  references.insert(references.end(), other.references.begin(), other.references.end());
  unread.insert(unread.end(), other.unread.begin(), other.unread.end());
}

ReferenceMap::ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads)
    : session_(session), account_id_(std::move(account_id)), reads_(reads) {}

Usage ReferenceMap::usage(const std::string&, const Candidate&) const { return {}; }
std::vector<Usage> ReferenceMap::usage(const std::string& region, const std::vector<Candidate>& candidates) const {
  std::vector<Usage> out;
  for (const auto& c : candidates) out.push_back(usage(region, c));
  return out;
}

std::vector<core::rehearsal::ApiCallDescriptor> source_calls(const std::vector<ResourceType>&) { return {}; }
std::vector<std::string> source_actions(const std::vector<ResourceType>&) { return {}; }

}  // namespace drossmark::references
