"""The paginators scripts/gen-aws-models derives for listings botocore gives none: a listing read as one page
leaves the rest of the account unread. Run by scripts/test (python3 -m unittest discover)."""
import importlib.machinery
import importlib.util
import os
import unittest

_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "gen-aws-models")
_LOADER = importlib.machinery.SourceFileLoader("gen_aws_models", _PATH)
_SPEC = importlib.util.spec_from_loader("gen_aws_models", _LOADER)
gen = importlib.util.module_from_spec(_SPEC)
_LOADER.exec_module(gen)


def members(*names, **typed):
    out = {n: {"shape": "String"} for n in names}
    out.update({n: {"shape": s} for n, s in typed.items()})
    return out


def model(inputs, outputs, shapes=None):
    all_shapes = {"String": {"type": "string"}, "Flag": {"type": "boolean"}, "Items": {"type": "list", "member": {"shape": "String"}},
                  "In": {"type": "structure", "members": inputs}, "Out": {"type": "structure", "members": outputs}}
    all_shapes.update(shapes or {})
    return {"operations": {"ListWidgets": {"input": {"shape": "In"}, "output": {"shape": "Out"}}}, "shapes": all_shapes}


class DerivedPaginatorTest(unittest.TestCase):
    def test_shapes(self):
        cloudfront_list = {"type": "structure", "members": members("Marker", "NextMarker", IsTruncated="Flag", Items="Items")}
        cases = [
            ("a plain NextToken", model(members("NextToken", "MaxResults"), members("NextToken", Widgets="Items")),
             {"input_token": "NextToken", "output_token": "NextToken"}),
            ("a camel-case token", model(members("nextToken"), members("nextToken", widgets="Items")),
             {"input_token": "nextToken", "output_token": "nextToken"}),
            ("the next marker inside the list's structure, not the echo of the one sent",
             model(members("Marker", "MaxItems"), members(WidgetList="WidgetList"), {"WidgetList": cloudfront_list}),
             {"input_token": "Marker", "output_token": "WidgetList.NextMarker", "more_results": "WidgetList.IsTruncated"}),
            ("an S3 continuation token", model(members("Bucket", "ContinuationToken"),
                                               members("ContinuationToken", "NextContinuationToken", IsTruncated="Flag")),
             {"input_token": "ContinuationToken", "output_token": "NextContinuationToken", "more_results": "IsTruncated"}),
            ("a token the answer never returns", model(members("NextToken"), members(Widgets="Items")), None),
            ("no token at all", model(members("Name"), members("NextToken")), None),
        ]
        for label, m, expected in cases:
            with self.subTest(label):
                self.assertEqual(gen.derived_paginator(m, "ListWidgets"), expected)


if __name__ == "__main__":
    unittest.main()
