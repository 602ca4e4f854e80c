"""What the reference table's generator refuses (scripts/reference_table/checks.py), on small models:
operations set aside whole whose answer can hold a name (by default deny: any free string no judged class
explains), "unreadable" verdicts the scan refutes, and reads narrowed to some values of what they list. Run by scripts/test (python3 -m unittest discover)."""
import json
import os
import sys
import tempfile
import unittest
from collections import OrderedDict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import reference_review  # noqa: E402
from reference_table import checks  # noqa: E402

S = {"type": "string"}


def model(output_members, shapes=None, operation="DescribeWidget", required=()):
    """A service with one read whose answer has these members (name -> shape name), over these shapes."""
    all_shapes = {"String": S, "Status": {"type": "string", "enum": ["ON", "OFF"]}, "Count": {"type": "integer"},
                  "Output": {"type": "structure", "members": {k: {"shape": v} for k, v in output_members.items()}},
                  "Input": {"type": "structure", "required": list(required),
                            "members": {r: {"shape": "String"} for r in required}}}
    all_shapes.update(shapes or {})
    return {"operations": {operation: {"input": {"shape": "Input"}, "output": {"shape": "Output"}}},
            "shapes": all_shapes}


def struct(**members):
    return {"type": "structure", "members": {k: {"shape": v} for k, v in members.items()}}


def list_of(shape):
    return {"type": "list", "member": {"shape": shape}}


def review_of(service_doc, patterns=()):
    directory = tempfile.mkdtemp()
    doc = OrderedDict([("service", "widgets"), ("service_verdict", None), ("operations", {}), ("members", {}),
                       ("at", {})])
    doc.update(service_doc)
    with open(os.path.join(directory, "widgets.json"), "w") as f:
        json.dump(doc, f)
    with open(os.path.join(directory, "_patterns.json"), "w") as f:
        json.dump({"patterns": list(patterns)}, f)
    reference_review._LEAVES.clear()
    review = reference_review.Review(directory)
    assert not review.problems, review.problems
    return review


GENERATED = {"set_aside": "setting", "line": "Describes a widget: its answer holds no member that can name a "
                                             "resource of ours"}
HAND = {"set_aside": "setting", "line": "a widget's own display settings", "by": "hand"}


def check(m, verdict, op="DescribeWidget", **review_doc):
    review = review_of(dict({"operations": {op: verdict}} if verdict else {}, **review_doc))
    return checks.check_operation("widgets", m, op, review, "Describes a widget", set())


class SetAsideWhole(unittest.TestCase):
    # Answers a generated line may not set aside whole: each holds a member that can hold a name.
    SHAPES_THAT_NAME = [
        ("a key/value list", {"Settings": "Pairs"},
         {"Pairs": list_of("Pair"), "Pair": struct(Key="String", Value="String")}, "Settings[].Value"),
        ("a name/value list", {"Options": "Opts"},
         {"Opts": list_of("Opt"), "Opt": struct(Name="String", Value="String")}, "Options[].Value"),
        ("a nested URI", {"Config": "Config"},
         {"Config": struct(Delivery="Delivery"), "Delivery": struct(Target="Target"), "Target": struct(Uri="String")},
         "Config.Delivery.Target.Uri"),
        ("an address list", {"Peers": "Peers"}, {"Peers": struct(IpAddresses="Strings"), "Strings": list_of("String")},
         "Peers.IpAddresses[]"),
        ("a parameters map", {"Parameters": "Params"},
         {"Params": {"type": "map", "key": {"shape": "String"}, "value": {"shape": "String"}}}, "Parameters{}"),
        ("a filter's values", {"Filter": "Filter"}, {"Filter": struct(Field="Status", Values="Strings"),
                                                     "Strings": list_of("String")}, "Filter.Values[]"),
        ("a bucket in a map of structures", {"Exports": "Exports"},
         {"Exports": {"type": "map", "key": {"shape": "String"}, "value": {"shape": "Export"}},
          "Export": struct(BucketName="String")}, "Exports{}.BucketName"),
        ("an ARN documented as such", {"Owner": "Owner"},
         {"Owner": {"type": "structure", "members": {"Ref": {"shape": "String",
                                                             "documentation": "The ARN of the resource it writes to."}}}},
         "Owner.Ref"),
    ]

    def test_an_answer_that_can_hold_a_name_refuses_a_generated_line(self):
        for what, members, shapes, path in self.SHAPES_THAT_NAME:
            with self.subTest(what):
                result = check(model(members, shapes), GENERATED)
                self.assertEqual(result.status, "refused")
                self.assertTrue(any(m.startswith(path + " ") for m in result.members), result.members)

    def test_an_answer_that_holds_no_name_proves_a_generated_line(self):
        shapes = {"Tags": list_of("Tag"), "Tag": struct(Key="String", Value="String"),
                  "Widget": struct(WidgetArn="String", WidgetName="String", State="Status", Size="Count")}
        result = check(model({"Widget": "Widget", "Tags": "Tags"}, shapes), GENERATED)
        self.assertEqual(result.status, "proved", result.members)

    # Default deny: what the earlier proof let pass, and what a judged class still explains. Each answer
    # (members, shapes), the path the proof lists, and the status of a generated line over it.
    DEFAULT_DENY = [
        ("a Key beside a Values list of {Value} (DHCP options)", {"Options": "Opts"},
         {"Opts": list_of("Opt"), "Opt": struct(Key="Status", Values="AttrValues"),
          "AttrValues": list_of("AttrValue"), "AttrValue": struct(Value="String")},
         "Options[].Values[].Value", "pending"),
        ("a Name beside a structure holding a Value", {"Attributes": "Attrs"},
         {"Attrs": list_of("Attr"), "Attr": struct(Name="Status", Value="Typed"), "Typed": struct(StringValue="String")},
         "Attributes[].Value.StringValue", "pending"),
        ("a free text member", {"Config": "Config"}, {"Config": struct(Owner="String")}, "Config.Owner", "pending"),
        ("a document kept as text", {"PolicyText": "String"}, {}, "PolicyText", "pending"),
        ("a query kept as text", {"Saved": "Saved"}, {"Saved": struct(QueryString="String")}, "Saved.QueryString",
         "pending"),
        ("a document word the earlier proof knew", {"Config": "Config"}, {"Config": struct(Definition="String")},
         "Config.Definition", "refused"),
        ("prose: a description and a status reason", {"Config": "Config"},
         {"Config": struct(Description="String", StatusReason="String")}, None, "proved"),
        ("a token, a version and a date", {"Config": "Config"},
         {"Config": struct(ETag="String", SchemaVersion="String", CreatedDate="String")}, None, "proved"),
        ("a message documented as an ARN is no prose", {"Config": "Config"},
         {"Config": {"type": "structure", "members": {"Message": {
             "shape": "String", "documentation": "The ARN of the queue the message goes to."}}}},
         "Config.Message", "refused"),
        ("a message naming one of our types is no prose", {"Config": "Config"},
         {"Config": struct(BucketMessage="String")}, "Config.BucketMessage", "pending"),
    ]

    def test_default_deny(self):
        for what, members, shapes, path, status in self.DEFAULT_DENY:
            with self.subTest(what):
                result = check(model(members, shapes), GENERATED)
                self.assertEqual(result.status, status, (result.why, result.members))
                if path:
                    self.assertTrue(any(m.startswith(path + " ") for m in result.members), result.members)

    def test_the_pending_review_lists_each_operation_with_its_members(self):
        pending = check(model({"Config": "Config"}, {"Config": struct(Owner="String")}), GENERATED)
        proved = check(model({"State": "Status"}), GENERATED, op="DescribeWidget")
        doc = json.loads(checks.pending_text([pending, proved]))
        self.assertEqual(doc["count"], 1)
        self.assertEqual(doc["pending"], {"widgets": {"DescribeWidget": {"category": "setting",
                                                                          "members": ["Config.Owner"]}}})

    def test_the_review_files_say_which_lines_the_machine_proves(self):
        proved_model, pending_model = model({"State": "Status"}), model({"Config": "Config"}, {"Config": struct(Owner="String")})
        cases = [
            ("a proved line without the mark", proved_model, GENERATED, [("widgets", "DescribeWidget", "machine")]),
            ("a proved line with it", proved_model, dict(GENERATED, by="machine"), []),
            ("a pending line marked as proved", pending_model, dict(GENERATED, by="machine"),
             [("widgets", "DescribeWidget", None)]),
            ("a pending line without a mark", pending_model, GENERATED, []),
            ("a line by hand keeps its mark", pending_model, HAND, []),
        ]
        for what, m, verdict, expected in cases:
            with self.subTest(what):
                review = review_of({"operations": {"DescribeWidget": verdict}})
                result = checks.check_operation("widgets", m, "DescribeWidget", review, "Describes a widget", set())
                self.assertEqual(checks.proof_marks([result], review), expected)

    def test_a_service_verdict_stands_for_no_operation(self):
        m = model({"State": "Status"})
        review = review_of({"service_verdict": {"set_aside": "about", "line": "reports on resources"}})
        result = checks.check_operation("widgets", m, "DescribeWidget", review, "", set())
        self.assertEqual(result.status, "refused")
        self.assertIn("no verdict of its own", result.why)


class HandVerdicts(unittest.TestCase):
    M = model({"Settings": "Pairs", "Endpoint": "String"},
              {"Pairs": list_of("Pair"), "Pair": struct(Key="Status", Value="String")})

    def test_each_member_that_can_hold_a_name_needs_a_verdict_of_its_own(self):
        cases = [
            ("no member verdicts", HAND, {}, "refused"),
            ("each member its own verdict at the operation", HAND,
             {"at": {"DescribeWidget Settings[].Value": {"set_aside": "setting", "line": "display flags"},
                     "DescribeWidget Endpoint": {"set_aside": "identity", "line": "the widget's own host"}}}, "hand"),
            ("one member's verdict by its shape, the other named in the line",
             dict(HAND, line="Endpoint is the widget's own service host"),
             {"members": {"Pair.Value": {"set_aside": "setting", "line": "display flags"}}}, "hand"),
            ("a reason for every member at once: history", dict(HAND, set_aside="history", all_members=True), {},
             "hand"),
            ("a setting does not hold for every member at once", dict(HAND, all_members=True), {}, "refused"),
            ("unreadable is checked for the whole read", dict(HAND, set_aside="unreadable"), {}, "hand"),
            ("a template line marked by hand", dict(GENERATED, by="hand"), {}, "refused"),
            ("a category's placeholder marked by hand",
             dict(HAND, line="x: no member of its answer names a resource of ours (history: a past run)"), {},
             "refused"),
        ]
        for what, verdict, doc, status in cases:
            with self.subTest(what):
                result = check(self.M, verdict, **doc)
                self.assertEqual(result.status, status, (result.why, result.members))

    def test_the_refusal_lists_only_members_without_a_verdict(self):
        result = check(self.M, GENERATED, members={"Pair.Value": {"set_aside": "setting", "line": "display flags"}})
        self.assertEqual([m.split(" ")[0] for m in result.members], ["Endpoint"])
        self.assertIn("1 more already have verdicts", result.why)


class HandLines(unittest.TestCase):
    # Two reads answering the same structure: GetWidget's verdict says ListWidgets reads it.
    SHAPES = {"String": S, "Widget": struct(BucketName="String", Owner="String"),
              "Widgets": list_of("Widget"), "GetOut": struct(Widget="Widget"), "ListOut": struct(Widgets="Widgets"),
              "In": struct()}
    M = {"operations": {"GetWidget": {"input": {"shape": "In"}, "output": {"shape": "GetOut"}},
                        "ListWidgets": {"input": {"shape": "In"}, "output": {"shape": "ListOut"}}},
         "shapes": SHAPES}

    def elsewhere(self, line, sources, despite=None):
        verdict = {"set_aside": "read_elsewhere", "line": line, "by": "hand"}
        if despite:
            verdict["despite"] = despite
        review = review_of({"operations": {"GetWidget": verdict}})
        op_verdicts = [("widgets", "GetWidget", verdict, "operation", set())]
        return checks.elsewhere_pending({"widgets": self.M}, review, op_verdicts, [], sources)

    def test_read_elsewhere_needs_a_read_source_that_reads_the_member(self):
        reads_bucket = [{"service": "widgets", "operation": "ListWidgets",
                         "fields": [{"path": "Widgets[].BucketName"}]}]
        reads_other = [{"service": "widgets", "operation": "ListWidgets", "fields": [{"path": "Widgets[].Owner"}]}]
        cases = [
            ("the source is read and reads the member", "ListWidgets answers every widget whole", reads_bucket,
             None, None),
            ("the source is absent from the table", "ListWidgets answers every widget whole", [], None,
             "names no read the table makes"),
            ("the line names no operation", "another read answers it", reads_bucket, None,
             "names no read the table makes"),
            ("the source is read but not that member", "ListWidgets answers every widget whole", reads_other, None,
             "Widget.BucketName (not read by ListWidgets)"),
            ("despite excuses the member, never an absent source", "ListWidgets answers it", [], "AWS says so",
             "names no read the table makes"),
            ("despite excuses a member of another name", "ListWidgets answers it", reads_other, "AWS says so", None),
        ]
        for what, line, sources, despite, expected in cases:
            with self.subTest(what):
                found = self.elsewhere(line, sources, despite)
                if expected is None:
                    self.assertEqual(found, {})
                else:
                    self.assertTrue(any(expected in t for t in found.get(("widgets", "GetWidget"), [])), found)

    def test_a_setting_on_what_points_at_a_resource_and_who_may_use_it_do_not_stand(self):
        m = model({"Config": "Config"}, {"Config": struct(ServerAddress="String", DisplayMode="String",
                                                          PeerId="String", AccessPolicy="String")})
        cases = [
            ("an address held a setting", {"Config.ServerAddress": {"set_aside": "setting", "line": "a server"}},
             "Config.ServerAddress"),
            ("an id held to be about", {"Config.PeerId": {"set_aside": "about", "line": "the peer"}}, "Config.PeerId"),
            ("a policy held to be who may use it",
             {"Config.AccessPolicy": {"set_aside": "other_kind", "line": "who may use it"}}, "Config.AccessPolicy"),
            ("a mode held a setting stands", {"Config.DisplayMode": {"set_aside": "setting", "line": "a switch"}}, None),
        ]
        for what, members, path in cases:
            with self.subTest(what):
                review = review_of({"members": members})
                found = checks.pending_members({"widgets": m}, review)
                texts = found.get(("widgets", "DescribeWidget"), [])
                if path is None:
                    self.assertEqual(texts, [])
                else:
                    self.assertTrue(texts and texts[0].startswith(path + " "), texts)


class FakeService:
    def __init__(self, name, required):
        self.name, self._required = name, required

    def required(self, op):
        return self._required.get(op, [])


class Unreadable(unittest.TestCase):
    def test_unreadable_is_refused_for_a_read_the_scan_makes_or_one_without_input(self):
        service = FakeService("widgets", {"DescribeWidget": ["WidgetId"], "ListParts": ["WidgetId"]})
        feeds = {"ListParts": "ListWidgets supplies its input (WidgetId <- Widgets[].Id)"}

        def listing_feeds(_, op):
            return feeds.get(op)

        called = {("widgets", "DescribeWidget"): "a follow of widgets:GetWidgetPolicy"}
        cases = [
            ("read by the table", "DescribeWidget", {("widgets", "DescribeWidget")}, {}, None, "the table reads"),
            ("followed by another source", "DescribeWidget", set(), called, None, "the scan calls it"),
            ("followed, whatever its despite says", "DescribeWidget", set(), called, "AWS refuses it", "the scan calls"),
            ("no input", "ListWidgets", set(), {}, None, "it needs no input"),
            ("no input, despite saying AWS refuses it", "ListWidgets", set(), {}, "AWS refuses it without a widget",
             None),
            ("a listing supplies its input", "ListParts", set(), {}, None, "ListWidgets supplies"),
            ("nothing supplies its input", "GetPart", set(), {}, None, None),
        ]
        service._required["GetPart"] = ["PartId"]
        for what, op, read_ops, calls, despite, refused in cases:
            with self.subTest(what):
                why = checks.unreadable_refusal(service, op, read_ops, calls, listing_feeds, despite)
                if refused is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(refused, why or "")

    def test_the_scan_calls_are_read_from_the_rules_api_calls_and_code(self):
        src = tempfile.mkdtemp()
        with open(os.path.join(src, "idle_widget.cpp"), "w") as f:
            f.write('auto w = session.client("widgets", region);\n'
                    'ApiCallDescriptor("widgets", "list_widget_parts", "per_resource", 1, "parts"),\n'
                    'Json a = w->call("DescribeWidget", {{"WidgetId", id}});\n'
                    'Json b = other.call("DescribeGadget", {});\n')
        models = {"widgets": {"operations": {"DescribeWidget": {}, "ListWidgetParts": {}}},
                  "gadgets": {"operations": {"DescribeGadget": {}}}}
        found = checks.scan_calls(src, models)
        self.assertEqual(sorted(found), [("widgets", "DescribeWidget"), ("widgets", "ListWidgetParts")])


class Narrowing(unittest.TestCase):
    class Service:
        shapes = {"State": {"type": "string", "enum": ["ACTIVE", "INACTIVE", "DELETED"]},
                  "States": {"type": "list", "member": {"shape": "State"}}}

        def input_members(self, op):
            return {"states": {"shape": "States"}, "name": {"shape": "String"}}

    def test_a_read_of_some_values_says_why_the_others_name_nothing(self):
        info = {"widgets": (self.Service(),)}
        sources = [{"service": "widgets", "operation": "ListWidgets", "input": {"states": ["ACTIVE"], "name": "x"}}]
        cases = [
            ("no reasons", {}, ["INACTIVE, DELETED"]),
            ("one value without a reason", {("widgets", "ListWidgets", "states"): {"DELETED": "gone"}}, ["INACTIVE"]),
            ("every value left out has one",
             {("widgets", "ListWidgets", "states"): {"DELETED": "gone", "INACTIVE": "runs nothing"}}, []),
        ]
        for what, reasons, missing in cases:
            with self.subTest(what):
                out = checks.narrowing_refusals(sources, info, reasons)
                self.assertEqual(len(out), len(missing), out)
                for text, values in zip(out, missing):
                    self.assertIn("leaves out " + values + ":", text)

    class Listing:
        shapes = {"Kind": {"type": "string", "enum": ["Command", "Automation", "Session"]},
                  "Name": {"type": "string"},
                  "Out": {"type": "structure", "members": {"Items": {"shape": "Items"}}},
                  "Items": {"type": "list", "member": {"shape": "Item"}},
                  "Item": {"type": "structure", "members": {"Kind": {"shape": "Kind"}, "Uri": {"shape": "Name"}}}}
        model = {"operations": {"ListDocs": {"output": {"shape": "Out"}}}}

        def input_members(self, op):
            return {}

    def test_a_follows_when_is_a_narrowing_as_a_fixed_input_is(self):
        info = {"widgets": (self.Listing(),)}

        def source(when):
            return [{"service": "widgets", "operation": "GetDoc", "input": {},
                     "follows": {"operation": "ListDocs", "items": "Items[]", "bind": {"Name": "Uri"}, "when": when}}]
        key = ("widgets", "GetDoc", "when ListDocs.Kind")
        cases = [
            ("an enum narrowed, no reasons", {"Kind": ["Command", "Automation"]}, {}, ["leaves out Session:"]),
            ("an enum narrowed, a reason per value left out", {"Kind": ["Command"]},
             {key: {"Automation": "x", "Session": "y"}}, []),
            ("a reason for a value it reads is stale", {"Kind": ["Command", "Automation", "Session"]},
             {key: {"Session": "y"}}, ["reasons for values it reads"]),
            ("a text prefix of a free string is no enum", {"Uri": ["smb://*"]}, {}, []),
        ]
        for what, when, reasons, expected in cases:
            with self.subTest(what):
                out = checks.narrowing_refusals(source(when), info, reasons)
                self.assertEqual(len(out), len(expected), out)
                for text, part in zip(out, expected):
                    self.assertIn(part, text)

    def test_values_read_by_another_row_of_the_same_read_count(self):
        info = {"widgets": (self.Service(),)}
        sources = [{"service": "widgets", "operation": "ListWidgets", "input": {"states": [v]}}
                   for v in ("ACTIVE", "INACTIVE", "DELETED")]
        self.assertEqual(checks.narrowing_refusals(sources, info, {}), [])


if __name__ == "__main__":
    unittest.main()
