"""Which members of an AWS answer can hold a name: the walk behind the generator's refusal of an operation
set aside as a whole (checks.py). It is wider than the review's candidates (reference_review.judge, which
asks whether a member can hold one of our types by what it says of them): here any member that can hold
an identifier, an address or a free value counts, whatever resource it names, so that no operation is set
aside whole by a generated line while its answer can name something."""
import re

from reference_review import clean, leaves, types_in, unwrap, upper_first, words_of  # noqa: F401

# A member's name, split into words ("MediaUriSecretArn" -> Media Uri Secret Arn): its last word (the head
# noun) says what it holds. The forms a name takes: an ARN, a URI or URL, a host or DNS name, an address,
# an endpoint, a server, a path or location, a target or destination (a reference of any kind).
FORM_HEADS = {"arn", "arns", "uri", "uris", "url", "urls", "host", "hosts", "hostname", "hostnames", "dns",
              "ip", "ips", "ipv4", "ipv6", "address", "addresses", "endpoint", "endpoints", "server", "servers",
              "path", "paths", "location", "locations", "target", "targets", "destination", "destinations",
              "domain", "domains", "bucket", "buckets", "function", "functions", "secret", "secrets",
              "image", "images", "instance", "instances", "volume", "volumes", "snapshot", "snapshots",
              "database", "databases", "cidr", "cidrs", "directory", "uri's"}
# Texts that hold a document or values handed to code (a definition, a template, a script, a policy, an
# environment): JSON, YAML or a command line whose steps name resources by ARN, id or name.
DOCUMENT_HEADS = {"definition", "definitions", "content", "contents", "template", "templates", "script", "scripts",
                  "body", "payload", "payloads", "input", "inputs", "document", "documents", "policy", "policies",
                  "environment", "variables", "parameters", "arguments", "args", "options", "properties", "env",
                  "configuration", "command", "commands", "entrypoint", "yaml", "json", "manifest", "spec",
                  "specification", "userdata"}
# A document kept as text: "PolicyText", "TemplateString", "QueryString", "SqlText". "Text" or "String" alone
# says nothing (a help text, a display string); the word before it says what the text is.
TEXT_HEADS = {"text", "string", "str"}
TEXT_OF = DOCUMENT_HEADS | {"query", "sql", "statement", "expression", "code", "config", "metadata", "xml"}
# What a head naming an identifier ("Id", "Name", "Arn") is the identifier of: the word before it.
ID_HEADS = {"id", "ids", "name", "names", "identifier", "identifiers", "arn", "arns", "uri", "url", "path",
            "location", "address", "addresses", "host", "endpoint"}
NOUNS = {"bucket", "buckets", "function", "functions", "secret", "secrets", "image", "images", "ami", "amis",
         "instance", "instances", "volume", "volumes", "snapshot", "snapshots", "database", "databases", "db",
         "s3", "lambda", "ec2", "ebs", "rds", "elb", "ecr", "repository", "repositories", "cluster", "clusters",
         "table", "tables", "resource", "resources", "target", "targets", "destination", "destinations",
         "endpoint", "endpoints", "server", "servers", "host", "hosts", "dns"}
TWO_WORD_NOUNS = {("log", "group"), ("log", "groups"), ("security", "group"), ("security", "groups"),
                  ("load", "balancer"), ("load", "balancers"), ("target", "group"), ("target", "groups"),
                  ("file", "system"), ("key", "value")}
# An e-mail or hardware address is no host.
NOT_HOSTS = {"email", "e", "mac", "mailing", "street", "postal", "billing", "physical", "sender", "from",
             "reply", "recipient", "to", "cc", "bcc", "return"}
# What the documentation says the member holds.
DOC_FORMS = re.compile(
    r"\bARNs?\b|\bAmazon Resource Names?\b|\bURIs?\b|\bURLs?\b|\bhost ?names?\b|\bDNS names?\b|"
    r"\bIP addresse?s?\b|\bIPv[46] addresse?s?\b|\bs3://|\bS3 (bucket|location|path|URI)s?\b|\bbucket names?\b")
# The item's own tags, at any depth of an answer: what its owner says about it, never a use.
OWN_TAGS = re.compile(r"^(Resource|System|Default|Propagate)?Tags?(List|Set|Map|s|Keys?|Values?)?$")
KEY_MEMBERS = {"key", "name", "parametername", "parameterkey", "variablename", "attributename", "field",
               "fieldname", "property", "propertyname", "option", "optionname", "settingname", "setting"}
VALUE_MEMBERS = {"value", "values", "parametervalue", "parametervalues", "defaultvalue", "variablevalue",
                 "attributevalue", "stringvalue", "stringvalues", "propertyvalue", "optionvalue", "settingvalue"}


def is_tags(path):
    return any(OWN_TAGS.match(upper_first(part.rstrip("[]{}"))) for part in path.split("."))


# What the proof does not count as a name: members of a class judged once, by what AWS documents them to
# hold, and checked wherever they recur (member_class). Each: (class, regex on the member's name, why).
#   prose      a description, message or reason AWS or the owner writes for people to read;
#   opaque     a token, version, checksum, date or locale: a value with no referent;
#   setting    a type, status or mode AWS writes as a free string where its model has no enum.
MEMBER_CLASSES = [
    ("prose", re.compile(r"^(\w*Description|Descriptions|\w*Message|Messages|\w*Reason|Reasons|Comments?|Notes?|"
                         r"Summary|Title|Subtitle|DisplayName|FriendlyName|Label|HelpText|Remarks?|Explanation|"
                         r"Caption|Instructions?|Hint|Tooltip|Remediation|Recommendation)$"),
     "prose AWS or the owner writes for people (a description, message or reason)"),
    ("opaque", re.compile(r"^(\w*Token|ETag|Etag|\w*Checksum|\w*Hash|\w*Fingerprint|Version|\w*Version|\w*VersionId|"
                          r"\w*VersionNumber|RequestId|Revision|RevisionId|\w*Sha256|\w*Md5|\w*Date|\w*Time|"
                          r"\w*Timestamp|[A-Z]\w*[a-z]At|Locale|Language|LanguageCode|Currency|CurrencyCode|"
                          r"Timezone|TimeZone|\w*Color|\w*Colour|Icon|Duration|\w*Expression)$"),
     "a token, version, checksum, date, locale or schedule: a value with no referent"),
    ("setting", re.compile(r"^(\w*Type|\w*Types|\w*Status|\w*State|\w*Mode|\w*Format|\w*Unit|\w*Units|\w*Level|"
                           r"\w*Tier|\w*Class|\w*Size|\w*Count|\w*Protocol|\w*Algorithm|\w*Encoding|\w*Method|"
                           r"\w*Category|\w*Severity|\w*Priority|\w*Scope|ErrorCode|StatusCode|\w*ResponseCode|CountryCode|"
                           r"RegionCode)$"),
     "a type, status, mode, format or code AWS writes as a free string"),
]
# A class never stands for these: a member whose name ends so holds what it names ("ImageDigest",
# "ScheduleExpression" aside), whatever class its name would fall in.
NOT_CLASSED = re.compile(r"(ImageDigest|QueryExpression|FilterExpression|KeyConditionExpression|"
                         r"ConditionExpression|ProjectionExpression|SelectExpression)$")


def member_class(c):
    """(class, why) of a member the proof need not count as a name, or None: the member's name is of a
    judged class, it holds a plain string (no document), and neither its documentation nor its name says
    it holds a reference (an ARN, URI, host, address, bucket, one of our types)."""
    name = upper_first(c.member)
    if c.leaf == "document" or NOT_CLASSED.search(name):
        return None
    for cls, pattern, why in MEMBER_CLASSES:
        if pattern.match(name):
            if DOC_FORMS.search(c.doc or "") or types_in(words_of(c.member)):
                return None
            return cls, why
    return None


# A free string: not an enum, a number, a flag or a timestamp, not the item's own identity or tags. The
# proof holds an answer to name nothing only when none is left (default deny).
FREE = "a free string"
NESTED_PAIR = "a key/value pair's value (its key a level above)"
AS_TEXT = "a document or query as text: "


def is_new_proof(why):
    """Whether a reason is one the default deny added (a free string, a nested pair, a document as text):
    a line it refuses goes to the pending review, where the earlier proof's refusals stop the generator."""
    return why == FREE or why == NESTED_PAIR or why.startswith(AS_TEXT)


def enclosing_shapes(model, operation, path):
    """The structures an answer's member sits in, outermost first, down to the one that holds it."""
    shapes = model["shapes"]
    name = model["operations"][operation]["output"]["shape"]
    out = [name]
    for part in path.split(".")[:-1]:
        member = part.rstrip("[]{}")
        ref = shapes[name].get("members", {}).get(member)
        if ref is None:
            break
        name, _ = unwrap(shapes, ref["shape"])
        out.append(name)
    return out


def nested_pair(c, model):
    """A value of a key/value pair whose key sits a level above it: a "Key" beside a "Values" list of
    {"Value"} (EC2's DHCP options), a "Name" beside a list or structure holding a "Value"."""
    if c.member.lower() not in VALUE_MEMBERS or model is None:
        return False
    chain = enclosing_shapes(model, c.operation, c.path)
    for name in chain[-2:-1]:
        if {m.lower() for m in model["shapes"][name].get("members", {})} & KEY_MEMBERS:
            return True
    return False


def why_name(c, shapes, model=None, free=False):
    """Why a member (a reference_review.Candidate of the full walk) can hold a name, or None. With free,
    a free string that no judged class explains is a name too (FREE)."""
    if is_tags(c.path):
        return None
    why = why_specific(c, shapes, model)
    if why or not free:
        return why
    if member_class(c):
        return None
    return FREE


def why_specific(c, shapes, model):
    if c.leaf == "document":
        return "a document"
    words = [w.lower() for w in words_of(c.member).split()]
    if not words:
        return None
    head = words[-1]
    member = c.member.lower()
    if c.path.endswith("{}") or c.path.endswith("{}[]"):
        return "a map's free values"
    siblings = {m.lower() for m in shapes.get(c.shape, {}).get("members", {})}
    if member in VALUE_MEMBERS and siblings & KEY_MEMBERS:
        return "a key/value pair's value"
    if nested_pair(c, model):
        return NESTED_PAIR
    if member in ("values", "stringvalues", "parametervalues"):
        return "a list of free values"
    if head in ("address", "addresses") and len(words) > 1 and words[-2] in NOT_HOSTS:
        return None
    if head in FORM_HEADS:
        return "its name: " + head
    if head in TEXT_HEADS and len(words) > 1 and words[-2] in TEXT_OF:
        return AS_TEXT + " ".join(words[-2:])
    if head in DOCUMENT_HEADS or (len(words) > 1 and words[-2:] == ["user", "data"]):
        return "a document or values handed to code: " + head
    if len(words) > 1 and head in ID_HEADS:
        before = words[-2]
        if before in NOUNS or (len(words) > 2 and (words[-3], words[-2]) in TWO_WORD_NOUNS):
            return "its name: " + " ".join(words[-3:] if (len(words) > 2 and (words[-3], words[-2]) in TWO_WORD_NOUNS)
                                           else words[-2:])
    if len(words) > 1 and (words[-2], words[-1]) in TWO_WORD_NOUNS:
        return "its name: " + " ".join(words[-2:])
    found = DOC_FORMS.search(c.doc or "")
    if found:
        return "its documentation: \"" + found.group(0) + "\""
    return None


def singular(noun):
    for plural, one in (("ies", "y"), ("sses", "ss"), ("ses", "s"), ("s", "")):
        if noun.endswith(plural) and len(noun) > len(plural) + 1:
            return noun[: -len(plural)] + one
    return noun


def op_noun(operation, search=False):
    """The noun an operation reads ("DescribeStacks" -> "Stacks"); a search's too where asked (the
    table's follows are derived from listings only)."""
    for prefix in ("BatchGet", "Describe", "List", "Get") + (("Search",) if search else ()):
        if operation.startswith(prefix):
            return operation[len(prefix):]
    return operation


# The words an item of a listing, or a described item's structure, is called by when it is the item
# itself: its summary, details or record ("AlgorithmSummary", "ResourceTagMapping").
GENERIC_ITEMS = ("Item", "Summary", "Detail", "Details", "Description", "Info", "Entry", "Metadata", "Identifier",
                 "Mapping", "Record", "Reference", "Status", "Properties", "Attributes", "Version", "Response",
                 "Result")
# A structure of the item's own settings ("FunctionConfiguration" of an AppSync function): its plain "Arn"
# is the item's own. One of another name ("VpcOriginEndpointConfig") is a setting of what it points at.
OWN_SETTINGS = ("Config", "Configuration")


def is_self_field(operation, path, member, search=False):
    """The described item's own identity, not a reference: "Arn"/"Name"/"Id" (or "<Noun>Arn", ...) at the
    top of the answer or right in an item of the operation's own listing ("Rules[].Arn" of ListRules).
    A nested structure naming some resource ("Instances[].SecurityGroups[].GroupId") is a reference."""
    name = upper_first(member)
    segments = path.split(".")
    stem = re.sub(r"(Arn|ARN|Name|Id|Identifier)s?$", "", name)
    noun = singular(op_noun(operation, search))
    if len(segments) == 1:
        # A top-level member of the answer of a Get/Describe of one thing ("FunctionName"), or a
        # listing of the operation's own names ("TableNames[]" of ListTables).
        return stem == "" or noun.startswith(stem) or stem.endswith(noun)
    if len(segments) > 3:
        return False
    container = upper_first(segments[-2].rstrip("[]{}"))
    if container in ("Targets", "Target", "Destinations", "Destination", "Resources", "Resource", "Sources",
                     "Source", "Associations", "Association", "Attachments", "Attachment", "Members", "Mappings"):
        return False
    whole = re.sub(r"(List|Set)$", "", container) or container
    item = singular(whole)
    # The item itself, or its summary, status or details ("VpcOriginSummary", "DomainStatus"); a structure
    # of its settings ("VpcOriginEndpointConfig") holds references, its "Arn" the ARN of what it points at.
    own = any(form.startswith(noun) and (form == noun or form[len(noun):].endswith(GENERIC_ITEMS)
                                         or form[len(noun):] in OWN_SETTINGS)
              for form in (whole, item))
    related = item in ("Item", "Summary", "Detail", "Description", "Info") or noun.startswith(item) or noun.endswith(item) or item.endswith(noun) or own
    if not related:
        return False
    return stem == "" or item.endswith(stem) or stem == item or noun.endswith(stem)


# The item's own identity, proved by where it sits (is_self_field) and by being an identifier of no
# other form: an ARN, a name or an id of the item the operation reads.
SELF_FORMS = re.compile(r"(Arn|ARN|Name|Id|Identifier)$")


def name_holders(service, model, operation, free=True):
    """[(candidate, why)] of every member of an operation's answer, at any depth (structures, lists and
    maps, nested), that can hold a name; none for an operation without an answer. With free (the
    default deny), every free string no judged class explains counts (why FREE)."""
    if "output" not in model["operations"][operation]:
        return []
    out = []
    for c in leaves(service, model, operation):
        why = why_name(c, model["shapes"], model, free)
        if why and SELF_FORMS.search(upper_first(c.member)) and is_self_field(operation, c.path.replace("[]", "")
                                                                                .replace("{}", ""), c.member, True):
            continue
        if why:
            out.append((c, why))
    return out
