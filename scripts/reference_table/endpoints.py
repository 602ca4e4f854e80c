"""Endpoints, IAM actions and error codes of the reference table's generator: where each service is read, the IAM action of each read, and which answers mean nothing configured, nothing held or an item gone."""
import copy
import gzip
import json
import os
import re
import sys
from collections import Counter, OrderedDict

import reference_review
from reference_table import checks, drafting, names  # noqa: F401
from reference_table.names import is_self_field, op_noun, singular  # noqa: F401
from reference_table.walk import *  # noqa: F401,F403


# IAM's own names where they are not "<signing name>:<Operation>" (CloudWatch signs as "monitoring", IAM
# says "cloudwatch"; s3 ListBuckets is s3:ListAllMyBuckets; API Gateway's actions are HTTP methods): the
# table the program reads too, each entry with its page of AWS's Service Authorization Reference.
with open(os.path.join(ROOT, "data", "iam_names.json")) as _f:
    IAM_NAMES = json.load(_f)
IAM_ACTIONS = {(a["service"], a["operation"]): a["iam_action"] for a in IAM_NAMES["actions"]}
IAM_PREFIXES = {p["service"]: p["iam_prefix"] for p in IAM_NAMES["prefixes"]}
IAM_HTTP_METHODS = {p["service"]: p["iam_prefix"] for p in IAM_NAMES["http_method_actions"]}


def iam_action(service, operation):
    if (service.name, operation) in IAM_ACTIONS:
        return IAM_ACTIONS[(service.name, operation)]
    if service.name in IAM_HTTP_METHODS:
        return IAM_HTTP_METHODS[service.name] + ":" + \
            service.model["operations"][operation].get("http", {}).get("method", "GET")
    return IAM_PREFIXES.get(service.name, service.iam_prefix()) + ":" + operation
# Error codes that answer "nothing configured" (a bucket without a policy, a function without one) or "the
# item went away since it was listed": the source was read and names nothing. Derived from each
# operation's errors in the model (a NotFound/NoSuch/DoesNotExist shape); S3's models list no errors,
# so its codes are written here.
# CloudFormation answers a stack deleted since it was listed with a ValidationError ("Stack ... does not
# exist"), and lists no error in its model.
ABSENT_OVERRIDES = {"cloudformation": ["ValidationError"]}
ABSENT_ERROR = re.compile(r"(NotFound|NoSuch|DoesNotExist|NotExist)")
# Each code counts only for the read whose documentation gives it: GetBucketReplication answers a bucket
# without replication with ReplicationConfigurationNotFoundError, never NoSuchBucketPolicy (an answer it
# cannot mean "holds nothing"). Reads that answer an empty document when nothing is set (logging,
# notifications, the analytics and inventory listings, versioning, the ACL) have none.
S3_ABSENT_BY_OPERATION = {
    "GetBucketPolicy": ["NoSuchBucketPolicy"],
    "GetBucketReplication": ["ReplicationConfigurationNotFoundError"],
    "GetBucketLifecycleConfiguration": ["NoSuchLifecycleConfiguration"],
    "GetBucketLifecycle": ["NoSuchLifecycleConfiguration"],
    "GetBucketWebsite": ["NoSuchWebsiteConfiguration"],
    "GetBucketCors": ["NoSuchCORSConfiguration"],
    "GetBucketEncryption": ["ServerSideEncryptionConfigurationNotFoundError"],
    "GetBucketMetadataConfiguration": ["MetadataConfigurationNotFound"],
    "GetBucketMetadataTableConfiguration": ["MetadataTableConfigurationNotFound"],
    "GetBucketAnalyticsConfiguration": ["NoSuchConfiguration"],
    "GetBucketInventoryConfiguration": ["NoSuchConfiguration"],
    "GetBucketMetricsConfiguration": ["NoSuchConfiguration"],
    "GetBucketIntelligentTieringConfiguration": ["NoSuchConfiguration"],
    "GetBucketOwnershipControls": ["OwnershipControlsNotFoundError"],
    "GetBucketTagging": ["NoSuchTagSet"],
    "GetObjectLockConfiguration": ["ObjectLockConfigurationNotFoundError"],
    "GetPublicAccessBlock": ["NoSuchPublicAccessBlockConfiguration"],
}
S3_ABSENT_ERRORS = ["NoSuchBucket"] + sorted({c for codes in S3_ABSENT_BY_OPERATION.values() for c in codes})
# Of those, what a per-item read may answer for an item its listing has just returned: only that the item
# has no such configuration (a bucket without replication). A not-found of the item itself (NoSuchBucket,
# ResourceNotFoundException, a stack gone since) means it was not read: what it names is unknown.
CONFIGURATION_ABSENT_ERRORS = [c for c in S3_ABSENT_ERRORS if c != "NoSuchBucket"] + ["LoadBalancerAttributeNotFound"]
# Reads of one configuration of an item that AWS answers with its generic not-found when the item has
# none set (a workspace without logging): that code, for these reads only.
CONFIGURATION_ABSENT_READS = {
    ("amp", "DescribeLoggingConfiguration"): ["ResourceNotFoundException"],
    ("amp", "DescribeQueryLoggingConfiguration"): ["ResourceNotFoundException"],
    ("amp", "DescribeScraperLoggingConfiguration"): ["ResourceNotFoundException"],
    ("workmail", "DescribeEmailMonitoringConfiguration"): ["ResourceNotFoundException"],
    # A Wickr network without an OpenTDF integration, a Chime bot without an events configuration and an
    # identity pool without Cognito Sync events are answered their service's not-found.
    ("wickr", "GetOpentdfConfig"): ["ResourceNotFoundError"],
    ("chime", "GetEventsConfiguration"): ["NotFoundException"],
    ("cognito-sync", "GetCognitoEvents"): ["ResourceNotFoundException"],
    # A resource without a policy of its own is answered so.
    ("ecr", "GetRepositoryPolicy"): ["RepositoryPolicyNotFoundException"],
    ("dynamodb", "GetResourcePolicy"): ["PolicyNotFoundException"],
    ("redshift", "GetResourcePolicy"): ["ResourceNotFoundFault"],
    # Its own code, documented as "can't find a stream's edge configuration": a stream without one.
    ("kinesisvideo", "DescribeEdgeConfiguration"): ["StreamEdgeConfigurationNotFoundException"],
}
# Answers that say a service holds nothing for the account here: never set up in the region
# (UninitializedAccountException), not subscribed (SubscriptionRequiredException, Security Hub's
# InvalidAccessException), no opt-in (OptInRequired, OptInRequiredException), no organization
# (AWSOrganizationsNotInUseException, OrganizationsNotInUseException). Believed only from a service that
# documents the code (an error of its model, or its documentation naming it; HOLDS_NOTHING_DOCUMENTED for
# what AWS documents outside the models), and only as the answer to the first page of the source's first
# listing ("holds_nothing_codes").
HOLDS_NOTHING_ERRORS = ["UninitializedAccountException", "SubscriptionRequiredException", "InvalidAccessException",
                        "OptInRequired", "OptInRequiredException", "AWSOrganizationsNotInUseException",
                        "OrganizationsNotInUseException"]
# EC2 lists no errors in its model: OptInRequired is one of its documented common client errors.
HOLDS_NOTHING_DOCUMENTED = {"ec2": ["OptInRequired"]}
# Codes of a service's own that its listings of the account answer when it holds nothing there: QuickSight
# answers ResourceNotFoundException to an account that never signed up (the listing names no item, so
# what is not found is the account's subscription), and UnsupportedUserEditionException where the
# account's edition has no such items (Standard edition has no VPC connections). Macie answers
# AccessDeniedException "Macie is not enabled" where the account never enabled it in the region; the map
# believes that code only with those words, so a denial of the scan's role stays a failure. Audit Manager
# answers AccessDeniedException "Please complete AWS Audit Manager setup ..." where it was never set up
# (believed only with those words, likewise). Config's organization-wide listings answer
# OrganizationAccessDeniedException to an account that is neither the organization's management account
# nor its delegated administrator: such an account administers no organization rule or pack (those
# deployed to it are its own rules and packs, read by the account's own listings).
HOLDS_NOTHING_BY_SERVICE = {"quicksight": ["ResourceNotFoundException", "UnsupportedUserEditionException"],
                            "macie2": ["AccessDeniedException"],
                            "auditmanager": ["AccessDeniedException"],
                            "config": ["OrganizationAccessDeniedException"]}


def absent_errors(service, operation):
    """The error codes of an operation that mean nothing is there (see ABSENT_ERROR)."""
    if service.name == "s3":
        return ["NoSuchBucket"] + S3_ABSENT_BY_OPERATION.get(operation, [])
    codes = list(ABSENT_OVERRIDES.get(service.name, []))
    for err in service.model["operations"][operation].get("errors", []):
        name = err["shape"]
        if ABSENT_ERROR.search(name):
            code = service.shapes.get(name, {}).get("error", {}).get("code", name)
            if code not in codes:
                codes.append(code)
    return codes


# What AWS answers a read of one named item (a revision, a version, a document) that no longer exists,
# where the model's errors do not say it: the code, and the start of the message where the code also
# answers other faults. ECS answers a task definition revision that was deleted (or never registered)
# with its generic ClientException "Unable to describe task definition." (the same code answers a bad
# parameter, so only that message says the revision is gone).
GONE_DOCUMENTED = {
    ("ecs", "DescribeTaskDefinition"): [{"code": "ClientException", "message": "Unable to describe task definition."}],
}


def gone_errors(service, operation):
    """[{"code", "message"?}] that say the one item an operation reads no longer exists: the not-found
    errors of its model (ABSENT_ERROR), and what AWS documents beside the model (GONE_DOCUMENTED)."""
    out = [OrderedDict(e) for e in GONE_DOCUMENTED.get((service.name, operation), [])]
    for err in service.model["operations"][operation].get("errors", []):
        name = err["shape"]
        if ABSENT_ERROR.search(name):
            code = service.shapes.get(name, {}).get("error", {}).get("code", name)
            if all(e["code"] != code for e in out):
                out.append(OrderedDict([("code", code)]))
    return out


_HOLDS_NOTHING_CACHE = {}


def holds_nothing_errors(service):
    """The codes of HOLDS_NOTHING_ERRORS the service documents."""
    if service.name not in _HOLDS_NOTHING_CACHE:
        text = json.dumps(service.model)
        codes = [c for c in HOLDS_NOTHING_ERRORS
                 if c in HOLDS_NOTHING_DOCUMENTED.get(service.name, []) or re.search(r"\b" + c + r"\b", text)]
        codes += [c for c in HOLDS_NOTHING_BY_SERVICE.get(service.name, []) if c not in codes]
        _HOLDS_NOTHING_CACHE[service.name] = codes
    return list(_HOLDS_NOTHING_CACHE[service.name])


def finish_error_codes(sources, service_info):
    """Each source's holds_nothing_codes (those its first listing's service documents), and a per-item
    read's absent_codes kept to the answers that say the item has no such configuration."""
    for i, s in enumerate(sources):
        first = s["service"]
        f = s.get("follows")
        while f:
            first = f.get("service") or s["service"]
            f = f.get("follows")
        info = service_info.get(first)
        codes = holds_nothing_errors(info[0]) if info else []
        if s.get("follows"):
            kept = CONFIGURATION_ABSENT_ERRORS + CONFIGURATION_ABSENT_READS.get((s["service"], s["operation"]), [])
            s["absent_codes"] = [c for c in s["absent_codes"] if c in kept]
        row = OrderedDict()
        for key, value in s.items():
            if key != "holds_nothing_codes":
                row[key] = value
            if key == "absent_codes":
                row["holds_nothing_codes"] = codes
        sources[i] = row


def load_endpoints(data_dir):
    """Every partition of the endpoint data, the commercial one ("aws") first."""
    doc = read_json(os.path.join(data_dir, "endpoints.json"))
    return sorted(doc["partitions"], key=lambda p: (p["partition"] != "aws", p["partition"]))


def first_region(partition):
    """The partition's first region in its own order of region codes (us-east-1, cn-north-1, us-gov-west-1...)."""
    regions = [r for r in partition.get("regions", {}) if re.match(r"^[a-z]{2}(-[a-z]+)+-\d+$", r)]
    preferred = {"aws": "us-east-1", "aws-cn": "cn-north-1", "aws-us-gov": "us-gov-west-1"}
    return preferred.get(partition["partition"]) if preferred.get(partition["partition"]) in regions else \
        (sorted(regions)[0] if regions else None)


def endpoint_info(partitions, prefix):
    """(global, home region, home region per partition, regions or None). Global: the commercial
    partition serves it from one endpoint; its home in each partition is that partition's endpoint's
    signing region. Regions: every partition's regions where it is offered (None: not listed anywhere,
    which the endpoint rule sets of botocore answer for every region: offered everywhere as far as the
    models tell)."""
    commercial = partitions[0]["services"].get(prefix)
    if commercial is not None and commercial.get("isRegionalized") is False:
        homes = OrderedDict()
        for partition in partitions:
            entry = partition["services"].get(prefix)
            if entry is None:
                continue
            pe = entry.get("partitionEndpoint")
            scope = entry.get("endpoints", {}).get(pe, {}).get("credentialScope", {}).get("region") if pe else None
            home = scope or first_region(partition)
            if home:
                homes[partition["partition"]] = home
        return True, homes.get("aws", "us-east-1"), homes, None
    regions = set()
    listed = False
    for partition in partitions:
        entry = partition["services"].get(prefix)
        if entry is None:
            continue
        listed = True
        regions.update(r for r, v in entry.get("endpoints", {}).items()
                       if re.match(r"^[a-z]{2}(-[a-z]+)+-\d+$", r) and not v.get("deprecated"))
    return False, None, None, (sorted(regions) or None) if listed else None
