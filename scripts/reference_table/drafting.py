"""The reference table's drafting: the lines the generator writes into the review files for a reviewer
(data/reference_review/), from the rules of scripts/gen-reference-sources. What the generator refuses of
those lines is in checks.py: a drafted set-aside line stands only where the machine proves it."""
import copy
import json
import os
import re
from collections import Counter, OrderedDict

import reference_review
from reference_table import checks, names

# Why the generator's rules leave a read or a member out, gathered while generating: the draft of the
# review's "set aside" verdicts (see draft_review). Filled by scripts/gen-reference-sources.
DRAFT_SERVICES = {}
DRAFT_OPERATIONS = {}
DRAFT_FIELDS = {}

# The categories of the rules' reasons, in this order (the first that matches).
DRAFT_CATEGORIES = [
    ("read_elsewhere", r"answers the same|reads the same|read .*instead|answers a function|RDS API answers|"
                       r"ListAssociations reads|DescribeSecurityGroups reads|DescribeNetworkInterfaces reads|"
                       r"ListFunctions|DescribeLaunchTemplateVersions reads|network interfaces name"),
    ("history", r"history|past|runs|events|log events|last crawl|job run"),
    ("about", r"inventory|report|finding|analysis|about|recommend|tag|monitoring|billing|patch state|"
              r"recovery points|query|grant|origin, not a use|public images|preview"),
    ("identity", r"itself|its own|own |the item|themselves|the instance's|the volume's|the snapshot's|"
                 r"the group's|the table's|the cluster's|the host"),
    ("setting", r"setting|switch"),
]


def draft_category(reason):
    for category, pattern in DRAFT_CATEGORIES:
        if re.search(pattern, reason, re.I):
            return category
    return "unreadable"


def draft_review(sources, overrides, models, review, review_dir, root):
    """Writes the first draft of the review: every member the table reads (from the rules and the
    overrides) as "read", and every member the rules leave out as "set aside" with the rule's reason.
    A member that already has a verdict keeps it; the members no rule decided stay unreviewed."""
    rows_at = OrderedDict()
    for s in sources:
        for f in s["fields"]:
            row = OrderedDict((k, v) for k, v in f.items() if k != "path")
            rows = rows_at.setdefault((s["service"], s["operation"], f["path"]), [])
            if row not in rows:
                rows.append(row)
    removed_ops = {(e["service"], e["operation"]): e for e in overrides.get("remove", []) if "path" not in e}
    removed_at = {(e["service"], e["operation"], e["path"]): e for e in overrides.get("remove", []) if "path" in e}
    used_rows = set()
    drafted = 0
    table_ops = {(s["service"], s["operation"]) for s in sources}

    def set_aside(reason, prefix=""):
        reason = reason[len(prefix):] if prefix and reason.startswith(prefix) else reason
        return OrderedDict([("set_aside", draft_category(reason)), ("line", reason)])

    for service, model in sorted(models.items()):
        doc = review.files.get(service) or OrderedDict([("service", service), ("service_verdict", None),
                                                        ("operations", OrderedDict()), ("members", OrderedDict()),
                                                        ("at", OrderedDict())])
        per_member = OrderedDict()
        for op in sorted(model["operations"]):
            if not op.startswith(reference_review.READ_PREFIXES):
                continue
            op_verdict = None
            if (service, op) in removed_ops:
                op_verdict = set_aside(removed_ops[(service, op)]["reason"])
            elif (service, op) in DRAFT_OPERATIONS:
                op_verdict = set_aside(DRAFT_OPERATIONS[(service, op)], "operation: ")
            elif service in DRAFT_SERVICES:
                op_verdict = set_aside(DRAFT_SERVICES[service], "service: ")
            read_here = (service, op) in table_ops
            if any("read" in (review.verdict(c)[0] or {}) for c in reference_review.leaves(service, model, op)):
                # The review reads this answer already: the rules' reason to leave the read out is not its verdict.
                op_verdict = None
            for c in reference_review.leaves(service, model, op):
                rows = rows_at.get((service, op, c.path))
                if c.path.endswith("{}"):
                    # A map's entry read by its key ("options.awslogs-group").
                    base = c.path[:-2] + "."
                    keyed = [(p, r) for (sv, o, p), r in rows_at.items() if sv == service and o == op
                             and p.startswith(base) and "." not in p[len(base):]]
                    if keyed:
                        rows = list(rows or [])
                        for p, rs in keyed:
                            used_rows.add((service, op, p))
                            for r in rs:
                                r = copy.deepcopy(r)
                                r["key"] = p[len(base):]
                                rows.append(r)
                verdict = None
                if rows is not None:
                    used_rows.add((service, op, c.path))
                    verdict = OrderedDict([("read", rows)])
                elif (service, op, c.path) in DRAFT_FIELDS:
                    category, line = DRAFT_FIELDS[(service, op, c.path)]
                    verdict = OrderedDict([("set_aside", category), ("line", line)])
                elif (service, op, c.path) in removed_at:
                    verdict = set_aside(removed_at[(service, op, c.path)]["reason"])
                elif op_verdict is not None and not read_here:
                    if c.types:
                        # Each operation its own verdict: a service's verdict would stand for none of them.
                        doc["operations"].setdefault(op, op_verdict)
                    continue
                elif op_verdict is not None and c.types:
                    verdict = op_verdict
                per_member.setdefault(c.key, []).append((c.at, verdict, bool(c.types)))
        for key, seen in per_member.items():
            if key in doc["members"]:
                continue
            given = [v for _, v, _ in seen if v is not None]
            if not given:
                continue
            texts = {json.dumps(v) for _, v, _ in seen}
            if len(texts) == 1:
                doc["members"][key] = given[0]
                drafted += 1
                continue
            for at, v, _ in seen:
                if v is not None:
                    doc["at"].setdefault(at, v)
                    drafted += 1
        if doc["members"] or doc["at"] or doc["operations"] or doc.get("service_verdict"):
            reference_review.write_file(review_dir, service, doc)
    missed = sorted(k for k in rows_at if k not in used_rows)
    print(f"gen-reference-sources: drafted {drafted} member verdicts into {os.path.relpath(review_dir, root)}")
    for service, op, path in missed:
        print("  a field of the table no member of the answer holds: " + service + ":" + op + " " + path)


def mark_hand_lines(review_dir, data_dir, load):
    """Marks "by": "hand" on each set-aside operation verdict whose line is in none of the generator's
    forms (not "<AWS's first sentence>: ...", no template of checks.TEMPLATE_PARTS): written for it by a
    reviewer. Run once per worktree; the same input gives the same lines, so branches merge."""
    review = reference_review.Review(review_dir)
    marked = 0
    for service, doc in review.files.items():
        model = load(data_dir, service, "service-2") if os.path.isdir(os.path.join(data_dir, service)) else None
        changed = False
        for op, v in doc.get("operations", {}).items():
            if reference_review.is_read_operation(v) or "by" in v:
                continue
            summary = operation_summary(model, op) if model and op in model["operations"] else ""
            line = v.get("line", "")
            if (summary and line.startswith(summary + ": ")) or any(p.search(line) for p in checks.TEMPLATE_PARTS):
                continue
            v["by"] = checks.HAND
            changed = True
            marked += 1
        if changed:
            reference_review.write_file(review_dir, service, doc)
    print(f"gen-reference-sources: marked {marked} operation verdicts as written by hand")
    return 0


def operation_summary(model, op):
    """The first sentence of an operation's documentation: what it answers, for a drafted line."""
    text = reference_review.clean(model["operations"][op].get("documentation", ""))
    text = re.split(r"(?<=[a-z0-9)])\.\s", text + " ")[0].strip().rstrip(".")
    if len(text) > 140:
        text = text[:137].rsplit(" ", 1)[0] + "..."
    return text or "no documentation"


def draft_operations(op_verdicts, verdicts, sources, models, review, review_dir):
    """Writes a verdict for every read operation without one that the table reads ("read") or whose answer
    holds no member that can hold a name (set aside with the rules' reason, or what its members' verdicts
    say), each line naming what the operation answers."""
    read_ops = {}
    for s in sources:
        read_ops.setdefault((s["service"], s["operation"]), []).extend(f["path"] for f in s["fields"])
    member_cats = {}
    for c, v, _ in verdicts:
        if v and "set_aside" in v:
            member_cats.setdefault((c.service, c.operation), Counter())[v["set_aside"]] += 1
    drafted = Counter()
    for sv, op, v, _, types in op_verdicts:
        if v is not None:
            continue
        model = models[sv]
        if (sv, op) not in read_ops and names.name_holders(sv, model, op):
            # A generated line stands only where no member of the answer can hold a name: the others are
            # written by hand (checks.check_operation).
            continue
        summary = operation_summary(model, op)
        if (sv, op) in read_ops:
            paths = sorted(set(read_ops[(sv, op)]))
            verdict = OrderedDict([("read", "members"), ("line", f"{summary}: the table reads " + ", ".join(paths[:4]) +
                                   (f" and {len(paths) - 4} more" if len(paths) > 4 else ""))])
        elif (sv, op) in DRAFT_OPERATIONS:
            reason = DRAFT_OPERATIONS[(sv, op)]
            reason = reason[len("operation: "):] if reason.startswith("operation: ") else reason
            verdict = OrderedDict([("set_aside", draft_category(reason)), ("line", f"{summary}: {reason}")])
        elif sv in DRAFT_SERVICES:
            reason = DRAFT_SERVICES[sv]
            reason = reason[len("service: "):] if reason.startswith("service: ") else reason
            verdict = OrderedDict([("set_aside", draft_category(reason)), ("line", f"{summary}: {reason}")])
        elif member_cats.get((sv, op)):
            category = member_cats[(sv, op)].most_common(1)[0][0]
            verdict = OrderedDict([("set_aside", category),
                                   ("line", f"{summary}: no member of its answer names a resource of ours "
                                            f"({reference_review.CATEGORIES[category]})")])
        else:
            verdict = OrderedDict([("set_aside", "setting"),
                                   ("line", f"{summary}: its answer holds no member that can name a resource of ours")])
        doc = review.files.setdefault(sv, OrderedDict([("service", sv), ("service_verdict", None),
                                                       ("operations", OrderedDict()), ("members", OrderedDict()),
                                                       ("at", OrderedDict())]))
        doc.setdefault("operations", OrderedDict())[op] = verdict
        drafted[sv] += 1
    for sv in drafted:
        reference_review.write_file(review_dir, sv, review.files[sv])
    print(f"gen-reference-sources: drafted {sum(drafted.values())} operation verdicts in {len(drafted)} services")
