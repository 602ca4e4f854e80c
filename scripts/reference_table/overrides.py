"""The reviewed overrides of the reference table's generator (data/reference_overrides.json): loaded, checked and applied to the generated reads."""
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
from reference_table.follows import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------------
# The model version the table is made from. Another botocore describes other services and members: the
# table moves to it only on purpose (change this, regenerate, review the difference).
PINNED_BOTOCORE = "1.43.11"
OVERRIDES = os.path.join(ROOT, "data", "reference_overrides.json")
REVIEW_DIR = os.path.join(ROOT, "data", "reference_review")
# Why the rules above leave a read or a member out, gathered while generating: the draft of the review's
# "set aside" verdicts (see draft_review).
DRAFT_SERVICES = drafting.DRAFT_SERVICES
DRAFT_OPERATIONS = drafting.DRAFT_OPERATIONS
DRAFT_FIELDS = drafting.DRAFT_FIELDS


KINDS = {"id", "name", "arn", "document", "text", "value", "dns_name", "s3_uri", "s3_location", "ssm_image",
         "image_uri", "grant"}
OUTCOME_NAMES = {"blocks", "owns", "rides_along"}


def wrong_models_text(version):
    have = "botocore " + version if version else "no botocore"
    return ("gen-reference-sources: the table is made from botocore " + PINNED_BOTOCORE + ", and this Python has " +
            have + ". To generate or compare it, install the pinned models in a virtual environment:\n"
            "  python3 -m venv ~/.venvs/drossmark-models && ~/.venvs/drossmark-models/bin/pip install "
            "botocore==" + PINNED_BOTOCORE + "\n"
            "  ~/.venvs/drossmark-models/bin/python scripts/gen-reference-sources [--check]")


def generated_reason(service, member, types, kind):
    what = {"id": "id", "name": "name", "arn": "ARN", "text": "text that may carry identifiers",
            "value": "value handed to code, read whole,", "s3_location": "bucket location in any S3 form",
            "dns_name": "DNS name", "s3_uri": "s3:// location", "ssm_image": "SSM parameter resolving to an AMI",
            "image_uri": "container image URI", "document": "document",
            "grant": "resource's own policy (who of other accounts may act on it)"}[kind]
    return f"{service} documents {member} to hold a {what} of: {', '.join(types)}"


EXTRA_REASONS = {
    ("cloudformation", "ListStackResources"): "a stack's resources, of the type CloudFormation says, are the stack's",
    ("ec2", "DescribeRouteTables"): "a route through an instance's interface breaks when the instance goes",
    ("ec2", "DescribeAddresses"): "an address associated with an instance's interface",
    ("ecs", "DescribeServices"): "a service's target groups send traffic through the load balancer",
    ("lambda", "GetFunction"): "a function packaged as an image runs that repository's image",
    ("rds", "DescribeBlueGreenDeployments"): "a blue/green deployment's blue and green databases",
    ("redshift", "DescribeDataShares"): "a datashare's producer cluster (by its namespace ARN)",
    ("elbv2", "DescribeLoadBalancerAttributes"): "a load balancer's access, connection and health-check logs bucket",
}


def load_overrides():
    with open(OVERRIDES, encoding="utf-8") as f:
        doc = json.load(f, object_pairs_hook=OrderedDict)
    problems = []
    if doc.get("botocore") != PINNED_BOTOCORE:
        problems.append(f"reviewed against botocore {doc.get('botocore')}, the table is pinned to {PINNED_BOTOCORE}: "
                        "review the overrides against the pinned models and record that version")
    for section in ("remove", "sources", "fields"):
        for i, entry in enumerate(doc.get(section, [])):
            where = f"{section}[{i}] {entry.get('service')}:{entry.get('operation')} {entry.get('path', '')}"
            if not str(entry.get("reason", "")).strip():
                problems.append(where + ": no reason")
            if not entry.get("service") or not entry.get("operation"):
                problems.append(where + ": no service or operation")
            if section == "fields":
                if entry.get("kind") not in KINDS:
                    problems.append(where + ": unknown kind " + repr(entry.get("kind")))
                if entry.get("outcome", "blocks") not in OUTCOME_NAMES:
                    problems.append(where + ": unknown outcome " + repr(entry.get("outcome")))
                if not entry.get("types") or any(t not in TYPES for t in entry["types"]):
                    problems.append(where + ": types must be some of " + ", ".join(TYPES))
    if problems:
        sys.exit("gen-reference-sources: " + os.path.relpath(OVERRIDES, ROOT) + ":\n  " + "\n  ".join(problems))
    return doc


def override_field(entry):
    out = OrderedDict([("path", entry["path"]), ("types", list(entry["types"])), ("kind", entry["kind"]),
                       ("outcome", entry.get("outcome", "blocks"))])
    for key in ("when", "decode", "vpc", "outside_vpc", "subject"):
        if key in entry:
            out[key] = copy.deepcopy(entry[key])
    out["reason"] = entry["reason"]
    return out


def apply_overrides(sources, overrides, service_info, review_fields=None):
    """The generated sources with the reviewed overrides applied: removals first, then the reads the
    models cannot tell (a source's listing, fixed input, referrer), then the fields. An override that
    finds nothing to change is an error: the models moved under it, and it must be reviewed again."""
    stale = []

    def matching(entry):
        return [s for s in sources if s["service"] == entry["service"] and s["operation"] == entry["operation"]]

    for entry in overrides.get("remove", []):
        found = matching(entry)
        changed = False
        for s in found:
            if "path" not in entry:
                s["fields"] = []
                changed = True
                continue
            kept = []
            for f in s["fields"]:
                if f["path"] == entry["path"] and ("kind" not in entry or f["kind"] == entry["kind"]):
                    changed = True
                    if "types" in entry:
                        f["types"] = [t for t in f["types"] if t not in entry["types"]]
                    else:
                        f["types"] = []
                if f["types"]:
                    kept.append(f)
            s["fields"] = kept
        if not changed:
            stale.append("remove " + entry["service"] + ":" + entry["operation"] + " " + entry.get("path", ""))

    for entry in overrides.get("sources", []):
        if entry["service"] not in service_info:
            stale.append("sources " + entry["service"] + ": a service the table does not read")
            continue
        service, is_global, home, homes, regions = service_info[entry["service"]]
        if "home_regions" in entry:
            # A scope read once per account in each partition's home (WAF's CloudFront scope in us-east-1).
            is_global, homes, regions = True, OrderedDict(entry["home_regions"]), None
            home = homes.get("aws")
        op = entry["operation"]
        if op not in service.model["operations"]:
            stale.append("sources " + entry["service"] + ":" + op + ": no such operation")
            continue
        follows = copy.deepcopy(entry.get("follows"))
        if follows:
            check_follow_ops(service, follows, service_info, stale)
            finish_follow(service, follows)
        row = OrderedDict([
            ("service", service.name), ("operation", op), ("iam_action", iam_action(service, op)),
            ("global", is_global), ("home_region", home), ("home_regions", homes), ("regions", regions),
            ("input", OrderedDict(list(service.account_inputs(op).items()) +
                                  list(copy.deepcopy(entry.get("input", {})).items()))), ("follows", follows),
            ("referrer", entry.get("referrer")), ("absent_codes", entry.get("absent_codes", absent_errors(service, op))),
            ("fields", [])])
        found = matching(entry)
        if found and not entry.get("another_follow"):
            # The read as the models derive it, with its listing and input as reviewed; its fields stay. What
            # the entry does not give (a follow, when it only names the referrer) stays as derived.
            for key in ("input", "follows", "referrer", "absent_codes"):
                if key in entry:
                    found[0][key] = row[key]
            if "home_regions" in entry:
                # Where the read is made goes with it: a derived read of a service answered in every region
                # becomes one read per account in each partition's home (Lightsail's DNS zones).
                for key in ("global", "home_region", "home_regions", "regions"):
                    found[0][key] = copy.deepcopy(row[key])
        else:
            # A read the models derive none for, or the same read fed by another listing (its fields are
            # the first one's, or what the review reads of it).
            if found:
                row["fields"] = copy.deepcopy(found[0]["fields"])
            elif review_fields is not None:
                row["fields"] = review_fields(service.name, op)
            sources.append(row)

    for entry in overrides.get("fields", []):
        found = matching(entry)
        if not found:
            stale.append("fields " + entry["service"] + ":" + entry["operation"] + ": no such source (add it "
                         "under \"sources\")")
            continue
        new = override_field(entry)
        for s in found:
            s["fields"] = [f for f in s["fields"] if not (f["path"] == new["path"] and f["kind"] == new["kind"])]
            s["fields"].append(copy.deepcopy(new))
    sources = [s for s in sources if s["fields"]]
    if stale:
        sys.exit("gen-reference-sources: overrides that change nothing (review them against the models):\n  " +
                 "\n  ".join(stale))
    sources.sort(key=lambda s: (s["service"], s["operation"]))
    return sources


def check_follow_ops(service, follow, service_info, stale):
    svc = follow.get("service", service.name)
    model = service_info.get(svc, (None,))[0]
    if model is None or follow["operation"] not in model.model["operations"]:
        stale.append("follows " + svc + ":" + follow["operation"] + ": no such operation")
    if follow.get("follows"):
        check_follow_ops(model or service, follow["follows"], service_info, stale)
