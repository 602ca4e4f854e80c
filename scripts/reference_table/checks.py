"""What the reference table's generator refuses, in one place.

A reviewer reads here every rule the review files must meet (the format is in the generator's own
documentation, data/reference_review/ in README):
  - every read operation has a verdict of its own: a service's verdict summarises its operations, never
    replaces theirs (operation_refusals);
  - an operation set aside as a whole by a line the generator wrote stands only where the machine proves
    that no member of its answer can hold a name (names.name_holders finds none); every other one carries
    a line written by hand ("by": "hand"), not one of the generator's templates, and each member that can
    hold a name has a verdict of its own ("at", "members" or a pattern), unless the reason holds for all of
    them ("all_members": true, for history, what a finding or report is about, a secret) or the category is
    checked by machine for the whole read ("unreadable", "read_elsewhere");
  - "unreadable" is refused for a read the scan makes anywhere (the table, a follow, a rule's own calls),
    for one that needs no input, and for one a listing of the same service feeds (unreadable_refusal);
  - "read_elsewhere" names reads that answer every member that can name one of ours (elsewhere_refusal);
  - a read whose fixed input narrows an enum-typed member to some of its values says, per value left out,
    why it names nothing (narrowing_refusals).
"""
import json
import os
import re
import sys
from collections import Counter, OrderedDict

import reference_review
from reference_table import names

# The categories whose reason can hold for every member of an answer at once, with a line written for
# the operation that says so ("all_members": true): a past run names what it named then, a finding or a
# report what it is about, a secret is never read.
ALL_MEMBERS_CATEGORIES = {"history", "about", "secret"}
# The categories the machine checks for the whole read (the read cannot be made, or another read answers
# every member): no member needs a verdict of its own.
WHOLE_READ_CATEGORIES = {"unreadable", "read_elsewhere"}
HAND = "hand"
# The generator's template lines: never a line written for an operation.
TEMPLATE_PARTS = [
    re.compile(r": its answer holds no member that can name a resource of ours$"),
    re.compile(r": no member of its answer names a resource of ours \("),
    re.compile(r"\(the line names it\)"),
    # The forms an earlier drafting pass wrote ("<Operation> answers <its noun>: <a category's reason>").
    re.compile(r"^\S+ answers [^:]*: (history, not configuration|history|limits, states and schemas, no resource's "
               r"name|what they are about is no use|keys and certificates are no type of ours|secret values a scan "
               r"never reads|they report, not use|produced content, not a use of a resource|no type of ours|about it)$"),
    re.compile(r"^\S+ answers every item whole$"),
    re.compile(r"^(required input no listing of the service supplies|required input is a list or structure \(a "
               r"batched or composite describe\)|deprecated|tags: the owner's notes about the item|history)$"),
]


def is_template(line, summary, generated_reasons):
    """A line in one of the forms --draft-operations writes: "<AWS's first sentence>: <a rule's reason>",
    or a category's own description left as a placeholder."""
    line = line.strip()
    if any(p.search(line) for p in TEMPLATE_PARTS):
        return True
    if line in (d for d in reference_review.CATEGORIES.values()):
        return True
    if summary and line.startswith(summary + ": "):
        rest = line[len(summary) + 2:]
        return rest in generated_reasons
    return False


def named_in(c, line):
    """A member the operation's hand line names (by its path, or its own name as a word) and so gives a
    reason written for it."""
    if c.path in line or c.path.replace("[]", "").replace("{}", "") in line:
        return True
    return re.search(r"(?<![A-Za-z0-9_.])" + re.escape(c.member) + r"(?![A-Za-z0-9_])", line) is not None


def is_hand(verdict):
    return verdict.get("by") == HAND


# "by": "machine" on a set-aside operation line the machine proves (no member of its answer can hold a
# name), "by": "hand" on one a person wrote; a generated line the proof does not hold carries neither (it
# is in the pending review).
MACHINE = "machine"


def proof_marks(op_checks, review):
    """[(service, operation, mark)] of the operation lines whose "by" is not what the proof says: "machine"
    where the machine proves the line, None where a line carries "machine" the proof does not hold."""
    out = []
    for c in op_checks:
        verdict, _ = review.operation_verdict(c.service, c.operation)
        if verdict is None or reference_review.is_read_operation(verdict) or is_hand(verdict):
            continue
        want = MACHINE if c.status == "proved" else None
        if verdict.get("by") != want:
            out.append((c.service, c.operation, want))
    return out


def mark_proof(op_checks, review, review_dir):
    """Writes the marks proof_marks finds missing or stale into the review files; the count written."""
    changed = set()
    for service, op, want in proof_marks(op_checks, review):
        verdict = review.files[service]["operations"][op]
        if want:
            verdict["by"] = want
        else:
            verdict.pop("by", None)
        changed.add(service)
    for service in sorted(changed):
        reference_review.write_file(review_dir, service, review.files[service])
    return len(changed)


class OperationCheck:
    """The outcome of the check of one read operation's verdict."""
    __slots__ = ("service", "operation", "status", "why", "members", "category")

    def __init__(self, service, operation, status, why="", members=(), category=None):
        # status: "read", "proved" (a line the machine proves), "hand" (written by hand, accepted),
        # "pending" (free strings left: listed in the pending review), "refused".
        self.service, self.operation, self.status, self.why = service, operation, status, why
        self.members, self.category = list(members), category


def member_line(c, why):
    return c.path + " (" + why + ")"


def operation_refusals(models, review, summaries, generated_reasons):
    """[OperationCheck] of every read operation of every service (see the module's documentation)."""
    out = []
    for service, model in sorted(models.items()):
        for op in sorted(model["operations"]):
            if not op.startswith(reference_review.READ_PREFIXES):
                continue
            out.append(check_operation(service, model, op, review, summaries.get((service, op), ""),
                                       generated_reasons))
    return out


def check_operation(service, model, op, review, summary, generated_reasons):
    verdict, _ = review.operation_verdict(service, op)
    if verdict is not None and reference_review.is_read_operation(verdict):
        return OperationCheck(service, op, "read", category="read")
    holders = names.name_holders(service, model, op)
    listed = [member_line(c, w) for c, w in holders if review.member_verdict(c) is None]
    covered = len(holders) - len(listed)
    also = f" ({covered} more already have verdicts of their own)" if covered else ""
    if verdict is None:
        doc = review.files.get(service, {})
        why = "no verdict of its own"
        if doc.get("service_verdict"):
            why += " (the service's verdict summarises its operations, never replaces theirs)"
        if not holders:
            why += "; no member of its answer can hold a name: a generated line would stand (--draft-operations)"
        else:
            why += "; its answer can hold a name: a line by hand, and verdicts for these members" + also
        return OperationCheck(service, op, "refused", why, listed)
    category = verdict.get("set_aside")
    if not holders:
        return OperationCheck(service, op, "proved", category=category)
    if not is_hand(verdict):
        return refused_or_pending(service, op, "a line the generator wrote, and its answer can hold a name: read it, "
                                  "or write a line for it (\"by\": \"hand\") and verdicts for these members" + also,
                                  [(c, w) for c, w in holders if review.member_verdict(c) is None], category)
    if is_template(verdict.get("line", ""), summary, generated_reasons):
        return OperationCheck(service, op, "refused", "\"by\": \"hand\" on one of the generator's template lines: "
                              "write what this operation answers and why it is set aside", listed, category)
    if category in WHOLE_READ_CATEGORIES:
        return OperationCheck(service, op, "hand", category=category)
    if verdict.get("all_members"):
        if category in ALL_MEMBERS_CATEGORIES:
            return OperationCheck(service, op, "hand", category=category)
        return OperationCheck(service, op, "refused", "\"all_members\" on a \"" + str(category) + "\" verdict: only "
                              + ", ".join(sorted(ALL_MEMBERS_CATEGORIES)) + " hold for every member at once; give "
                              "these members verdicts of their own", listed, category)
    line = verdict.get("line", "")
    uncovered = [(c, w) for c, w in holders if review.member_verdict(c) is None and not named_in(c, line)]
    if uncovered:
        return refused_or_pending(service, op, "members that can hold a name without a verdict of their own "
                                  "(\"at\": \"" + op + " <path>\")", uncovered, category)
    return OperationCheck(service, op, "hand", category=category)


def refused_or_pending(service, op, why, uncovered, category):
    """An operation whose set-aside line does not stand: refused where a member says by its name, form or
    documentation that it can hold a name; pending (listed in the pending review, read or judged by hand
    next) where what is left is what the earlier proof let pass (free strings, a key/value pair's value with
    its key a level above, a document kept as text), which the default deny does not prove to name nothing."""
    members = [member_line(c, w) for c, w in uncovered]
    if all(names.is_new_proof(w) for _, w in uncovered):
        return OperationCheck(service, op, "pending", "free strings the proof cannot hold to name nothing: read it, "
                              "or judge these members (a class in names.MEMBER_CLASSES, or a verdict of their own)",
                              members, category)
    return OperationCheck(service, op, "refused", why, members, category)


# ---------------------------------------------------------------------------------------------------
# What the scan calls, besides the table's own reads: a rule's api_calls (ApiCallDescriptor("s3",
# "get_bucket_location", ...)) and the calls its code makes on a client of a service it opens
# (client("ecs") ... call("DescribeTaskDefinition")).
API_CALL = re.compile(r"ApiCallDescriptor\(\s*\"([a-z0-9-]+)\"\s*,\s*\"([a-z0-9_]+)\"")
CLIENT = re.compile(r"\bclient(?:_for)?\(\s*\"([a-z0-9-]+)\"")
# An operation's name written in a rule's code (the calls go through the client and the rule kit's
# helpers alike): a read of a service the file opens a client of.
CODE_CALL = re.compile(r"\"((?:Describe|List|Get|BatchGet|Search)[A-Za-z0-9]+)\"")


_SNAKE = {}


def snake_name(operation):
    """An operation's name as the SDKs spell it in snake case ("DescribeDBInstances" ->
    "describe_db_instances"): botocore's own spelling where it is installed (the check needs it anyway)."""
    try:
        from botocore import xform_name  # noqa: PLC0415
        return xform_name(operation)
    except ImportError:
        pass
    text = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", operation)
    return re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", text).lower()


def snake_names(models, service):
    """{snake_case name: operation} of a service's operations."""
    if service not in _SNAKE:
        _SNAKE[service] = {snake_name(op): op for op in models.get(service, {}).get("operations", {})}
    return _SNAKE[service]


def camel(snake):
    return "".join(w[:1].upper() + w[1:] for w in snake.split("_"))


def scan_calls(src_dir, models):
    """{(service, operation): where} of every read the rules under src_dir make."""
    out = {}
    for dirpath, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            where = os.path.relpath(path, os.path.dirname(os.path.dirname(os.path.dirname(src_dir))))
            for service, snake in API_CALL.findall(text):
                op = snake_names(models, service).get(snake) or camel(snake)
                if service in models and op in models[service]["operations"]:
                    out.setdefault((service, op), where)
            services = [s for s in dict.fromkeys(CLIENT.findall(text)) if s in models]
            for op in CODE_CALL.findall(text):
                for service in services:
                    if op in models[service]["operations"]:
                        out.setdefault((service, op), where)
    return out


def follow_calls(sources):
    """{(service, operation): where} of every listing a source of the table follows, at every level."""
    out = {}
    for s in sources:
        f = s.get("follows")
        while f:
            out.setdefault((f.get("service", s["service"]), f["operation"]),
                           "a follow of " + s["service"] + ":" + s["operation"])
            f = f.get("follows")
    return out


def unreadable_refusal(service, op, read_ops, called, listing_feeds, despite):
    """Why an "unreadable" verdict is refused, or None: the scan makes the read (the table, a follow, a
    rule's own calls: with no "despite" that can excuse it), it needs no input, or a listing of the same
    service supplies its input (listing_feeds: (service, op) -> text or None)."""
    if (service.name, op) in read_ops:
        return "the table reads " + op
    if (service.name, op) in called:
        return "the scan calls it (" + called[(service.name, op)] + ")"
    if despite:
        return None
    if not service.required(op):
        return "it needs no input: one call reads it (\"despite\" where AWS refuses it without an input the model " \
               "calls optional)"
    return listing_feeds(service, op)


# ---------------------------------------------------------------------------------------------------
def item_member_shape(service, operation, items, member):
    """The shape of a member ("PackageType", "Code.PackageType") of the items a listing answers at `items`
    ("Functions[]", "" the answer itself), or None where the models do not show it."""
    shapes = service.shapes
    op = service.model["operations"].get(operation, {})
    if "output" not in op:
        return None
    name = op["output"]["shape"]
    for part in [p for p in items.split(".") if p] + member.split("."):
        ref = shapes.get(name, {}).get("members", {}).get(part.rstrip("[]{}"))
        if ref is None:
            return None
        name, _ = reference_review.unwrap(shapes, ref["shape"])
    return shapes.get(name)


def narrowing_refusals(sources, service_info, excluded_values):
    """A read (a source, or a listing a source follows) whose fixed input gives an enum-typed member some
    of its values, over every row of the table that makes it: each value left out needs a reason
    (excluded_values[(service, operation, member)][value]), else the read must ask for every value. A
    follow's "when" on an enum-typed member of the listed items is such a narrowing too (its key
    (source service, source operation, "when <listing>.<member>")). [text] of what is missing."""
    given = OrderedDict()  # (service, operation, member) -> (enum, values asked for)

    def visit(svc_name, op, inputs):
        info = service_info.get(svc_name)
        if not info or not inputs:
            return
        service = info[0]
        members = service.input_members(op)
        for member, value in inputs.items():
            if member not in members:
                continue
            shape = service.shapes.get(members[member]["shape"], {})
            if shape.get("type") == "list":
                shape = service.shapes.get(shape["member"]["shape"], {})
            if "enum" not in shape:
                continue
            entry = given.setdefault((svc_name, op, member), (shape["enum"], set()))
            entry[1].update(value if isinstance(value, list) else [value])

    def visit_when(source, follow):
        # A follow's "when" reads some of a listing's items: a narrowing as a fixed input is, per value
        # of an enum-typed member of the items left out.
        svc_name = follow.get("service", source["service"])
        info = service_info.get(svc_name)
        if not info or not follow.get("when"):
            return
        service = info[0]
        for member, values in follow["when"].items():
            shape = item_member_shape(service, follow["operation"], follow.get("items", ""), member)
            if shape is None or "enum" not in shape:
                continue
            key = (source["service"], source["operation"], "when " + follow["operation"] + "." + member)
            entry = given.setdefault(key, (shape["enum"], set()))
            entry[1].update(values if isinstance(values, list) else [values])

    for s in sources:
        visit(s["service"], s["operation"], s.get("input"))
        f = s.get("follows")
        while f:
            visit(f.get("service", s["service"]), f["operation"], f.get("input"))
            visit_when(s, f)
            f = f.get("follows")
    out = []
    for (svc_name, op, member), (enum, asked) in given.items():
        reasons = excluded_values.get((svc_name, op, member), {})
        unexplained = [v for v in enum if v not in asked and not str(reasons.get(v, "")).strip()]
        if unexplained:
            out.append(f"{svc_name}:{op} {member} leaves out " + ", ".join(unexplained) +
                       ": say per value why it names nothing (EXCLUDED_VALUES), or read them all")
        stale = [v for v in reasons if v in asked or v not in enum]
        if stale:
            out.append(f"{svc_name}:{op} {member}: reasons for values it reads or the model does not have: " +
                       ", ".join(stale))
    return out


# ---------------------------------------------------------------------------------------------------
def merge_refusals(op_checks, refused, what):
    """Adds the refusals of a category's own check ({"service:Operation ...": why}) to the operations'
    outcomes, so that each refused operation is one line."""
    by_key = {(c.service, c.operation): c for c in op_checks}
    for key, why in refused.items():
        service, rest = key.split(":", 1)
        op = rest.split(" ", 1)[0]
        c = by_key.get((service, op))
        if c is None:
            continue
        text = what + " (" + rest.split(" ", 1)[1].strip("()") + "): " + why if " " in rest else what + ": " + why
        if c.status == "refused":
            c.why = c.why + "; " + text
        else:
            c.status, c.why, c.members = "refused", text, []


def range_of(service):
    """The verdict developer a service's refusals go to: "a" up to and including "ec2", "b" through
    "nova-act", "c" after."""
    if service <= "ec2":
        return "a"
    if service <= "nova-act":
        return "b"
    return "c"


def refused_text(checks):
    """One line per refused operation, grouped per service."""
    lines = []
    by_service = OrderedDict()
    for c in checks:
        if c.status == "refused":
            by_service.setdefault(c.service, []).append(c)
    for service, refused in by_service.items():
        lines.append(f"== {service}: {len(refused)} refused (data/reference_review/{service}.json)")
        for c in refused:
            members = "; ".join(c.members[:12]) + (f"; and {len(c.members) - 12} more" if len(c.members) > 12 else "")
            lines.append(f"  {c.operation}: {c.why}" + (f": {members}" if members else ""))
    return lines


def counts_text(checks):
    """Per service: verdicts proved by the machine, written by hand, read, pending review, refused."""
    per = OrderedDict()
    statuses = ("proved", "hand", "read", "pending", "refused")
    for c in checks:
        per.setdefault(c.service, dict.fromkeys(statuses, 0))[c.status] += 1
    lines = ["review: per service, set-aside verdicts proved by the machine / written by hand / reads / pending "
             "review / refused:"]

    def line(service, n):
        return (f"  {service:40s} {n['proved']:5d} proved {n['hand']:5d} by hand {n['read']:5d} read "
                f"{n['pending']:5d} pending {n['refused']:5d} refused")
    for service, n in per.items():
        lines.append(line(service, n))
    lines.append(line("all services", {k: sum(n[k] for n in per.values()) for k in statuses}))
    return lines


PENDING_FILE = "_pending.json"


def pending_text(op_checks):
    """The pending review (data/reference_review/_pending.json, written by the generator): every operation
    set aside whole whose answer holds free strings the default deny does not prove to name nothing, with
    those members. Each is read next, or its members judged (a class, or verdicts of their own); until
    then the line stands as the generator or a person wrote it, never as proved."""
    by_service = OrderedDict()
    for c in op_checks:
        if c.status == "pending":
            by_service.setdefault(c.service, OrderedDict())[c.operation] = OrderedDict(
                [("category", c.category), ("members", [m.rsplit(" (", 1)[0] for m in c.members])])
    head = ('{"generated_by": "scripts/gen-reference-sources", "what": "operations set aside whole whose answer '
            'holds free strings nothing proves to name nothing: read them, or judge their members", "count": '
            + str(sum(len(v) for v in by_service.values())) + ',\n"pending": {')
    lines = []
    for service, ops in by_service.items():
        inner = ",\n".join("  " + json.dumps(op) + ": " + json.dumps(v, ensure_ascii=False) for op, v in ops.items())
        lines.append(json.dumps(service) + ": {\n" + inner + "}")
    text = head + "\n" + ",\n".join(lines) + "}}\n"
    json.loads(text)
    return text


# ---------------------------------------------------------------------------------------------------
def check_without_models(overrides, output, pinned, override_field, types):
    """What --check can tell without the pinned models: the table says it was made from them, and every
    reviewed override is in it (each added field present, each removed one absent)."""
    problems = []
    with open(output, encoding="utf-8") as f:
        table = json.load(f)
    if table.get("models") != pinned:
        problems.append(f"the table records botocore {table.get('models')}, not the pinned {pinned}")
    by_name = {}
    for s in table["sources"]:
        by_name.setdefault((s["service"], s["operation"]), []).append(s)
    for entry in overrides.get("fields", []):
        rows = by_name.get((entry["service"], entry["operation"]), [])
        want = override_field(entry)
        if not rows or any(want not in s["fields"] for s in rows):
            problems.append("the reviewed field " + entry["service"] + ":" + entry["operation"] + " " + entry["path"] +
                            " is not in the table as the overrides say")
    for entry in overrides.get("remove", []):
        for s in by_name.get((entry["service"], entry["operation"]), []):
            for f in s["fields"]:
                if "path" in entry and f["path"] == entry["path"] and ("kind" not in entry or f["kind"] == entry["kind"]) \
                        and (set(entry.get("types", types)) & set(f["types"])):
                    problems.append("a removed field is in the table: " + entry["service"] + ":" + entry["operation"] +
                                    " " + entry["path"])
            if "path" not in entry and s["fields"]:
                problems.append("a removed source is in the table: " + entry["service"] + ":" + entry["operation"])
    return problems


def generated_reasons(draft_reasons, excluded_operations, excluded_service_patterns):
    """Every reason the generator's rules give for leaving a read out: a line made of AWS's first sentence
    and one of these is the generator's, not one written for the operation."""
    out = set()
    for reason in draft_reasons:
        for prefix in ("operation: ", "service: "):
            if reason.startswith(prefix):
                reason = reason[len(prefix):]
        out.add(reason)
    out.update(excluded_operations.values())
    out.update(reason for _, reason in excluded_service_patterns)
    return out


def write_refused(directory, op_checks):
    """The refused operations, one file per service (refused/<service>.txt: a line per operation with the
    members that made it refuse) and all of them in refused.json, for those who write the verdicts."""
    out = os.path.join(directory, "refused")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.endswith(".txt"):
            os.remove(os.path.join(out, name))
    by_service = OrderedDict()
    for c in op_checks:
        if c.status == "refused":
            by_service.setdefault(c.service, []).append(c)
    for service, refused in by_service.items():
        with open(os.path.join(out, service + ".txt"), "w", encoding="utf-8") as f:
            for c in refused:
                f.write(f"{c.operation}\t{c.category or '-'}\t{c.why}\n")
                for m in c.members:
                    f.write(f"    {m}\n")
    doc = OrderedDict()
    for service, refused in by_service.items():
        doc[service] = OrderedDict((c.operation, OrderedDict([("range", range_of(service)),
                                                              ("category", c.category), ("why", c.why),
                                                              ("members", c.members)])) for c in refused)
    with open(os.path.join(directory, "refused.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
        f.write("\n")
    per = Counter()
    for service, refused in by_service.items():
        per[range_of(service)] += len(refused)
    with open(os.path.join(directory, "refused-counts.txt"), "w", encoding="utf-8") as f:
        for r in ("a", "b", "c"):
            f.write(f"{r}\t{per[r]}\n")


def check_operations(op_verdicts, verdicts, sources, service_info, called, listing_feeds):
    """What the review of whole operations leaves undecided or contradicts: a read operation without a
    verdict, one read by the table without a "read" verdict or the reverse, and an "unreadable" verdict
    the models or the scan refute (unreadable_refusal; called: the reads the scan makes besides the
    table's)."""
    read_ops = {(s["service"], s["operation"]) for s in sources}
    missing = [(sv, op) for sv, op, v, _, _ in op_verdicts if v is None]
    contradictions = []
    for sv, op, v, where, _ in op_verdicts:
        if v is None:
            continue
        is_read = reference_review.is_read_operation(v)
        if is_read and (sv, op) not in read_ops:
            contradictions.append(f"{sv}:{op}: \"read\" in the review, but the table does not read it (no member "
                                  "read, or no follow)")
        elif not is_read and (sv, op) in read_ops:
            contradictions.append(f"{sv}:{op}: the table reads it, but the review sets it aside ({where})")
    refused = OrderedDict()
    for sv, op, v, where, _ in op_verdicts:
        if v and v.get("set_aside") == "unreadable" and sv in service_info:
            why = unreadable_refusal(service_info[sv][0], op, read_ops, called, listing_feeds, v.get("despite"))
            if why:
                refused.setdefault(f"{sv}:{op} (the operation's verdict, {where})", why)
    for c, v, where in verdicts:
        if v and v.get("set_aside") == "unreadable" and where in ("at", "member") and c.service in service_info:
            why = unreadable_refusal(service_info[c.service][0], c.operation, read_ops, called, listing_feeds,
                                            v.get("despite"))
            if why:
                refused.setdefault(f"{c.service}:{c.at} ({where} {c.key})", why)
    return missing, contradictions, refused




# An operation named in a line, with its service where it is another one ("sesv2 ListX", "ec2:DescribeX").
NAMED_OPERATION = re.compile(r"(?:\b([a-z][a-z0-9-]*)[: ])?\b([A-Z][A-Za-z0-9]+)\b")


def named_operations(models, service, operation, line):
    """The operations a line names (service, operation): of the same service, or of the service written
    before it ("ec2 DescribeNetworkInterfaces", "sesv2:ListCustomVerificationEmailTemplates")."""
    out = []
    for prefix, name in NAMED_OPERATION.findall(line):
        if prefix in models and name in models[prefix]["operations"]:
            found = (prefix, name)
        elif name in models[service]["operations"]:
            found = (service, name)
        else:
            continue
        if found != (service, operation) and found not in out:
            out.append(found)
    return out


def is_own_tags(c):
    return names.is_tags(c.path)


def elsewhere_refusal(models, review, read_ops, service, operation, line):
    """Why a "read_elsewhere" verdict on a whole read is refused, or None: its line names no operation
    the table reads, or a member of its answer that can name one of ours is in the answer of none of
    those (by its shape and name, or by its name), unless it is the item's own tags or has a set-aside
    verdict of its own."""
    named = named_operations(models, service, operation, line)
    if not named:
        return "its line names no operation (\"Operation\" of the same service, \"service Operation\" of another) " \
               "that answers the same"
    unread = [(s, o) for s, o in named if (s, o) not in read_ops]
    named = [(s, o) for s, o in named if (s, o) in read_ops]
    if not named:
        return "the table reads none of the operations its line names (" + \
               ", ".join(o if s == service else s + " " + o for s, o in unread) + ")"
    held = set()
    for s, o in named:
        for leaf in reference_review.leaves(s, models[s], o):
            held.add(leaf.key)
            held.add(names.upper_first(leaf.member))
    missing = []
    for c in reference_review.leaves(service, models[service], operation):
        if not c.types or c.key in held or names.upper_first(c.member) in held or is_own_tags(c):
            continue
        own = review.member_verdict(c)
        if own and "set_aside" in own:
            continue
        missing.append(c.path)
    if not missing:
        return None
    return ("not in the answer of " + ", ".join(o if s == service else s + " " + o for s, o in named) + ": " +
            ", ".join(missing[:6]) + (f" and {len(missing) - 6} more" if len(missing) > 6 else ""))


def check_elsewhere(models, review, op_verdicts, sources):
    """Every "read_elsewhere" verdict on a whole read (or on a whole service) that the models do not bear
    out (see elsewhere_refusal), unless it says in "despite" what the models cannot show."""
    read_ops = {(s["service"], s["operation"]) for s in sources}
    refused = OrderedDict()
    for sv, op, v, where, _ in op_verdicts:
        if v and v.get("set_aside") == "read_elsewhere" and not v.get("despite") and sv in models \
                and "output" in models[sv]["operations"][op]:
            why = elsewhere_refusal(models, review, read_ops, sv, op, v.get("line", ""))
            if why:
                refused[f"{sv}:{op} (the {where}'s verdict)"] = why
    return refused


def check_review(verdicts, sources):
    """What the review leaves undecided or contradicts: members without a verdict, and reads the review
    asks for that the table does not make (their operation is left out: it needs a follow or a
    verdict of its own)."""
    read_ops = {(s["service"], s["operation"]) for s in sources}
    unreviewed = [c for c, v, _ in verdicts if v is None]
    unmade = sorted({c.service + ":" + c.operation for c, v, _ in verdicts
                     if v and "read" in v and (c.service, c.operation) not in read_ops})
    return unreviewed, unmade


def review_outcome(problems, allow_unreviewed):
    unreviewed, unmade, missing_ops, contradictions, refused, elsewhere, op_checks, narrowing = problems
    failed = False
    for line in counts_text(op_checks):
        print(line)
    refused_ops = refused_text(op_checks)
    if refused_ops:
        n = sum(1 for c in op_checks if c.status == "refused")
        print(f"gen-reference-sources: {n} read operations refused, one line each, per service (FORMAT: the "
              "generator's documentation, \"The review\"):\n" + "\n".join(refused_ops), file=sys.stderr)
        failed = True
    if narrowing:
        print(f"gen-reference-sources: {len(narrowing)} reads narrowed to some values of what they list without "
              "saying why the others name nothing:\n  " + "\n  ".join(narrowing), file=sys.stderr)
        failed = True
    if contradictions:
        print(f"gen-reference-sources: {len(contradictions)} operations whose verdict contradicts the table:\n  " +
              "\n  ".join(contradictions), file=sys.stderr)
        failed = True
    if refused:
        print(f"gen-reference-sources: {len(refused)} \"unreadable\" verdicts the models refute (give the read a "
              "follow and the members real verdicts):\n  " + "\n  ".join(f"{k}: {v}" for k, v in refused.items()),
              file=sys.stderr)
        failed = True
    if elsewhere:
        print(f"gen-reference-sources: {len(elsewhere)} \"read_elsewhere\" verdicts the models do not bear out (name "
              "in the line the read that answers the same, read the operation, or give it another category; "
              "\"despite\" says what the models cannot show):\n  " +
              "\n  ".join(f"{k}: {v}" for k, v in elsewhere.items()), file=sys.stderr)
        failed = True
    if unmade:
        print(f"gen-reference-sources: {len(unmade)} reads the review reads members of but the table does not make "
              "(give the operation a follow, or set it aside):\n  " + "\n  ".join(unmade), file=sys.stderr)
        failed = True
    if unreviewed:
        per = Counter(c.service for c in unreviewed)
        print(f"gen-reference-sources: {len(unreviewed)} members ({len({c.key for c in unreviewed})} once a shape shared "
              f"by several reads is counted once) in {len(per)} services have no verdict "
              "(scripts/gen-reference-sources --unreviewed SERVICE lists them):", file=sys.stderr)
        for service, count in sorted(per.items(), key=lambda kv: (-kv[1], kv[0]))[:40]:
            print(f"  {count:5d}  {service}", file=sys.stderr)
        if len(per) > 40:
            print(f"  ... and {len(per) - 40} more services", file=sys.stderr)
        failed = failed or not allow_unreviewed
        if allow_unreviewed:
            print("gen-reference-sources: not failing on them (--allow-unreviewed)", file=sys.stderr)
    return 1 if failed else 0


# ---------------------------------------------------------------------------------------------------
# The hand lines checked where the models and the table can: what they find is pending review (each
# listed with its operation in the pending review), beside the refusals above that stop the generator.
# A "setting" or "about" verdict stands for no member that holds what points at a resource: an address
# or range, a host, a path, an id, an ARN, a document or a query's text (names.why_specific says which).
POINTING_CATEGORIES = {"setting", "about"}
# A resource policy is not "who may use it" only: a grant to another account is a possible use.
WHO_MAY_USE = re.compile(r"\bwho (may|can) (use|act on|access|call|invoke|read)\b", re.I)


def pointing_form(c, model):
    """What a member holds that points at a resource, or None."""
    why = names.why_specific(c, model["shapes"], model)
    if why and not why.startswith(("a map's free values", "a key/value pair's value", "a list of free values")):
        return why
    words = [w.lower() for w in names.words_of(c.member).split()]
    if words and words[-1] in ("id", "ids", "identifier", "identifiers") and not names.is_tags(c.path):
        return "its name: an id"
    return None


def pending_members(models, review):
    """{(service, operation): [text]} of the members whose own verdict ("at", "members", a pattern) is a
    "setting" or "about" although the member points at a resource, or gives "who may use it" as its
    reason."""
    out = OrderedDict()
    for service, model in sorted(models.items()):
        for op in sorted(model["operations"]):
            if not op.startswith(reference_review.READ_PREFIXES) or "output" not in model["operations"][op]:
                continue
            for c in reference_review.leaves(service, model, op):
                v = review.member_verdict(c)
                if not v or "set_aside" not in v:
                    continue
                if WHO_MAY_USE.search(v.get("line", "")):
                    out.setdefault((service, op), []).append(
                        c.path + " (\"who may use it\": a grant to another account is a possible use)")
                elif v["set_aside"] in POINTING_CATEGORIES:
                    form = pointing_form(c, model)
                    if form:
                        out.setdefault((service, op), []).append(
                            c.path + " (a \"" + v["set_aside"] + "\" verdict on a member holding " + form + ")")
    return out


def operation_line_pending(op_verdicts):
    """{(service, operation): [text]} of the operations whose own set-aside line calls a resource policy
    "who may use it"."""
    out = OrderedDict()
    for sv, op, v, _, _ in op_verdicts:
        if v and "set_aside" in v and WHO_MAY_USE.search(v.get("line", "")):
            out.setdefault((sv, op), []).append("its line: \"who may use it\" (a grant to another account is a "
                                                "possible use)")
    return out


def table_reads(sources):
    """{(service, operation): {member names the table reads of it}} (a field's last member, or the map
    key it reads)."""
    out = {}
    for s in sources:
        held = out.setdefault((s["service"], s["operation"]), set())
        for f in s["fields"]:
            last = f["path"].split(".")[-1].rstrip("[]{}") if f["path"] else ""
            held.add(names.upper_first(last))
    return out


def elsewhere_pending(models, review, op_verdicts, verdicts, sources):
    """{(service, operation): [text]} of the "read_elsewhere" verdicts (whole reads, and members'
    own) that name no read the table makes, or whose named reads do not read the member (its name among
    the members the table reads of them): the source must exist, be read, and read that member. A
    "despite" excuses the member's name differing, never an unread source."""
    reads = table_reads(sources)
    out = OrderedDict()

    def check(service, operation, line, despite, members):
        named = named_operations(models, service, operation, line)
        read = [(s, o) for s, o in named if (s, o) in reads]
        if not read:
            what = ", ".join(o if s == service else s + " " + o for s, o in named) or "none"
            return ["its line names no read the table makes (named: " + what + ")"]
        if despite:
            return []
        held = set().union(*(reads[k] for k in read))
        return [c.path + " (not read by " + ", ".join(o if s == service else s + " " + o for s, o in read) + ")"
                for c in members if names.upper_first(c.member) not in held]

    for sv, op, v, _, _ in op_verdicts:
        if not v or v.get("set_aside") != "read_elsewhere" or sv not in models \
                or "output" not in models[sv]["operations"][op]:
            continue
        members = [c for c in reference_review.leaves(sv, models[sv], op)
                   if c.types and not is_own_tags(c) and not (review.member_verdict(c) or {}).get("set_aside")]
        found = check(sv, op, v.get("line", ""), v.get("despite"), members)
        if found:
            out.setdefault((sv, op), []).extend(found)
    for c, v, where in verdicts:
        if v and v.get("set_aside") == "read_elsewhere" and where in ("at", "member") and c.service in models:
            found = check(c.service, c.operation, v.get("line", ""), v.get("despite"), [c])
            if found:
                out.setdefault((c.service, c.operation), []).extend(
                    f if f.startswith(c.path) else c.path + ": " + f for f in found)
    return out


def merge_pending(op_checks, found, what):
    """Adds what a check of the hand lines found to the operations' outcomes: an operation otherwise
    proved, written by hand or read is pending review with these members; a refused one stays refused."""
    by_key = {(c.service, c.operation): c for c in op_checks}
    for key, texts in found.items():
        c = by_key.get(key)
        if c is None or c.status == "refused":
            continue
        if c.status != "pending":
            c.status, c.why, c.members = "pending", what, []
            if c.category is None:
                c.category = "read"
        else:
            c.why += "; " + what
        c.members.extend(texts)
