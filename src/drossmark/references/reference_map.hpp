#pragma once
// What uses what: for a resource a rule would act on, the references the account's services hold to it.
//
// Every source is a read operation of some AWS service whose answer can name a resource of one of the
// types below (by a member such as "ImageId" or "LogGroupName", or as an ARN, also inside the JSON
// documents services keep: policies, definitions, container definitions). The sources come from a table
// generated from the AWS service models (scripts/gen-reference-sources, data/reference_sources.json).
// Each source is read once per region (a global service's once per account) for the whole account scan,
// and only when a rule asks about a candidate of a type the source can name; every rule of the scan
// shares the answers (core::SharedReads).
//
// The answer for a candidate:
//   used      some source names it (by what: service, resource, field), with the outcome of that kind of
//             reference (blocks, owns, rides along);
//   possibly used  nothing names it for sure, but a value names it by a plain word under a key that names
//             a place a resource of its type could be ("TARGET=data"): its money and level stay, its
//             commands are withheld, and the key and value are told;
//   not used  every source that could name it was read, and none does;
//   unknown   none of the sources read names it, but some that could were not read (which, and why).
// A source that failed makes unknown only the candidates it could name. A name pattern or a fixed list
// is never a source: only what the account's services answer.
#include <memory>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/rehearsal.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::references {

struct SourceTable;  // source_table.hpp
struct TypeReads;       // a type's reads in a region (reference_map.cpp)
struct EnabledRegions;  // the regions enabled for the account, as the map read them (reference_map.cpp)

// The kinds of resource a rule acts on. Texts: "instance", "image", "snapshot", "volume",
// "security_group", "function", "log_group", "bucket", "table", "repository", "image_digest", "secret",
// "database", "cluster", "endpoint", "load_balancer", "nat_gateway".
enum class ResourceType {
  INSTANCE,
  IMAGE,
  SNAPSHOT,
  VOLUME,
  SECURITY_GROUP,
  FUNCTION,
  LOG_GROUP,
  BUCKET,
  TABLE,
  REPOSITORY,
  IMAGE_DIGEST,
  SECRET,
  DATABASE,
  CLUSTER,
  ENDPOINT,
  LOAD_BALANCER,
  NAT_GATEWAY,
};
std::string to_text(ResourceType type);
ResourceType resource_type_from_text(const std::string& text);  // std::invalid_argument when unknown

// What a kind of reference means for a proposal that deletes, stops or changes the resource, decided
// once per kind (source and field) in the table:
//   BLOCKS       the referrer breaks, or is left pointing at nothing: no command, advice naming it;
//   OWNS         a group, stack or service manages the resource: advice to change the owner, never a
//                command on the resource itself;
//   RIDES_ALONG  the proposal handles it (an Elastic IP stays allocated and the script says so): the
//                command stays, the reference is told.
enum class Outcome { BLOCKS, OWNS, RIDES_ALONG };
std::string to_text(Outcome outcome);  // "blocks", "owns", "rides_along"

// One reference to a candidate.
struct Reference {
  std::string service;    // the referring service, as its client is named ("events", "autoscaling")
  std::string operation;  // the source that answered it, "<service>:<Operation>" ("events:ListTargetsByRule")
  std::string resource;   // what refers to it: an ARN, id or name ("arn:aws:events:...:rule/nightly")
  std::string field;      // where, as a path in the answer ("Targets[].Arn")
  Outcome outcome = Outcome::BLOCKS;
  // A value handed to code: what of it was taken as the use, under its key ("TABLE_NAME=orders",
  // "INCOMING=uploads/incoming/"); "" for a field that holds a name, id or ARN.
  std::string value = "";
  // "<resource> (<operation> <field>)", or "<resource> (<operation> <field>: <value>)" for a value, each
  // part sanitised for one line (no line feed or control).
  std::string text() const;
};

// A source that could name the candidate and was not read.
struct UnreadSource {
  std::string operation;  // "<service>:<Operation>" of the call that failed
  std::string reason;     // the error's name ("AccessDenied", "TransportError", "MalformedAnswer"...)
  // What of it was not read, when only part was (some items of a listing whose per-item read failed,
  // SSM parameters that could not be resolved); "" when the whole source was not read.
  std::string detail = "";
  // The resource whose own policy refused the scanner's read of it (its ARN or name, as the
  // candidate's id is written); "" when the scanner's role was refused or the read failed otherwise.
  std::string refused_by = "";
  // The region the failed read was made in, when it is not the region the map was asked about (a
  // source read in every region for what is used across regions, a global source's home region); ""
  // for a read of the asked region itself. A failure is told where it happened.
  std::string region = "";
  // "<operation> (<reason>)", " in <region>" after the operation when there is one, then ": <detail>"
  // when there is one ("athena:ListWorkGroups in eu-west-1 (AccessDeniedException)").
  std::string text() const;
  bool operator==(const UnreadSource&) const = default;
};

// The kind of failure a failed look-up records for a read that a resource's own policy refused
// (UnreadSource::refused_by); its operation is "<service>:<Operation> <resource>". No IAM action is
// missing for it: granting the scanner more changes nothing until the resource's policy lets it read.
inline constexpr const char* REFUSED_BY_RESOURCE = "RefusedByResource";

// The reason of a failed look-up whose answer came back without what was asked (a one-item read without
// its item, a document without its body): unknown, never "nothing".
inline constexpr const char* ANSWER_WITHOUT_ITEM = "AnswerWithoutItem";

enum class Verdict { USED, POSSIBLY_USED, NOT_USED, UNKNOWN };
std::string to_text(Verdict verdict);  // "used", "possibly_used", "not_used", "unknown"

// What a finding says, once, of the sources a service control policy closed to the scanner.
inline constexpr const char* CLOSED_BY_ORGANIZATION = "closed by a service control policy: not read";

struct Usage {
  std::vector<Reference> references;  // every reference found, in source order
  // The possible uses: a value naming it by a plain word under a key that names a place of its type
  // (Reference::value says which key and value: "TARGET=data"); none that a reference above also names.
  std::vector<Reference> possible = {};
  std::vector<UnreadSource> unread;   // every source that could name it and was not read
  // Sources that could name it and that a service control policy closes to the scanner (AWS said so in
  // its refusal: failure_closed_by_organization), each with the region it was read in. The policy closes
  // the service there to the accounts it covers, so they make nothing unknown; they are told once
  // (closed_text) and still recorded as failed look-ups.
  std::vector<UnreadSource> closed;
  // Regions where every service that could name it was closed so: told as the region, not service by
  // service.
  std::vector<std::string> closed_regions;
  // Sources not read that what AWS lets them name rules out for it (Candidate::traits, an item of
  // another region): they leave the verdict alone, but are told and counted (the scan is partial).
  std::vector<UnreadSource> set_aside = {};

  // USED when a reference blocks or owns; else UNKNOWN when a source was not read; else POSSIBLY_USED
  // when a possible use was found; else NOT_USED (references that ride along alone leave it NOT_USED).
  Verdict verdict() const;
  bool blocked() const;  // a BLOCKS reference
  bool owned() const;    // an OWNS reference
  // Commands may be proposed only when NOT_USED.
  bool allows_commands() const { return verdict() == Verdict::NOT_USED; }

  std::vector<std::string> blocking_texts() const;  // Reference::text() of the BLOCKS references
  std::vector<std::string> owner_texts() const;     // ... of the OWNS references
  std::vector<std::string> rider_texts() const;     // ... of the RIDES_ALONG references
  std::vector<std::string> possible_texts() const;  // ... of the possible uses
  std::vector<std::string> unread_texts() const;    // UnreadSource::text() of every unread source
  // CLOSED_BY_ORGANIZATION and what it closed: each closed region as "<region> (every service)", then
  // each other service (IAM's prefix) with its regions, first seen first ("closed by a service control
  // policy: not read: ap-south-1 (every service); sagemaker in eu-west-1, us-east-2"); "" when none.
  std::string closed_text() const;
  std::vector<std::string> set_aside_texts() const;  // ... of every source set aside
  void merge(const Usage& other);
};

// What a rule knows of its candidate. The map matches every form: the id, the ARN, and the aliases,
// exactly or as the resource part of an ARN (a function's ARN with a version or alias qualifier, a log
// group's ARN with ":*"), and inside JSON documents the services hold.
struct Candidate {
  ResourceType type = ResourceType::INSTANCE;
  std::string id;   // as AWS writes it: "i-0abc", "ami-0abc", a bucket or function name
  std::string arn;  // its ARN, "" when the type has none or it is not known
  // Other names services use for it: a load balancer's DNS name and its target groups' ARNs (an ECS
  // service names a target group), a repository's URI, an image digest "sha256:...", a table's stream
  // ARN, an instance's network interface ids (a route or an Elastic IP names the interface) and its
  // addresses and DNS names (a DNS record or a setting holding one), a
  // Redshift cluster's ClusterNamespaceArn (a datashare names its producer's namespace), a security
  // group's name where AWS resolves group names (launch settings in the default VPC name groups by
  // name; an alias only adds matches, so a name shared by groups of other VPCs errs toward "used").
  std::vector<std::string> aliases;
  // What the rule read of the candidate that rules sources out, so that a source that failed does not
  // make it unknown when it could never name it. The traits the map knows (others are ignored):
  //   "unversioned"      a bucket whose versioning was never enabled (GetBucketVersioning without a
  //                      Status; not "Suspended"): S3 replication needs versioning on the destination,
  //                      so s3:GetBucketReplication cannot name it and its failure leaves it known;
  //   "s3_cannot_write"  a bucket whose policy lets the S3 service (s3.amazonaws.com,
  //                      logging.s3.amazonaws.com) put no object and whose ACL grants the log delivery
  //                      group nothing: no bucket's inventory, analytics export or access logs go to it;
  //   "s3_cannot_invoke" a function whose policy does not let S3 (s3.amazonaws.com) invoke it: no bucket's
  //                      event notification invokes it;
  //   "no_website"       a bucket that hosts no website (GetBucketWebsite: NoSuchWebsiteConfiguration):
  //                      no website's redirect sends browsers to it.
  // Inventory, analytics, access-log and notification destinations are of the source bucket's own region
  // too: a bucket of another region whose read failed leaves them known (a candidate of the region asked).
  // A reference found is told whatever the traits.
  std::vector<std::string> traits;
  // Its private addresses with the VPC each is in (an instance's network interfaces, which may be of
  // several VPCs): a source that says which VPC an address it holds is in (an IP target group's VPC)
  // names the candidate only with an address of that VPC. Its addresses are among the aliases too, which
  // a source that does not say matches whatever the VPC.
  struct VpcAddress {
    std::string vpc_id;
    std::string address;
  };
  std::vector<VpcAddress> vpc_addresses = {};
};

// The map of one account's scan. Cheap to make: its answers live in the account scan's shared reads, so
// every ReferenceMap over the same SharedReads sees the same reads (each made once).
class ReferenceMap {
 public:
  // session: the scanned account's read-only session; account_id: its 12-digit id ("" when unknown);
  // reads: the account scan's shared reads.
  ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads);
  // The same over a table of one's own instead of the embedded one (tests). Maps over one SharedReads
  // must use one table: the reads are kept under the source's name.
  ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads,
               std::shared_ptr<const SourceTable> table);

  // The usage of a candidate of the region: reads, on first need, every source of the region (and the
  // account's global sources, in the home region of the region's partition) that can name the
  // candidate's type. A resource naming itself (a bucket's policy, a group's rule on its own members)
  // is no reference. Thread-safe. A source in a region
  // where its service is not offered names nothing (read, nothing found). Throws nothing for AWS
  // errors: they make the source unread.
  Usage usage(const std::string& region, const Candidate& candidate) const;

  // Usage of several candidates of a region (the same reads; one answer per candidate, in order).
  std::vector<Usage> usage(const std::string& region, const std::vector<Candidate>& candidates) const;

  // Makes now the reads usage() makes in other regions for a candidate of the scanned regions of any of
  // the types: in every region enabled for the account (in the scanned regions' partitions) but the one
  // region of a one-region scan, what its services can name there of a type other regions' resources
  // may be named by. Every region side by side, each at its own rates, so that none waits for the
  // scanned regions' rules to ask; returns once they are made (within the scan's time limit). Throws
  // nothing for AWS errors: they make the sources unread, as usage() tells.
  void read_far(const std::vector<std::string>& scanned, const std::vector<ResourceType>& types) const;

 private:
  static std::string type_reads_key(ResourceType type, bool afar);
  // width: the type's sources read at once (more join as helper threads come free).
  std::shared_ptr<const TypeReads> type_reads(ResourceType type, const std::string& in, bool afar,
                                              std::size_t width) const;
  std::shared_ptr<const EnabledRegions> enabled_regions() const;

  // The account the reads are made in: as given, else (a map made outside a scan, for one resource's
  // blast radius) as STS answers through the region's endpoint, asked once per region; "" when STS
  // does not answer (the reads that need the account then fail as AccountIdUnknown).
  std::string account_in(const std::string& region) const;

  ::aws::Session& session_;
  std::string account_id_;
  core::SharedReads& reads_;
  std::shared_ptr<const SourceTable> table_;  // null: the embedded table (source_table())
};

// The sources that can name a type, for the dry-run plan (one descriptor per operation, in table order:
// a source or a follow's listing "per_region_shared", or "per_account_shared" for a global service; a
// follow's per-item read and the SSM reads that resolve image parameters "per_resource") and for the
// permissions output (the IAM actions of the same reads, first seen first).
std::vector<core::rehearsal::ApiCallDescriptor> source_calls(const std::vector<ResourceType>& types);
std::vector<std::string> source_actions(const std::vector<ResourceType>& types);

}  // namespace drossmark::references
