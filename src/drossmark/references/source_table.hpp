#pragma once
// The table of sources the reference map reads (data/reference_sources.json, written by
// scripts/gen-reference-sources from the AWS service models, embedded into the binary).
//
//   {"generated_by": ..., "models": "<botocore version>",
//    "sources": [{"service": "events", "operation": "ListTargetsByRule", "iam_action":
//    "events:ListTargetsByRule",
//                 "global": false, "home_region": null, "regions": [...] | null, "input": {},
//                 "follows": {"operation": "ListRules", "items": "Rules[]", "bind": {"Rule": "Name"},
//                             "input": {}, "names": [...]} | null,
//                 "referrer": "Rules[].Arn",
//                 "fields": [{"path": "Targets[].Arn", "types": ["function", ...], "kind": "arn",
//                             "outcome": "blocks"}]}]}
//
// Paths are member names joined by ".", with "[]" for every element of a list and "{}" for every value
// of a map; "" is the item itself. Kinds say what the field holds, and so how it is matched:
//   "id", "name", "arn", "image_uri"  exactly that resource's id, name, ARN or registry image URI: the
//                   text equals one of the candidate's (an ARN in any usual form, an image URI by its
//                   repository and digest);
//   "dns_name"      a DNS name, or a URL whose host is one: compared case-insensitively, without a
//                   trailing dot or "dualstack." (a bucket's S3 host names the bucket);
//   "s3_uri"        "s3://bucket/..." (other text as "id");
//   "ssm_image"     an image id or the SSM parameter that holds one ("resolve:ssm:...");
//   "value"         a value handed to code (an environment variable, a job's parameter or argument, a
//                   stage variable, a target's input): the whole value, or a whole element of a comma-
//                   or space-separated list, names a resource of the field's types by its name, id, ARN
//                   or address; a JSON value is read leaf by leaf, each leaf a value;
//   "s3_location"   a bucket in any of S3's forms (name, ARN, s3:// URI, S3 host or URL, "bucket/prefix",
//                   "/bucket/prefix", an access point's ARN or alias);
//   "document", "text"  JSON documents and free text: searched only for distinctive identifiers (ARNs,
//                   S3 URIs, DNS names, AWS ids with their prefix such as "i-" or "sg-", image URIs and
//                   digests), never for a short name as a word.
// A field of kind "value", "document" or "text" that lists five types or more (it holds whatever its
// owner is given: an environment, a job's arguments, a runbook) also names, by their distinctive
// identifiers only, the types whose ids carry their kind in front (instances, images, snapshots,
// volumes, security groups, NAT gateways), whatever types it lists; a field of one purpose (a redirect's
// host name, a JDBC URL) does not, nor does a policy document (IAM's, or a field whose last member names
// a policy): it says who may act on what, not what a workload runs on.
//   "grant"         the read item's own policy or sharing (a resource policy as JSON text or object, a
//                   bucket's or key's policy, an image's launch or a snapshot's volume permissions): it
//                   names nothing but its subject, the item the read was made for (the values the
//                   follow binds into its input, read as a name, id or ARN of the field's types; or
//                   fields[].subject: a path in the answer, "^.<path>" in the listed item). When it
//                   lets a principal of another account act on the item (an account or one of its
//                   principals, "*" not held to this account by a condition, an organization, a
//                   sharing entry of another account or of everyone), the subject is a possible use:
//                   a use the scan cannot see. Grants to this account's own principals and to AWS
//                   services name nothing.
// A field of kind "id", "name" or "arn" that holds functions also reads the partial forms Lambda
// accepts ("name:alias", "123456789012:function:name").
// An IP address, or a URL or "host:port" to one, is an address in every kind (an instance's, or one of
// its network interfaces', in any region): fields[].vpc names the member that says which VPC a private
// address is in (see SourceField), fields[].outside_vpc when it is not.
// A kind the runtime does not know reads as "text", never as a bare name. A type the runtime does not
// know is left out of the field (it cannot be a candidate's), a field left without types is dropped.
// fields[].decode "url": the service percent-encodes the field (IAM policy documents); it is decoded
// before it is read (IAM's documents are decoded whatever the table says); "base64": user data, read
// decoded when it is base64 and as it stands otherwise. fields[].reason (why the
// field names the type) is for the reviewer: the runtime does not read it.
//
// Optional members the runtime also reads:
//   follows.input   fixed input of the listing (default {});
//   follows.iam_action  the listing's IAM action (default: the source's prefix and the operation, where
//                   the few that differ are known: s3 ListBuckets is s3:ListAllMyBuckets);
//   follows.names   fields of a listed item that say what its per-item read can name ([{"path", "kind"}],
//                   "" for the item itself): when that read fails, only the candidates these name are
//                   unknown (without it, every candidate of the source's types is);
//   fields[].when   {"<member>": ["<text>", ...]}: a value counts only when the nearest object holding
//                   it (for an element of a list of texts, the object holding the list) has each member
//                   with one of the texts (a physical id names a function only when its resource type
//                   is "AWS::Lambda::Function"); a text ending in "*" holds for every text it begins
//                   ("smb://*");
//   absent_codes    error codes of the source's own read that mean the item has no such configuration
//                   (names nothing), answered to its first page; any other error (a not-found of an item
//                   just listed, a bare 404) is a failure;
//   gone_errors     [{"code", "message"?}]: answers of the source's own read of an item another
//                   resource names (a revision a state machine pins, a service's deployment runs) that say
//                   the item no longer exists: that item names nothing, and the read is complete. A
//                   "message" is the start AWS's message must have (ECS answers a deleted task definition
//                   with its generic ClientException, "Unable to describe task definition."); any other
//                   error of the read is a failure;
//   holds_nothing_codes  error codes the first listing's service documents to say it holds nothing for
//                   the account here (never set up, not subscribed, no opt-in, no organization): the
//                   source names nothing when its first listing answers one to its first page;
//   home_regions    {"<partition>": "<region>"}: where a global source is read in each partition
//                   ("aws-cn": "cn-north-1"); a partition not listed reads it in the scanned region;
//   follows.service the listing's service when it is not the source's (events rules feeding ECS reads);
//   follows.pins    "<service>:<resource prefix>" ("ecs:task-definition/"): the listing's values at
//                   `items` are documents (a state machine's definition), and its items are the ARNs of
//                   that kind with a revision ("...:task-definition/NAME:3") each names anywhere in it,
//                   each once: what something pins is read as that revision;
//   follows.when    {"<member>": ["<text>", ...]}: only listed items with each member holding one of the
//                   texts are read (functions packaged as an image; a subtype's describe for the items
//                   of that subtype);
//   follows.batch   {"member": "<input member>", "size": N}: up to N items' values of that member in one
//                   read (DescribeServices takes ten services);
//   follows.follows the listing is itself read per item of another listing, with the nested follow's
//                   bind/batch/when making the listing's input (ECS services are listed per cluster).
// An input value (a source's "input", a follow's "input", at any depth) that is the text ACCOUNT_ID_VALUE
// stands for the scanned account's own id (QuickSight's AwsAccountId, S3 Control's AccountId): the map
// puts the id of the account it reads there before the call. A scan that does not know its account's id
// fails such a source's read (AccountIdUnknown, a failed look-up) without sending anything.
// In a bind, "^" stands for the item the item was listed under ("^" alone, or "^.<path>"). A member
// the item has no value for is left out of the input; an item with a value for no bound member names
// nothing and is not read. Identical inputs are read once, and
// each listing call (every level of a follow) once per region and account, shared by every source.
//
// The SSM parameter reads that resolve "ssm_image" references (ssm GetParameters, GetParameter) are no
// source of their own: the map makes them for the parameter names the other sources hold, so such a
// table entry is kept only as the resolver's description.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::references {

enum class FieldKind {
  ID,
  NAME,
  ARN,
  IMAGE_URI,
  DNS_NAME,
  DOCUMENT,
  TEXT,
  S3_URI,
  SSM_IMAGE,
  VALUE,
  S3_LOCATION,
  GRANT
};
FieldKind field_kind_from_text(const std::string& text);  // unknown kinds read as TEXT
// Whether the kind is searched for distinctive identifiers (documents and free text).
bool searched_kind(FieldKind kind);

struct SourceField {
  std::string path;
  std::vector<ResourceType> types;
  FieldKind kind = FieldKind::ID;
  bool url_encoded = false;     // "decode": "url"
  bool base64_encoded = false;  // "decode": "base64" (user data: a launch script)
  Outcome outcome = Outcome::BLOCKS;
  // "when": {"<member>": ["<text>", ...]}: the value counts only when the item holding it has each such
  // member with one of the texts (a stack resource's "ResourceType" is "AWS::Lambda::Function").
  Json when = Json::object();
  // "vpc": where the source says which VPC the field's private addresses are in: a member of the
  // nearest object holding the value that has it ("VpcId"), or of the listed item a per-item read was
  // made for ("^.VpcId": an IP target group's targets are in the group's VPC). "" when it does not say.
  std::string vpc_path;
  // "outside_vpc": {"<member>": ["<text>", ...]}: an address whose holder has these (as "when" reads
  // them) lies outside that VPC (an IP target in the "all" zone is in a peered network or on premises),
  // and so names any holder of it.
  Json outside_vpc = Json::object();
  // The types a value, document or text field names by a distinctive identifier only (an AWS id with its
  // kind in front, an ARN, a DNS name), beside the types the table lists: any of them can hold
  // "AMI_ID=ami-..." or "sg-..." whatever else it holds. Set by parsing.
  std::vector<ResourceType> by_id_only;
  // "subject" of a grant: where the item it is about is written ("" the follow's bound values).
  std::string subject;
  // Whether the field can name the type (listed, or by a distinctive identifier only).
  bool names(ResourceType type) const;
  bool names_by_id_only(ResourceType type) const;
};

struct ItemName {  // follows.names
  std::string path;
  FieldKind kind = FieldKind::ID;
};

struct FollowBatch {
  std::string member;  // the input member that takes a list of the items' values
  std::size_t size = 1;
};

// The input value that stands for the scanned account's id.
inline constexpr const char* ACCOUNT_ID_VALUE = "${account_id}";
// The reason a source that needs the scanned account's id fails when the scan does not know it.
inline constexpr const char* ACCOUNT_ID_UNKNOWN = "AccountIdUnknown";
// Whether the input (any member, at any depth) holds ACCOUNT_ID_VALUE.
bool asks_account_id(const Json& input);
// The input with the account's id in every place of ACCOUNT_ID_VALUE, at any depth.
Json with_account_id(Json input, const std::string& account_id);

struct SourceFollow {
  std::string service;          // the listing's service ("" the source's)
  std::string operation;        // the listing
  std::string iam_action;       // the listing's IAM action (follows.iam_action, else as for a source)
  std::string items;            // path of the items in the listing's answer
  Json bind = Json::object();   // input member -> path in the item ("" the item itself, "^" its parent)
  Json input = Json::object();  // the listing's own fixed input
  Json when = Json::object();   // only items with these members' texts are read
  std::string pins;             // "<service>:<resource prefix>": items are such ARNs found in documents
  std::optional<FollowBatch> batch;
  std::optional<std::vector<ItemName>> names;
  std::shared_ptr<const SourceFollow> follows;  // the listing feeding this listing, if any
};

struct GoneError {  // gone_errors
  std::string code;
  std::string message;  // "" any message
};

struct Source {
  std::string service;
  std::string operation;
  std::string iam_action;
  bool global = false;
  std::string home_region;  // global sources: where they are read ("us-east-1" when the table says none)
  std::vector<std::pair<std::string, std::string>> home_regions;  // per partition (home_regions)
  std::optional<std::vector<std::string>> regions;  // none: offered everywhere (as far as is known)
  Json input = Json::object();
  std::optional<SourceFollow> follows;
  std::string referrer;  // "" when the table gives none
  std::vector<SourceField> fields;
  std::vector<std::string> absent_codes;
  std::vector<std::string> holds_nothing_codes;
  std::vector<GoneError> gone_errors;
  // Another source's follow lists this operation (with its input): the calls are shared between them
  // (set by SourceTable::parse).
  bool also_a_listing = false;
  // Its input or a follow's holds ACCOUNT_ID_VALUE: it is read with the scanned account's id (set by
  // SourceTable::parse).
  bool needs_account_id = false;
  // "own_region" (a per-item read; the table's text says why): AWS requires what its answer names to be
  // in the item's own region (a log group's subscription filters, a bucket's logging target). It names
  // nothing of another region, so it is read only in the regions a scan covers, and over a global
  // listing (S3's buckets, each with its BucketRegion) only for the items of those regions
  // (set_scanned_regions).
  bool own_region = false;

  std::string name() const { return service + ":" + operation; }  // "events:ListTargetsByRule"
  std::string iam_prefix() const;                                 // "events"
  bool can_name(ResourceType type) const;
  // Whether the service is offered where a scan of the region reads it (a global service: in the
  // region's partition, when the table lists its partitions).
  bool offered_in(const std::string& region) const;
  // Where a global source is read for a scan of this region: its home in the region's partition
  // ("us-east-1", "cn-north-1", "us-gov-west-1"), else the region itself.
  std::string home_region_for(const std::string& region) const;
  bool has_ssm_images() const;
  // Whether its reads may need SSM parameters resolved: an image id's parameter, or a value or document
  // a template takes from a parameter at deploy time ("{{resolve:ssm:...}}").
  bool resolves_parameters() const;
  // The SSM reads that resolve parameter names for the other sources (not read on their own).
  bool is_ssm_resolver() const;
};

struct SourceTable {
  std::string models;
  std::vector<Source> sources;
  // For each type (by its enum value), the sources that can name it, in table order (set by parse).
  std::vector<std::vector<std::size_t>> naming;

  const std::vector<std::size_t>& sources_naming(ResourceType type) const;

  // std::invalid_argument naming the source and member at fault when the document does not fit.
  static SourceTable parse(const Json& document);
  static SourceTable parse_text(const std::string& text);
};

// The embedded table (data/reference_sources.json), parsed once; the one a ScopedSourceTable put in its
// place while it lives.
std::shared_ptr<const SourceTable> source_table();

// A test seam: every map made without a table of its own (and source_calls / source_actions) reads this
// table while the object lives. Not for concurrent use with another ScopedSourceTable.
class ScopedSourceTable {
 public:
  explicit ScopedSourceTable(SourceTable table);
  ~ScopedSourceTable();
  ScopedSourceTable(const ScopedSourceTable&) = delete;
  ScopedSourceTable& operator=(const ScopedSourceTable&) = delete;

 private:
  std::shared_ptr<const SourceTable> previous_;
};

// The regions enabled for the account, kept with its shared reads (the runner sets them once, before
// any rule runs, whatever regions the scan covers): a map over these reads judges a candidate of a type
// used across regions (a bucket, what is named by ARN) against the sources of every one of them that
// can name it from there, read side by side. The list itself, or how to read it (EC2 DescribeRegions,
// read once on first need; its failure leaves such candidates unknown). Without either, a candidate's
// own region alone.
void set_enabled_regions(core::SharedReads& reads, std::vector<std::string> regions);
void set_enabled_regions(core::SharedReads& reads, std::function<std::vector<std::string>()> read);

// The regions the scan covers, kept with its shared reads (the runner sets them once, before any rule
// runs): a global source's per-item read of Source::own_region is made only for the listed items of
// these regions (their BucketRegion). Without them, for every item.
void set_scanned_regions(core::SharedReads& reads, std::vector<std::string> regions);
// The regions set so; none when nobody set them.
std::optional<std::vector<std::string>> scanned_regions(core::SharedReads& reads);

// The detail of the enabled regions' read when it failed: why no other region than the candidate's was
// read. (A source not read in another region carries that region in UnreadSource::region.)
inline constexpr const char* OTHER_REGIONS_NOT_READ = "other regions not read: ";

// An unread source's detail starts with this when the resource itself refused the read (its own policy
// denied the scanner where the same read of other resources was answered): the role has the action.
// The resources follow, then what they are items of.
inline constexpr const char* REFUSED_DETAIL = "refused by the resource's own policy:";

// The IAM action of an operation where the table gives none: "<prefix>:<Operation>", except the S3 reads
// whose action is named otherwise.
std::string default_iam_action(const std::string& prefix, const std::string& operation);

// The partition of a region code: "aws", "aws-cn", "aws-us-gov", "aws-iso", "aws-iso-b"...
std::string partition_of_region(const std::string& region);

// The snake_case SDK name of an operation, as the dry-run plan spells calls ("ListTargetsByRule" ->
// "list_targets_by_rule", "DescribeDBInstances" -> "describe_db_instances").
std::string snake_case(const std::string& operation);

}  // namespace drossmark::references
