#pragma once
// The pricing snapshot: unit prices in US dollars by resource type, variant and region.
//
// Layout of the snapshot document:
//   {"generated_at": "...",
//    "prices": {"<resource type>": {"<variant>": {"<region>": <price>, ...},
//                                   "_default": {...}},
//               "bedrock_provisioned_throughput": {"<model id>|<commitment>": {...},
//                                                  "_meta": {"last_refresh": "<ISO time>"}}}}
// A price is a JSON number or a string holding a decimal number; null counts as absent.
//
// The built-in snapshot is compiled into the binary (data/pricing-snapshot.json). A loader made
// without a path reads the process default: the built-in snapshot, or the file named through
// set_default_snapshot_path (the command line's override).
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "drossmark/util/json.hpp"

namespace drossmark::pricing::snapshot {

// The embedded file that serves as the default snapshot.
inline constexpr const char* EMBEDDED_SNAPSHOT = "data/pricing-snapshot.json";
// The largest snapshot file read: some eighty times the shipped one. A file past it (or a device such
// as /dev/zero) is refused rather than read without end.
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = std::size_t{64} << 20;
// How the embedded default is named in messages ("Pricing snapshot not found at ...").
inline constexpr const char* EMBEDDED_PREFIX = "embedded:";

// Makes loaders built without a path read this file instead of the built-in snapshot; an empty or
// absent value restores the built-in one. Loaders already made keep what they were made with.
void set_default_snapshot_path(std::optional<std::filesystem::path> path);
// The default snapshot as loaders name it: the override path, or "embedded:data/pricing-snapshot.json".
std::string default_snapshot_path();

// The snapshot (or one of its tables, or a price) has the wrong JSON type. Not a PricingError: the
// file was read; its content is wrong.
class SnapshotTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The snapshot file is not valid UTF-8 (reported as such, not as a PricingError).
class SnapshotDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lazily reads one snapshot and answers price look-ups from it. Safe to share between threads: the
// first successful load is published once and never replaced; later calls only read it.
class SnapshotLoader {
 public:
  // An empty path means the process default (see set_default_snapshot_path). Reads nothing.
  explicit SnapshotLoader(std::filesystem::path snapshot_path = {});
  SnapshotLoader(const SnapshotLoader&) = delete;
  SnapshotLoader& operator=(const SnapshotLoader&) = delete;

  // The path this loader reads, as used in messages ("embedded:data/pricing-snapshot.json" for the
  // built-in snapshot).
  const std::string& path() const { return path_text_; }

  // The parsed snapshot (a JSON object), read on first use.
  // Throws core::exceptions::PricingError: "Pricing snapshot not found at <path>" when there is no
  // file; "Failed to load pricing snapshot: <reason>" when it cannot be read or is not JSON (a UTF-8
  // byte-order mark included), with the underlying error nested. Both leave the loader unloaded, so
  // the next call tries again. Throws SnapshotDecodeError for text that is not UTF-8, and
  // SnapshotTypeError when the top-level value is not an object (that value stays cached).
  const Json& load() const;

  // prices[resource_type][variant][region], else prices[resource_type]["_default"][region] (when
  // variant is not "_default"), else none with the warning "No price found for %s/%s in %s".
  // Another region is never consulted.
  std::optional<double> get_price(const std::string& resource_type, const std::string& region,
                                  const std::string& variant = "_default") const;

  // The snapshot's "generated_at", or "unknown" when absent.
  std::string generated_at() const;

  // get_price("bedrock_provisioned_throughput", region, model_id + "|" + commitment_duration).
  std::optional<double> get_bedrock_pt_price(const std::string& model_id,
                                             const std::string& commitment_duration,
                                             const std::string& region) const;

  // Whole days since prices.bedrock_provisioned_throughput._meta.last_refresh (rounded down, 0 for
  // a time in the future); none when it is absent, empty or not a date. A time without a UTC offset
  // is read as UTC.
  std::optional<long long> bedrock_snapshot_age_days() const;

 private:
  std::optional<std::filesystem::path> file_;  // none: the embedded snapshot
  std::string path_text_;
  mutable std::mutex load_mu_;
  mutable std::unique_ptr<Json> owned_;
  mutable std::atomic<const Json*> data_{nullptr};
};

// The process's one loader of the default snapshot, made on first use and shared by every rule, scan
// and thread.
const SnapshotLoader& shared_loader();

}  // namespace drossmark::pricing::snapshot
