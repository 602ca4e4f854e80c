/*
 * Loads a pricing snapshot from a file or from the embedded copy and answers price questions from
 * the parsed JSON. The constructor fixes the source; the first getter makes load read, check,
 * parse and publish the tree, and later getters reuse it. A price is found by resource type,
 * variant and region under "prices". Member shapes and amounts are checked only where they are
 * read, so a bad entry fails the question that reaches it, not the load. The default path is
 * process-wide state behind one mutex.
 */
#include "drossmark/pricing/snapshot.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "drossmark/core/exceptions.hpp"
#include "drossmark/util/embedded.hpp"
#include "drossmark/util/file_read.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::pricing::snapshot {
namespace {
using core::exceptions::PricingError;

const char* const MODULE = "drossmark.pricing.snapshot";

std::mutex& default_mu() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to the shared value, so callers must hold default_mu for as long as they use
// it.
std::optional<std::filesystem::path>& default_override() {
  static std::optional<std::filesystem::path> path;
  return path;
}

const char* type_name(const Json& v) {
  return v.type_name();
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t invalid_utf8_at(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as are the other
    // malformed sequences below.
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: C3 A9 starts with cp = 3, then 3 * 64 + 41 = 233,
      // which is U+00E9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string::npos;
}

// Reads the whole file, at most MAX_SNAPSHOT_BYTES (a device such as /dev/zero is refused unread);
// a failure throws std::runtime_error naming the file.
std::string read_file(const std::filesystem::path& path) {
  try {
    return read_capped_file(path, MAX_SNAPSHOT_BYTES);
  } catch (const FileReadError& e) {
    throw std::runtime_error("'" + path.string() + "' " + e.what());
  }
}

// An empty object for a missing key; the member when it is an object; otherwise a type error.
const Json& table_of(const Json& parent, const std::string& key, const std::string& what) {
  // Static because the function returns a reference: an absent table must outlive the call.
  // Look-ups in it simply find nothing, so a missing level ends as "no price" and not as an error.
  static const Json empty = Json::object();
  auto it = parent.find(key);
  if (it == parent.end()) return empty;
  if (!it->is_object())
    throw SnapshotTypeError("pricing snapshot: " + what + " is " + std::string(type_name(*it)) +
                            ", not an object");
  return *it;
}

// A price is a finite amount, never below zero: a snapshot that says otherwise is refused where the
// price is read (the rule asking fails), not added into every total.
double checked_price(double price, const std::string& where, const std::string& shown) {
  // Tested before the sign because NaN compares false with 0.0 and would pass the check below.
  if (!std::isfinite(price))
    throw std::invalid_argument("pricing snapshot: price at " + where + " is out of range: " + shown);
  if (price < 0.0)
    throw std::invalid_argument("pricing snapshot: price at " + where + " is negative: " + shown);
  return price;
}

double price_value(const Json& v, const std::string& where) {
  if (v.is_number()) return checked_price(v.get<double>(), where, float_text(v.get<double>()));
  if (v.is_string()) {
    // The pattern is stricter than strtod, which would also take "nan", "inf" or "0x10", and would
    // read "1,5" as 1 by stopping at the comma.
    static const std::regex decimal(R"(^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$)");
    const auto& text = v.get_ref<const std::string&>();
    if (!std::regex_match(text, decimal))
      throw std::invalid_argument("pricing snapshot: price at " + where + " is not a number: '" + text + "'");
    // A well-formed but huge text such as "1e999" becomes infinity here and is then refused by
    // checked_price as out of range.
    return checked_price(std::strtod(text.c_str(), nullptr), where, "'" + text + "'");
  }
  throw SnapshotTypeError("pricing snapshot: price at " + where + " is " + std::string(type_name(v)) +
                          ", not a number");
}

// The price of one variant entry for the region, when the entry is an object holding a non-null price.
std::optional<double> entry_price(const Json& table, const std::string& variant, const std::string& region,
                                  const std::string& resource_type) {
  // A missing or non-object variant, a missing region and a null price all count as "no price",
  // which lets get_price go on to its default variant. A price that is present but malformed
  // throws instead, so it is never hidden by that default.
  auto entry = table.find(variant);
  if (entry == table.end() || !entry->is_object()) return std::nullopt;
  auto price = entry->find(region);
  if (price == entry->end() || price->is_null()) return std::nullopt;
  return price_value(*price, resource_type + "/" + variant + "/" + region);
}

bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}
}  // namespace

void set_default_snapshot_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(default_mu());
  // An empty path means no override, so the embedded snapshot becomes the default again.
  if (path && path->empty()) path.reset();
  default_override() = std::move(path);
}

std::string default_snapshot_path() {
  std::lock_guard lock(default_mu());
  if (default_override()) return default_override()->string();
  return std::string(EMBEDDED_PREFIX) + EMBEDDED_SNAPSHOT;
}

SnapshotLoader::SnapshotLoader(std::filesystem::path snapshot_path) {
  if (snapshot_path.empty()) {
    std::lock_guard lock(default_mu());
    // The override is copied at construction; changing it later does not affect a loader that
    // already exists.
    file_ = default_override();
  } else {
    file_ = std::move(snapshot_path);
  }
  path_text_ = file_ ? file_->string() : std::string(EMBEDDED_PREFIX) + EMBEDDED_SNAPSHOT;
}

const Json& SnapshotLoader::load() const {
  // Fast path without the mutex: the acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the finished tree.
  const Json* cached = data_.load(std::memory_order_acquire);
  if (!cached) {
    std::lock_guard lock(load_mu_);
    // Checked again under the lock, since another thread may have loaded the snapshot while this
    // one waited. The mutex already orders this read, so relaxed is enough.
    cached = data_.load(std::memory_order_relaxed);
    if (!cached) {
      std::string text;
      if (file_) {
        // An error while checking (other than absence) is not a missing snapshot: it propagates.
        if (!std::filesystem::exists(*file_))
          throw PricingError("Pricing snapshot not found at " + path_text_);
      } else if (!embedded::get(EMBEDDED_SNAPSHOT)) {
        throw PricingError("Pricing snapshot not found at " + path_text_);
      }
      try {
        text = file_ ? read_file(*file_) : std::string(*embedded::get(EMBEDDED_SNAPSHOT));
      } catch (const std::exception& e) {
        std::throw_with_nested(PricingError(std::string("Failed to load pricing snapshot: ") + e.what()));
      }
      // Thrown outside the try blocks, so a decoding error reaches the caller as its own type and
      // is not wrapped in the "Failed to load" error.
      if (auto at = invalid_utf8_at(text); at != std::string::npos)
        throw SnapshotDecodeError("Pricing snapshot " + path_text_ + " is not valid UTF-8 (byte " +
                                  std::to_string(at) + ")");
      auto parsed = std::make_unique<Json>();
      try {
        // The JSON reader would skip a byte-order mark; a snapshot must be plain UTF-8 JSON.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
          throw std::runtime_error("unexpected UTF-8 byte-order mark at line 1, column 1");
        // The depth is tested on the raw text, before the parser has to build the nested values.
        if (!json_depth_within(text))
          throw std::runtime_error("nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
        *parsed = Json::parse(text);
      } catch (const std::exception& e) {
        std::throw_with_nested(PricingError(std::string("Failed to load pricing snapshot: ") + e.what()));
      }
      // Ownership is settled before the pointer is published. Any throw above leaves data_ null,
      // so a failed load is not remembered and the next call tries again.
      owned_ = std::move(parsed);
      data_.store(owned_.get(), std::memory_order_release);
      cached = owned_.get();
    }
  }
  // Checked on every call, outside the cached part: a snapshot whose root is, say, an array stays
  // cached and throws each time without being read again.
  if (!cached->is_object())
    throw SnapshotTypeError("Pricing snapshot must be a JSON object, not " + std::string(type_name(*cached)));
  return *cached;
}

std::optional<double> SnapshotLoader::get_price(const std::string& resource_type, const std::string& region,
                                                const std::string& variant) const {
  const Json& data = load();
  const Json& prices = table_of(data, "prices", "\"prices\"");
  const Json& table = table_of(prices, resource_type, "table \"" + resource_type + "\"");
  // The exact variant wins, then "_default" of the same region. For m5.large in ap-south-1 the
  // second try is _default in ap-south-1; a price of another region is never used here.
  if (auto p = entry_price(table, variant, region, resource_type)) return p;
  if (variant != "_default") {
    if (auto p = entry_price(table, "_default", region, resource_type)) return p;
  }
  log::get(MODULE)->warn("No price found for {}/{} in {}", resource_type, variant, region);
  return std::nullopt;
}

std::string SnapshotLoader::generated_at() const {
  const Json& data = load();
  auto it = data.find("generated_at");
  if (it == data.end()) return "unknown";
  if (!it->is_string())
    throw SnapshotTypeError("pricing snapshot: \"generated_at\" is " + std::string(type_name(*it)) +
                            ", not text");
  return it->get<std::string>();
}

std::optional<double> SnapshotLoader::get_bedrock_pt_price(const std::string& model_id,
                                                           const std::string& commitment_duration,
                                                           const std::string& region) const {
  // Model and commitment form one variant key, "model|duration". The look-up goes through
  // get_price, so the "_default" entry applies here too.
  return get_price("bedrock_provisioned_throughput", region, model_id + "|" + commitment_duration);
}

std::optional<long long> SnapshotLoader::bedrock_snapshot_age_days() const {
  const Json& data = load();
  const Json& prices = table_of(data, "prices", "\"prices\"");
  const Json& table =
      table_of(prices, "bedrock_provisioned_throughput", "table \"bedrock_provisioned_throughput\"");
  const Json& meta = table_of(table, "_meta", "\"bedrock_provisioned_throughput._meta\"");
  auto it = meta.find("last_refresh");
  // Null, "", false, 0 and empty containers all mean that no refresh time is known. Other non-text
  // values, such as 5, throw below.
  if (it == meta.end() || is_empty_value(*it)) return std::nullopt;
  if (!it->is_string())
    throw SnapshotTypeError("pricing snapshot: \"last_refresh\" is " + std::string(type_name(*it)) +
                            ", not text");
  std::string text = it->get<std::string>();
  // The search resumes six characters on, just past the inserted "+00:00": "2024-05-01T00:00:00Z"
  // becomes "2024-05-01T00:00:00+00:00".
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6))
    text.replace(pos, 1, "+00:00");
  auto refreshed = Timestamp::try_parse_iso(text);
  if (!refreshed) return std::nullopt;
  // Without an offset the time is taken as UTC rather than refused: the snapshot is ours and UTC.
  const std::int64_t micros = default_clock().now().unix_micros() - refreshed->unix_micros();
  // A refresh time ahead of the clock counts as age 0, never as a negative age.
  if (micros <= 0) return 0;
  // Integer division drops the part day: 36 hours are 129600000000 microseconds and give 1.
  return micros / (86400LL * 1000000LL);
}

const SnapshotLoader& shared_loader() {
  // Built on the first call, thread-safely, and it takes the default path of that moment.
  // set_default_snapshot_path must therefore run before the first use to have an effect here.
  static const SnapshotLoader loader;
  return loader;
}

}  // namespace drossmark::pricing::snapshot
