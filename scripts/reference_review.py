"""The review of every member an AWS read answers that can name a resource of ours (used by
scripts/gen-reference-sources; the format of the review files is described there)."""
import json
import os
import re
from collections import OrderedDict

TYPES = ["instance", "image", "snapshot", "volume", "security_group", "function", "log_group", "bucket",
         "table", "repository", "image_digest", "secret", "database", "cluster", "endpoint", "load_balancer",
         "nat_gateway"]
ARN_TYPES = [t for t in TYPES if t != "image_digest"]
READ_PREFIXES = ("List", "Describe", "Get", "BatchGet", "Search")

# What a text says of each type, in any form: the words AWS's documentation uses for it. A member is a
# candidate when its own name or documentation says one of these, or when it holds an identifier
# (FORM_NAME) and the members it sits in say one.
TYPE_WORDS = OrderedDict([
    ("instance", r"\bEC2\b|\bAmazon Elastic Compute Cloud\b|\binstances?\b|\bi-[0-9a-f]{4,}"),
    ("image", r"\bAMIs?\b|\bAmazon Machine Images?\b|\bmachine images?\b|\bami-[0-9a-f]{4,}"),
    ("snapshot", r"\bsnapshots?\b|\bsnap-[0-9a-f]{4,}"),
    ("volume", r"\bEBS\b|\bElastic Block Store\b|\bvolumes?\b|\bvol-[0-9a-f]{4,}"),
    ("security_group", r"\bsecurity[- ]groups?\b|\bsg-[0-9a-f]{4,}"),
    ("function", r"\bLambda\b|\bfunctions?\b"),
    ("log_group", r"\blog[- ]groups?\b|\bCloudWatch Logs\b|\bcloudwatch logs\b"),
    ("bucket", r"\bS3\b|\bbuckets?(\b|_)|\bs3://|\baccess points?\b|\bSimple Storage Service\b"),
    ("table", r"\bDynamo ?DB\b|\bdynamodb\b"),
    ("repository", r"\bECR\b|\bElastic Container Registry\b|\brepositor(y|ies)\b|\bcontainer images?\b|"
                   r"\bimage (URI|URL|reference|tag)s?\b|\bDocker images?\b"),
    ("image_digest", r"\bimage digests?\b|\bsha256:|\bcontainer images?\b|\bimage (URI|reference)s?\b"),
    ("secret", r"\bSecrets Manager\b|\bsecrets?\b"),
    ("database", r"\bRDS\b|\bAurora\b|\bDB (instance|cluster)s?\b|\bRelational Database Service\b|\bdatabases?\b"),
    ("cluster", r"\bRedshift\b|\bECS\b|\bEKS\b|\bElastic (Container|Kubernetes) Service\b|\bclusters?\b"),
    ("endpoint", r"\bSageMaker\b.*\bendpoints?\b|\bendpoints?\b.*\bSageMaker\b|\binference endpoints?\b"),
    ("load_balancer", r"\bload[- ]balancers?\b|\bELB\b|\bElastic Load Balancing\b|\btarget groups?\b"),
    ("nat_gateway", r"\bNAT gateways?\b"),
])
TYPE_WORDS_RE = OrderedDict((t, re.compile(p, re.I if t not in ("instance", "volume", "cluster") else 0))
                            for t, p in TYPE_WORDS.items())
# The lower-case words that are generic in prose are matched case-sensitively above for some types; the
# rest ignore case.

# A member that holds an identifier, a location or a value of some kind: the form a name takes.
FORM_NAME = re.compile(r"(Id|Ids|ID|IDs|Arn|Arns|ARN|ARNs|Name|Names|Uri|URI|Uris|Url|URL|Urls|Host|Hostname|"
                       r"HostName|Hosts|Path|Paths|Address|Addresses|Location|Locations|Bucket|Buckets|Value|"
                       r"Values|Target|Targets|Destination|Destinations|Resource|Resources|Identifier|"
                       r"Identifiers|Endpoint|Endpoints|Image|Images|Prefix|Server|ServerName|Source|Sources|"
                       r"Group|Groups|Function|Functions|Table|Tables|Secret|Secrets|Repository|Cluster|"
                       r"Instance|Instances|Volume|Volumes|Snapshot|Snapshots|Digest|Key|Directory|"
                       r"HomeDirectory|Entry|Uri)$")
# A generic ARN or reference: it can hold any type (a target, a destination, a resource).
GENERIC_REFERENCE = re.compile(r"^(Arn|ARN|Arns|ResourceArn|ResourceARN|TargetArn|TargetARN|DestinationArn|"
                               r"DestinationARN|SourceArn|SourceARN|Target|Destination|Resource|Uri|URI|"
                               r"Endpoint|ResourceArns|ResourceId|ResourceIds|ResourceName|TargetId|"
                               r"TargetIds|DestinationName|Location)$")
GENERIC_DOC = re.compile(r"\b(ARN|Amazon Resource Name|URI)\b.*\b(target|destination|resource|invoke|"
                         r"sends?|writes?|delivers?)\b|\b(target|destination|resource)\b.*\b(ARN|Amazon "
                         r"Resource Name)\b", re.I)
# Maps and name/value lists that hand values to code: each value can be any type's name.
CODE_VALUES = re.compile(r"^(Environment|EnvironmentVariables|Variables|Parameters|Arguments|DefaultArguments|"
                         r"NonOverridableArguments|Options|Properties|Configuration|Configurations|Settings|"
                         r"ParameterOverrides|Secrets|StageVariables|Args|Env|Inputs?|PathParameterValues|"
                         r"HeaderParameters|QueryStringParameters|ConnectionProperties|"
                         r"SparkProperties|Config|Tags?)$")
# What a member holds by its content, whatever its documentation says: named by the last word of its
# name (its head noun: "PipelineDefinition", "TargetIps", "InvocationEndpoint", "DefaultArguments").
#   - a document (a definition, content, template, script, body, payload, input): JSON or YAML whose
#     steps name resources by ARN, id or name;
#   - a value handed to code (environment, variables, parameters, arguments, options, properties): any
#     type's name, id, ARN or address, whole;
#   - an endpoint (URL, URI, host, address, IP, target, destination, endpoint): a host or an address
#     that can be an instance's, a load balancer's, a function URL's, a database's, a cache's, a bucket's.
CONTENT_DOCUMENT = re.compile(r"^(Definitions?|Contents?|Templates?|Scripts?|Body|Bodies|Payloads?|Inputs?|"
                              r"Documents?)$")
CONTENT_VALUES = re.compile(r"^(Environment|Environments|Variables|Parameters|Arguments|Options|Properties|"
                            r"Args|Env)$")
CONTENT_ENDPOINT = re.compile(r"^(Urls?|URLs?|Uris?|URIs?|Hosts?|Hostnames?|Address|Addresses|Ips?|IPs?|"
                              r"Targets?|Destinations?|Endpoints?)$")
ENDPOINT_TYPES = ["instance", "load_balancer", "function", "database", "cluster", "endpoint", "bucket"]
CONTENT_WHY = {"document": "content: a document (definition, content, template, script, body, payload, input)",
               "value": "content: a value handed to code (environment, variables, parameters, arguments, "
                        "options, properties)",
               "endpoint": "content: an endpoint (URL, URI, host, address, IP, target, destination)"}


def content_of(member):
    """"document", "value", "endpoint" or None: what a member holds by its name's head noun."""
    words = words_of(member).split()
    if not words:
        return None
    head = words[-1]
    if CONTENT_DOCUMENT.match(head):
        return "document"
    if CONTENT_VALUES.match(head):
        return "value"
    if CONTENT_ENDPOINT.match(head):
        return "endpoint"
    return None


def content_types(content):
    return {"document": list(ARN_TYPES), "value": list(TYPES), "endpoint": list(ENDPOINT_TYPES)}[content]


SKIPPED = {"NextToken", "Marker", "NextMarker", "PaginationToken", "ResponseMetadata", "NextContinuationToken",
           "ContinuationToken", "StartAfter", "NextPageToken", "nextToken"}


def upper_first(name):
    return name[:1].upper() + name[1:]


def words_of(name):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", " ", upper_first(name))


def clean(doc):
    text = re.sub(r"<[^>]+>", " ", doc or "")
    return re.sub(r"\s+", " ", text).strip()


def types_in(text):
    return [t for t, pattern in TYPE_WORDS_RE.items() if pattern.search(text)]


class Candidate:
    __slots__ = ("service", "operation", "path", "shape", "member", "doc", "types", "why", "leaf")

    def __init__(self, service, operation, path, shape, member, doc, types, why, leaf):
        self.service, self.operation, self.path = service, operation, path
        self.shape, self.member, self.doc, self.types, self.why, self.leaf = shape, member, doc, types, why, leaf

    @property
    def key(self):
        return self.shape + "." + self.member

    @property
    def at(self):
        return self.operation + " " + self.path


def leaf_kind(shapes, target):
    """What a member holds as a value: "string", "strings" (a list or map of them), "document", or None."""
    t = target["type"]
    if target.get("document") or (t == "structure" and target.get("document")):
        return "document"
    if t == "string":
        return None if "enum" in target else ("document" if target.get("jsonvalue") else "string")
    # A list or map of strings, or of lists or maps of them (an association's parameters: a map of
    # lists of strings).
    for _ in range(3):
        if t == "list":
            target = shapes[target["member"]["shape"]]
        elif t == "map":
            target = shapes[target["value"]["shape"]]
        else:
            break
        t = target["type"]
        if t == "string" and "enum" not in target:
            return "strings"
    return None


def unwrap(shapes, name):
    """The shape a list or map holds, through lists and maps of lists and maps: (its name, the path
    suffix "[]"/"{}" for each level)."""
    suffix = ""
    for _ in range(3):
        shape = shapes[name]
        if shape["type"] == "list":
            name, suffix = shape["member"]["shape"], suffix + "[]"
        elif shape["type"] == "map":
            name, suffix = shape["value"]["shape"], suffix + "{}"
        else:
            break
    return name, suffix


def walk(service, model, operation, out, everything=False):
    """Every candidate member of an operation's answer, at any depth (every member holding a value, with
    everything=True: its types are then empty where nothing says it can hold one of ours)."""
    shapes = model["shapes"]
    op = model["operations"][operation]
    if "output" not in op:
        return

    def visit(shape_name, path, parents, seen, depth):
        shape = shapes[shape_name]
        if shape["type"] != "structure" or shape_name in seen or depth > 14 or shape.get("document"):
            return
        seen = seen | {shape_name}
        for member, ref in shape.get("members", {}).items():
            if member in SKIPPED or upper_first(member) in SKIPPED:
                continue
            target = shapes[ref["shape"]]
            doc = clean(ref.get("documentation", "") or target.get("documentation", ""))
            member_path = (path + "." if path else "") + member
            t = target["type"]
            inner_name, suffix = unwrap(shapes, ref["shape"])
            inner = shapes[inner_name]
            kind = leaf_kind(shapes, target)
            # What the enclosing members say of what they hold: their own documentation and that of the
            # structure they hold ("Endpoint": "Describes an endpoint of a database instance").
            here = (member, doc + " " + clean(inner.get("documentation", "")) if inner is not target else doc,
                    shape_name)
            if kind:
                found = judge(member, doc, kind, parents)
                if not found and everything:
                    found = ([], "")
                if found:
                    out.append(Candidate(service, operation, member_path + ("" if t == "string" else suffix),
                                         shape_name, member, doc, found[0], found[1], kind))
            elif inner["type"] == "structure":
                # A structure, or lists and maps of them (a map of lists of actions) walked as one level.
                visit(inner_name, member_path + suffix, parents + [here], seen, depth + 1)

    visit(op["output"]["shape"], "", [], frozenset(), 0)


def judge(member, doc, kind, parents):
    """(types, why) of a member that can hold one of our types, or None."""
    found = judge_by_words(member, doc, kind, parents)
    content = content_of(member)
    if content:
        types = content_types(content)
        types += [t for t in (found[0] if found else []) if t not in types]
        return [t for t in TYPES if t in types], CONTENT_WHY[content]
    return found


def judge_by_words(member, doc, kind, parents):
    own = words_of(member) + " " + doc
    types = types_in(own)
    if types:
        return types, "its name or documentation"
    upper = upper_first(member)
    near = parents[-3:]
    context = " ".join(words_of(p[0]) + " " + p[1] for p in near)
    if FORM_NAME.search(upper) or kind == "document":
        types = types_in(context)
        if types:
            return types, "an enclosing member's name or documentation"
    if GENERIC_REFERENCE.match(upper) and (GENERIC_DOC.search(doc) or not doc):
        return list(ARN_TYPES), "a generic reference (an ARN or URI of any resource)"
    holders = [upper_first(p[0]) for p in near[-2:]] + [upper]
    if any(CODE_VALUES.match(h) for h in holders):
        return list(TYPES), "a value handed to code (a variable, parameter or argument)"
    return None


_LEAVES = {}


def leaves(service, model, operation):
    """Every member holding a value in an operation's answer (walked once a run)."""
    key = (service, operation)
    if key not in _LEAVES:
        out = []
        walk(service, model, operation, out, everything=True)
        _LEAVES[key] = out
    return _LEAVES[key]


def candidates(service, model, reads=None):
    out = []
    for operation in sorted(model["operations"]):
        if not operation.startswith(READ_PREFIXES):
            continue
        if reads is not None and operation not in reads:
            continue
        walk(service, model, operation, out)
    return out


# ---------------------------------------------------------------------------------------------------
# Verdicts.
CATEGORIES = OrderedDict([
    ("identity", "the item's own identity"),
    ("other_kind", "a role, key, topic, queue, stream or another kind of resource than ours"),
    ("setting", "a setting of the item (a switch, a size, a format, a name it gives what it makes)"),
    ("history", "history: a past run, event, job or version"),
    ("about", "what a recommendation, finding, report, tag or association is about"),
    ("secret", "a secret value or credentials: a scan never reads them"),
    ("unreadable", "a read a scan cannot make in reasonable time (the line names it)"),
    ("read_elsewhere", "the same value is read through another source (the line names it)"),
])
KINDS = {"id", "name", "arn", "document", "text", "value", "dns_name", "s3_uri", "s3_location", "ssm_image", "image_uri",
         "grant"}
OUTCOMES = {"blocks", "owns", "rides_along"}
PATTERNS_FILE = "_patterns.json"


class Review:
    """The review files: data/reference_review/<service>.json and the pattern verdicts."""

    def __init__(self, directory):
        self.directory = directory
        self.files = OrderedDict()
        self.patterns = []
        self.problems = []
        if os.path.isdir(directory):
            for name in sorted(os.listdir(directory)):
                if not name.endswith(".json") or (name.startswith("_") and name != PATTERNS_FILE):
                    # The generator's own reports (the pending review) are no review of a service.
                    continue
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    doc = json.load(f, object_pairs_hook=OrderedDict)
                if name == PATTERNS_FILE:
                    self.patterns = doc.get("patterns", [])
                    for p in self.patterns:
                        p["_name"] = re.compile(p["name"]) if "name" in p else None
                        p["_doc"] = re.compile(p["doc"]) if "doc" in p else None
                        p["_service"] = re.compile(p["service"]) if "service" in p else None
                        self.validate(p["verdict"], "pattern " + json.dumps(p.get("name") or p.get("doc")))
                    continue
                self.files[doc["service"]] = doc
                for scope in ("operations", "members", "at"):
                    for key, verdict in doc.get(scope, {}).items():
                        self.validate(verdict, doc["service"] + " " + scope + " " + key, scope == "operations")
                if doc.get("service_verdict"):
                    self.validate(doc["service_verdict"], doc["service"])

    def validate(self, verdict, where, operation=False):
        if operation and is_read_operation(verdict):
            if not str(verdict.get("line", "")).strip():
                self.problems.append(where + ": a read operation without a line saying what its answer names")
            if "own_region" in verdict and not str(verdict["own_region"]).strip():
                self.problems.append(where + ": \"own_region\" says why AWS keeps what the answer names in "
                                     "the item's own region")
            return
        if "own_region" in verdict:
            self.problems.append(where + ": \"own_region\" is for an operation the table reads")
        if "read" in verdict:
            rows = verdict["read"]
            if not isinstance(rows, list) or not rows:
                self.problems.append(where + ": \"read\" is a list of rows")
                return
            for row in rows:
                if row.get("kind") not in KINDS and not row.get("needs"):
                    self.problems.append(where + ": unknown kind " + repr(row.get("kind")))
                if row.get("outcome", "blocks") not in OUTCOMES:
                    self.problems.append(where + ": unknown outcome " + repr(row.get("outcome")))
                if not row.get("types") or any(t not in TYPES for t in row["types"]):
                    self.problems.append(where + ": types must be some of " + ", ".join(TYPES))
                if not str(row.get("reason", "")).strip():
                    self.problems.append(where + ": no reason")
        elif "set_aside" in verdict:
            if "by" in verdict and (verdict["by"] not in ("hand", "machine") or
                                    (verdict["by"] == "machine" and not operation)):
                self.problems.append(where + ": \"by\" is \"hand\" (a line written for this item), \"machine\" (an "
                                     "operation's line the machine proves) or absent")
            if "all_members" in verdict and (not operation or verdict["all_members"] is not True):
                self.problems.append(where + ": \"all_members\": true is for an operation's verdict only")
            if verdict["set_aside"] not in CATEGORIES:
                self.problems.append(where + ": set aside as " + repr(verdict["set_aside"]) + ", not one of " +
                                     ", ".join(CATEGORIES))
            if not str(verdict.get("line", "")).strip():
                self.problems.append(where + ": set aside without a line saying why")
        else:
            self.problems.append(where + ": neither \"read\" nor \"set_aside\"")

    def operation_verdict(self, service, operation):
        """(verdict, where) of a whole read: its entry in "operations" ({"read": "members", "line"} or a
        set-aside verdict), or (None, None). A service's own verdict summarises its operations and never
        stands for one of them: each is judged by itself."""
        doc = self.files.get(service, {})
        op = doc.get("operations", {}).get(operation)
        if op is not None:
            return op, "operation"
        return None, None

    def member_verdict(self, c):
        """The verdict given to the member itself, whatever its operation's verdict says: at its path in
        that read, on its shape, or by a pattern; None without one."""
        doc = self.files.get(c.service, {})
        for found in (doc.get("at", {}).get(c.at), doc.get("members", {}).get(c.key)):
            if found is not None:
                return found
        return self.pattern_verdict(c)

    def pattern_verdict(self, c):
        """The first pattern verdict that matches the member, or None."""
        for p in self.patterns:
            if p["_service"] and not p["_service"].search(c.service):
                continue
            # Names are matched with their words joined by "_" ("SecretsManagerAccessRoleArn" ->
            # "Secrets_Manager_Access_Role_Arn"), whatever the service's casing.
            if p["_name"] and not p["_name"].search(words_of(c.member).replace(" ", "_")):
                continue
            if p["_doc"] and not p["_doc"].search(c.doc):
                continue
            return p["verdict"]
        return None

    def verdict(self, c):
        """(verdict, where it was given) of a candidate, or (None, None)."""
        doc = self.files.get(c.service, {})
        at = doc.get("at", {}).get(c.at)
        if at is not None:
            return at, "at"
        op = doc.get("operations", {}).get(c.operation)
        if op is not None and not is_read_operation(op):
            # A read operation's members carry their own verdicts.
            return op, "operation"
        member = doc.get("members", {}).get(c.key)
        if member is not None:
            return member, "member"
        found = self.pattern_verdict(c)
        return (found, "pattern") if found is not None else (None, None)


def is_read_operation(verdict):
    """An operation's verdict that says the table reads it (its members then carry their verdicts)."""
    return verdict.get("read") == "members"


def read_rows(verdict):
    """The table's field rows of a "read" verdict (without the review's own notes)."""
    out = []
    for row in verdict.get("read", []):
        r = OrderedDict([("types", list(row["types"])), ("kind", row["kind"]),
                         ("outcome", row.get("outcome", "blocks"))])
        for key in ("when", "decode", "key", "whole", "vpc", "outside_vpc"):
            if key in row:
                r[key] = row[key]
        r["reason"] = row["reason"]
        out.append(r)
    return out


def write_file(directory, service, doc):
    """One service's review file, a verdict a line (so that reviewers' changes merge line by line)."""
    os.makedirs(directory, exist_ok=True)
    lines = ["{\"service\": " + json.dumps(service) + ","]
    sv = doc.get("service_verdict")
    lines.append(" \"service_verdict\": " + (json.dumps(sv, ensure_ascii=False) if sv else "null") + ",")
    for scope in ("operations", "members", "at"):
        entries = doc.get(scope, {})
        body = ",\n".join("  " + json.dumps(k) + ": " + json.dumps(v, ensure_ascii=False)
                          for k, v in sorted(entries.items()))
        lines.append(" \"" + scope + "\": {" + ("\n" + body + "\n " if body else "") + "}" +
                     ("," if scope != "at" else ""))
    lines.append("}")
    text = "\n".join(lines) + "\n"
    json.loads(text)
    with open(os.path.join(directory, service + ".json"), "w", encoding="utf-8") as f:
        f.write(text)
