"""The model walk of the reference table's generator: the pinned botocore models loaded, and each read's answer walked for the members the rules say can name one of our types."""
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
from reference_table.patterns import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------------
def botocore_dir():
    try:
        import botocore  # noqa: PLC0415
    except ImportError:
        return None, None
    return os.path.join(os.path.dirname(botocore.__file__), "data"), botocore.__version__


def read_json(path):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    if os.path.exists(path + ".gz"):
        with gzip.open(path + ".gz", "rt", encoding="utf-8") as f:
            return json.load(f)
    return None


def deep_merge(base, extra):
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            deep_merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)


def load(data_dir, service, kind):
    service_dir = os.path.join(data_dir, service)
    versions = sorted(v for v in os.listdir(service_dir) if os.path.isdir(os.path.join(service_dir, v)))
    if not versions:
        return None
    doc = read_json(os.path.join(service_dir, versions[-1], kind + ".json"))
    if doc is None:
        return None
    extras = read_json(os.path.join(service_dir, versions[-1], kind + ".sdk-extras.json"))
    if extras and "merge" in extras:
        deep_merge(doc, extras["merge"])
    return doc


def upper_first(name):
    return name[:1].upper() + name[1:]






# ---------------------------------------------------------------------------------------------------
class Service:
    def __init__(self, name, model, paginators, endpoints):
        self.name = name
        self.model = model
        self.shapes = model["shapes"]
        self.paginators = (paginators or {}).get("pagination", {})
        self.metadata = model["metadata"]
        self.endpoints = endpoints

    def protocol(self):
        protocols = self.metadata.get("protocols", [self.metadata.get("protocol")])
        for p in protocols:
            if p in IMPLEMENTED:
                return p
        return None

    def iam_prefix(self):
        return self.metadata.get("signingName") or self.metadata.get("endpointPrefix") or self.name

    def required(self, operation):
        """The required input members a listing or the table must supply: the caller's own account id
        (ACCOUNT_ID_INPUTS) is the scan's."""
        op = self.model["operations"][operation]
        if "input" not in op:
            return []
        shape = self.shapes[op["input"]["shape"]]
        account = self.account_inputs(operation)
        return [m for m in shape.get("required", []) if m not in account]

    def account_inputs(self, operation):
        """{member: ACCOUNT_ID_VALUE} for the operation's required input that is the caller's account id."""
        op = self.model["operations"][operation]
        if "input" not in op or self.name not in ACCOUNT_ID_INPUTS:
            return OrderedDict()
        member = ACCOUNT_ID_INPUTS[self.name][0]
        shape = self.shapes[op["input"]["shape"]]
        if member in shape.get("required", []) and member in shape.get("members", {}):
            return OrderedDict([(member, ACCOUNT_ID_VALUE)])
        return OrderedDict()

    def input_members(self, operation):
        op = self.model["operations"][operation]
        if "input" not in op:
            return {}
        return self.shapes[op["input"]["shape"]].get("members", {})


REFERENCE_CONTAINERS = {"Target", "Destination", "Resource", "Source", "Association", "Attachment", "Member",
                        "Mapping", "DeadLetterConfig", "OnFailure", "OnSuccess", "Endpoint"}


def classify_member(service, name, shape, doc, parents):
    """(types, kind) of a string member, or None. parents: names of the enclosing members.
    What the name suggests is kept only where the member can hold it (see confirm_types)."""
    found = classify_by_name(service, name, shape, doc, parents)
    if found is None:
        return None
    types, kind = found
    if kind in ("document", "text", "value", "dns_name", "s3_uri", "s3_location", "image_uri") \
            or upper_first(name) in DECIDED_BY_CONTEXT \
            or (service == "elbv2" and upper_first(name) == "Id"):
        # Kinds whose values say their type themselves, and members the rules above placed by where they sit.
        return found
    types = confirm_types(service, name, doc, types, parents, kind)
    return (types, kind) if types else None


def classify_by_name(service, name, shape, doc, parents):
    upper = upper_first(name)
    context = " ".join(parents)
    # Documents: only those reviewed to say what a workload uses (see DOCUMENTS). A resource's own
    # policy (who may use it), a sample, a template of some other service's texts names nothing it uses.
    if shape.get("jsonvalue") or (DOCUMENT_NAME.match(upper) and "enum" not in shape):
        for svc, pattern, types, kind in DOCUMENTS:
            if re.match(svc, service) and re.match(pattern, upper):
                return types, kind
        return None
    if HOST_NAME.match(upper) and parents and (parents[-1] in HOST_CONTEXTS or
                                               (service == "cloudfront" and "Origins" in parents)):
        if "Origins" in parents or "Origin" in parents:
            # A custom origin may be an instance, by its public DNS name.
            return ["instance", "load_balancer", "bucket"], "dns_name"
        return ["load_balancer", "bucket"], "dns_name"
    if upper == "Value" and parents and parents[-1] == "ResourceRecords":
        # A record's value: a host name, or an instance's address (A/AAAA records).
        return ["instance", "load_balancer", "bucket"], "dns_name"
    if upper == "Bucket" and service == "cloudfront" and parents and parents[-1] == "Logging":
        # Standard logging's bucket, written as its S3 host ("logs.s3.amazonaws.com").
        return ["bucket"], "s3_location"
    if S3_URI_NAME.match(upper):
        return ["bucket"], "s3_uri"
    if upper in ("LogDestination", "LogDestinations", "DestinationLocation"):
        # A flow log's or delivery's destination: a log group's or a bucket's ARN.
        return ["log_group", "bucket"], "arn"
    if IMAGE_URI_NAMES.match(upper) and re.search(r"(repository|registry|container image|image URI|ECR)",
                                                 doc or "", re.I):
        return ["repository", "image_digest"], "image_uri"
    # Groups named by name (launch settings in a default VPC): the group candidate carries its name as
    # an alias where AWS resolves names.
    if upper in ("SecurityGroups", "SecurityGroupNames") and re.search(r"\bnames? of the (security )?groups?\b|group names", doc or "", re.I) \
            and not re.search(r"\bIDs?\b", doc or ""):
        return ["security_group"], "name"
    # Short names that say their type only through where they sit.
    if upper in ("GroupId", "GroupIds") and ("SecurityGroup" in context or
                                             (service in ("ec2", "elb") and parents and parents[-1] == "Groups")):
        return ["security_group"], "id"
    if upper == "Groups" and service == "ec2" and parents and parents[-1] in ("NetworkInterfaces", "NetworkInterface"):
        # A launch template's or spot request's interface: the group ids it attaches.
        return ["security_group"], "id"
    if upper == "Id" and parents and parents[-1] in ("Target", "Targets") and service == "elbv2":
        # A load balancer target: an instance id, an IP address, a function's or load balancer's ARN.
        return ["instance", "function", "load_balancer"], "id+arn"
    m = ARN_NAME.match(upper)
    if m:
        word = m.group("word")
        if word == "" and parents:
            # A bare "Arn" is the ARN of the structure that holds it ("IamInstanceProfile.Arn"), unless
            # that structure is a reference to something ("Targets[].Arn").
            holder = singular(parents[-1])
            if holder not in REFERENCE_CONTAINERS:
                word = holder if holder in ARN_WORDS else "-"
        word = re.sub(r"^(Default|Source|Target|Primary|Replica|Parent|Associated|Attached|Linked)(?=[A-Z])", "",
                      word) if word not in ARN_WORDS else word
        if word == "Endpoint" or word.endswith("Endpoint") and word not in ARN_WORDS:
            return (["endpoint"], "arn") if service in ENDPOINT_ARN_SERVICES else None
        types = ARN_WORDS.get(word)
        if types is None:
            return None
        return types, "arn"
    for pattern, types, kind in NAME_RULES:
        if pattern.match(upper):
            if types is None:
                return None
            if kind == "id" and types == ["image"] and re.search(r"resolve:ssm|Systems Manager parameter", doc or ""):
                return types, "id+ssm_image"
            if kind == "name" and re.search(r"\bARN\b|Amazon Resource Name", doc or ""):
                # "The name or ARN of the function", "the ARN of the destination bucket".
                return types, "name+arn"
            return types, kind
    return None


def words_of(name):
    """"LogGroupName" -> "Log Group Name", "S3BucketARN" -> "S3 Bucket ARN"."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", " ", upper_first(name))


def confirm_types(service, name, doc, types, parents=(), kind=None):
    """The types a member can hold: in the type's own service, what the name says; elsewhere only where
    the member's name or documentation says it is that kind of resource (a CloudFront "FunctionARN" is a
    CloudFront function, a Timestream "TableName" no DynamoDB table, a Connect "InstanceId" no EC2
    instance)."""
    # The enclosing members say it too ("dynamodbConfig.tableName", "lambdaConfig.lambdaFunctionArn").
    text = " ".join(words_of(p) for p in list(parents) + [name]) + " " + (doc or "")
    kept = []
    for t in types:
        home = HOME_SERVICES[t] | (ARN_HOME_SERVICES.get(t, set()) if kind and "arn" in kind else set())
        if service in home or re.search(TYPE_EVIDENCE[t], text):
            kept.append(t)
    return kept


def walk_output(service, shape_name, path, parents, seen, out, depth=0):
    """Collects (path, types, kind, parents, member) of every reference-holding member of a shape."""
    if depth > 12 or shape_name in seen:
        return
    shape = service.shapes[shape_name]
    kind = shape["type"]
    if kind != "structure":
        return
    seen = seen | {shape_name}
    for member, ref in shape.get("members", {}).items():
        if upper_first(member) in SKIPPED_MEMBERS:
            continue
        target = service.shapes[ref["shape"]]
        doc = ref.get("documentation", "") + " " + target.get("documentation", "")
        member_path = (path + "." if path else "") + member
        walk_member(service, member, ref["shape"], target, doc, member_path, parents + [upper_first(member)], seen, out,
                    depth)


def walk_member(service, member, shape_name, target, doc, member_path, parents, seen, out, depth):
    t = target["type"]
    if t == "string":
        found = classify_member(service.name, member, target, doc, parents[:-1])
        if found is None and len(parents) >= 2 and parents[-2] == "Secrets" and upper_first(member) == "ValueFrom":
            # A container's secret: a Secrets Manager secret's ARN (or an SSM parameter's, no type of ours).
            found = (["secret"], "arn")
        elif found is None and len(parents) >= 2 and DOCUMENT_CONTAINERS.match(parents[-2]) \
                and upper_first(member) in ("Value", "ValueFrom"):
            found = (VALUE_TYPES, "value") if VALUE_CONTAINERS.match(parents[-2]) else (WORKLOAD_TYPES, "text")
        if found:
            out.append((member_path, found[0], found[1], parents, member))
    elif t == "list":
        element = target["member"]
        element_shape = service.shapes[element["shape"]]
        if element_shape["type"] == "string":
            found = classify_member(service.name, member, element_shape, doc, parents[:-1])
            if found:
                out.append((member_path + "[]", found[0], found[1], parents, member))
        elif element_shape["type"] == "structure":
            walk_output(service, element["shape"], member_path + "[]", parents, seen, out, depth + 1)
    elif t == "map":
        value = service.shapes[target["value"]["shape"]]
        if value["type"] == "string":
            if VALUE_CONTAINERS.match(upper_first(member)):
                out.append((member_path + "{}", VALUE_TYPES, "value", parents, member))
            elif DOCUMENT_CONTAINERS.match(upper_first(member)):
                out.append((member_path + "{}", WORKLOAD_TYPES, "text", parents, member))
        elif value["type"] == "structure":
            walk_output(service, target["value"]["shape"], member_path + "{}", parents, seen, out, depth + 1)
    elif t == "structure":
        walk_output(service, shape_name, member_path, parents, seen, out, depth + 1)


# ---------------------------------------------------------------------------------------------------
