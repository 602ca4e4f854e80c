#pragma once
// Tag-based exemptions and parked resources.
//
// Owners keep a resource out of the findings by tagging it: "drossmark:exempt" holding an ISO 8601
// date exempts it until that date; a parking tag ("backup", "drossmark:parked", "do-not-delete" with
// "true", "yes", "1", "aws", "manual" or "preserve") marks it as kept on purpose.
//
// One checker is shared by every worker thread of a scan: it holds only its tag key, fixed at
// construction, so every operation is const and lock-free.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drossmark/util/time.hpp"

namespace drossmark::exemptions::label_waiver {

using Tags = std::map<std::string, std::string>;

inline constexpr std::string_view DEFAULT_EXEMPT_TAG_KEY = "drossmark:exempt";
// Lower-case keys and values; keys are compared lower-cased, values lower-cased and trimmed.
inline constexpr std::array<std::string_view, 3> PARKED_TAG_KEYS = {"backup", "drossmark:parked",
                                                                    "do-not-delete"};
inline constexpr std::array<std::string_view, 6> PARKED_TAG_VALUES = {"true", "yes",    "1",
                                                                      "aws",  "manual", "preserve"};

// An exemption date as written in the tag: wall-clock microseconds since 1970-01-01 and, when the
// value carries one, its UTC offset in microseconds (offsets may hold seconds and a fraction).
struct ExemptionDate {
  std::int64_t local_micros = 0;
  std::optional<std::int64_t> offset_micros;
};

// Strict ISO 8601 reading of an exemption value: "YYYY-MM-DD", optionally one separator character
// and "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff"/".ffffff", optionally followed by "+HH:MM",
// "+HH:MM:SS" or "+HH:MM:SS.ffffff" (or "-"), or "Z" (UTC) after the date or the time. No basic form,
// no surrounding blanks.
std::optional<ExemptionDate> parse_exemption_date(std::string_view text);

// What an exemption tag says at a given time.
enum class ExemptionState {
  None,        // no tag, or an empty value
  Exempt,      // a date strictly after the time
  Expired,     // a date at or before the time
  Unreadable,  // a value that is not a date in an accepted form
};

// The accepted forms of an exemption date, as warnings name them.
std::string_view expected_forms();

class ExemptionChecker {
 public:
  explicit ExemptionChecker(std::string exempt_tag_key = std::string(DEFAULT_EXEMPT_TAG_KEY));

  // True while the exemption date lies strictly after scan_time. An unparseable value logs
  // "Invalid exemption tag value '<value>' — expected ISO date: <expected_forms()>" (warning) and
  // answers false.
  bool is_exempt(const Tags& tags, const Timestamp& scan_time) const;
  // True once the exemption date lies at or before scan_time; false (silently) when the tag is
  // missing, empty or unparseable.
  bool is_expired_exemption(const Tags& tags, const Timestamp& scan_time) const;
  // The answer of the two above without a log line: callers that know the resource warn themselves.
  ExemptionState state(const Tags& tags, const Timestamp& scan_time) const;
  // The raw value of an exemption tag that cannot be read as a date; none when absent, empty or valid.
  std::optional<std::string> unreadable_value(const Tags& tags) const;
  // True when some tag pairs a parking key with a parking value.
  bool is_parked(const Tags& tags) const;

  const std::string& exempt_tag_key() const { return exempt_tag_key_; }

 private:
  std::string exempt_tag_key_;
};

}  // namespace drossmark::exemptions::label_waiver
