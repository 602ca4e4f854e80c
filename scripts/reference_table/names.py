"""Which members of an AWS answer can hold a name: the walk behind the generator's refusal of an operation
set aside as a whole (checks.py). It is wider than the review's candidates (reference_review.judge, which
asks whether a member can hold one of our types by what it says of them): here any member that can hold
an identifier, an address or a free value counts, whatever resource it names, so that no operation is set
aside whole by a generated line while its answer can name something."""
import re

from reference_review import clean, leaves, upper_first, words_of  # noqa: F401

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


def why_name(c, shapes):
    """Why a member (a reference_review.Candidate of the full walk) can hold a name, or None."""
    if is_tags(c.path):
        return None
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
    if member in ("values", "stringvalues", "parametervalues"):
        return "a list of free values"
    if head in ("address", "addresses") and len(words) > 1 and words[-2] in NOT_HOSTS:
        return None
    if head in FORM_HEADS:
        return "its name: " + head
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


def name_holders(service, model, operation):
    """[(candidate, why)] of every member of an operation's answer, at any depth (structures, lists and
    maps, nested), that can hold a name; none for an operation without an answer."""
    if "output" not in model["operations"][operation]:
        return []
    out = []
    for c in leaves(service, model, operation):
        why = why_name(c, model["shapes"])
        if why and SELF_FORMS.search(upper_first(c.member)) and is_self_field(operation, c.path.replace("[]", "")
                                                                                .replace("{}", ""), c.member, True):
            continue
        if why:
            out.append((c, why))
    return out
