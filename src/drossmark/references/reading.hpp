#pragma once
// Reading the sources of the reference map (internal to src/drossmark/references): the calls a source
// makes (listings, per-item and batched reads, every page), what of it could not be read and why, and
// the keys of what its answers hold (matching.hpp), indexed for the verdict (reference_map.cpp).
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"

namespace drossmark::references::reading {

// The reason of a failed look-up whose answer came back without what was asked (a one-item read
// without its item, a document without its body): unknown, never "nothing".
inline constexpr const char* ANSWER_WITHOUT_ITEM = references::ANSWER_WITHOUT_ITEM;
// The same of a listing answered without its list (a 200 "{}" to a listing AWS always answers with one).
inline constexpr const char* ANSWER_WITHOUT_LIST = "AnswerWithoutList";

// Names of failed items told in an unread source's detail.
constexpr std::size_t ITEMS_TOLD = 3;

// Sources of one type read at once for a region: a type may be named by over a hundred sources of many
// services (each with its own rates).
inline constexpr std::size_t SOURCE_READS_AT_ONCE = 32;
// A source's per-item reads at once (a follow makes one read per listed item), at most: fewer where
// AWS's rate for the operation keeps fewer busy at the round trips seen (aws::pacing::useful_width).
inline constexpr std::size_t ITEM_READS_AT_ONCE = 4;
// The same for S3's per-bucket reads (a bucket's logging, notifications, replication, website, inventory
// and analytics configurations). S3 answers thousands of requests a second per prefix, and a bucket's
// configuration takes 200-400 ms to come back: four at once held 10-20 reads a second (8 to 17 minutes
// per configuration for an account of 10,000 buckets). Twenty-four hold 60-120 a second; useful_width
// still keeps them within the rate bucket S3's reads share.
inline constexpr std::size_t S3_ITEM_READS_AT_ONCE = 24;

struct Hit {
  std::size_t field;
  std::size_t seq;
  std::string referrer;
  bool item_referrer = false;  // the referrer is the item a per-item read was made for
  std::string value = "";      // a value handed to code: what was taken as the use ("TABLE=orders")
  bool grant = false;          // the item's own policy lets another account act on it: told of itself
};

// Part of a source that was not read: an item of a follow, or SSM parameters to resolve.
struct Partial {
  std::string operation;
  std::string reason;
  std::string label;
  std::vector<ResourceType> types;
  std::optional<std::unordered_set<std::string>> names;  // keys of what the item could name, when known
  bool parameters = false;                               // SSM parameters rather than an item
  std::string under = "";  // a listing's call that failed: the listing its items came from
  std::size_t count = 1;   // items the failed call was made for
  bool refused = false;    // the item itself refused the read (its own policy)
  // The region the items live in, when their listing says so and they share it (S3's BucketRegion): what
  // AWS lets an item's documents name may depend on it.
  std::string region = "";
};

struct SourceRead {
  std::optional<UnreadSource> failed;
  std::unordered_map<std::string, std::vector<Hit>> keys;
  // The keys of names completed at deploy or run time ("R<pattern>", in keys too): each candidate's
  // name is compared with them (a possible use).
  std::vector<std::string> patterns;
  std::vector<Partial> partial;
  std::string listing;  // a follow's listing, "<service>:<Operation>"
  std::size_t items = 0;
};

// The account's access points in a region (S3 Control ListAccessPoints, every page, failing as
// "s3control:ListAccessPoints"; an access point lives in its bucket's region): for each bucket of the account
// one is attached to, the keys the bucket carries for them (access_point_keys). An access point of another
// account's bucket (its BucketAccountId) is left out. failed: the read could not be made, so any bucket of
// the region may be named through an access point not known.
struct AccessPoints {
  std::unordered_map<std::string, std::vector<std::string>> keys_by_bucket;
  std::optional<UnreadSource> failed;
};
AccessPoints read_access_points(::aws::Session& session, core::SharedReads& reads, const std::string& region,
                                const std::string& account_id);

// The one region AWS answers the account's Multi-Region Access Points in (ListMultiRegionAccessPoints'
// documentation: "This action will always be routed to the US West (Oregon) Region").
inline constexpr const char* MULTI_REGION_ACCESS_POINTS_REGION = "us-west-2";

// The account's Multi-Region Access Points (one answer of at most 100, as many as an account may have):
// for each bucket of the account behind one, in whatever region, the keys it carries for them
// (access_point_keys of "arn:aws:s3::ACCOUNT:accesspoint/ALIAS"). As read_access_points otherwise.
AccessPoints read_multi_region_access_points(::aws::Session& session, core::SharedReads& reads,
                                             const std::string& account_id);

// Reads every call of a source in a region (its follow's listings first), with every page: the keys of
// what its fields hold, and what could not be read. account_id: the scanned account's id, put in place of
// ACCOUNT_ID_VALUE in the source's and its follows' inputs; a source that needs it fails as
// ACCOUNT_ID_UNKNOWN, with no call made, when it is not an account's id (twelve digits).
SourceRead read_source(::aws::Session& session, core::SharedReads& reads, const Source& source,
                       const std::string& region, const std::string& account_id);

}  // namespace drossmark::references::reading
