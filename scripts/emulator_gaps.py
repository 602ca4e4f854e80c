#!/usr/bin/env python3
"""An HTTP endpoint on 127.0.0.1 that sits in front of the local AWS emulator (moto_server) and
answers the read operations the emulator lacks, so that a clean emulator account scans complete.

The emulator answers these with an error page or a document of the wrong shape; a scan records each
such answer as a failed look-up (the scan is then partial). Here they get what AWS answers for an
account that has none of the things asked about, in the service's own protocol:

  S3              ListBucketMetricsConfigurations, ListBucketIntelligentTieringConfigurations
  Bedrock         ListProvisionedModelThroughputs, ListImportedModels, ListCustomModelDeployments
  EC2             DescribeReservedInstances, DescribeFastSnapshotRestores,
                  DescribeSecurityGroupReferences; DescribeImageAttribute lastLaunchedTime (never
                  launched); DescribeImages filtered by block-device-mapping.snapshot-id (the
                  images the emulator lists, filtered here: never an empty answer for a
                  snapshot an image uses)
  EC2 DescribeRegions without the opt-in regions (af-south-1, eu-south-1, ap-southeast-3) the
                  emulator lists as enabled: a fresh account has opted in to none
  ElastiCache     DescribeReservedCacheNodes
  Redshift        DescribeScheduledActions, DescribeReservedNodes, DescribeDataShares,
                  DescribeUsageLimits, DescribeEndpointAuthorization
  CloudWatch Logs DescribeAccountPolicies
  Cost Explorer   GetSavingsPlansUtilization, GetSavingsPlansUtilizationDetails,
                  GetSavingsPlansCoverage, GetReservationUtilization, GetReservationCoverage
  Compute Optimizer     GetEC2InstanceRecommendations, GetEBSVolumeRecommendations,
                        GetLambdaFunctionRecommendations
  Cost Optimization Hub ListRecommendations
  Lambda          ListProvisionedConcurrencyConfigs, ListFunctionUrlConfigs
  DynamoDB        DescribeKinesisStreamingDestination
  SageMaker       ListMonitoringSchedules
  ECR             ListPullTimeUpdateExclusions (no principal excluded), GetAccountSetting
                  BLOB_MOUNTING (DISABLED, AWS's default)
  Tagging         GetResources of log groups: the emulator knows their type as "logs:loggroup" and
                  answers AWS's "logs:log-group" (the type their ARNs write) with nothing; the request
                  is passed on with its own name for the type

And, generically, the reads of the reference map (data/reference_sources.json: each source and the
listing it follows, at every level of a chain) that the emulator lacks: those listed in
scripts/emulator_gaps.json, measured by scripts/measure_emulator_gaps.py (which sends each read the
AWS SDK's own request and lists those the emulator answers with an error page: HTTP 5xx, a 404 or 405
without an AWS error code). When the emulator answers one of them with an error page it is answered
as AWS answers an account without such resources: an empty answer of the operation's output shape
(its top-level lists empty) in the service's protocol. The operation is recognised from the request
as the service models of lib/aws/models describe it (the X-Amz-Target of the JSON protocol, the Action
of the query protocols, the method and URI template of the REST protocols). An error page for any
other read passes through: the emulator has that read, so the request was malformed (a path it does
not route, a member it cannot read), and the test that sent it must fail rather than read "nothing
names it". AWS errors the emulator answers (NoSuchBucket, ResourceNotFoundException...) pass through
unchanged.

Everything else goes to the emulator unchanged. Usage:

  emulator_gaps.py --upstream http://127.0.0.1:PORT [--port N]

It prints "listening on PORT" once it accepts connections (--port 0, the default, lets the system
choose) and serves until it is stopped.
"""

import argparse
import glob
import http.client
import os
import http.server
import json
import re
import sys
import urllib.parse
import xml.etree.ElementTree as ET

EC2_NS = "http://ec2.amazonaws.com/doc/2016-11-15/"
S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
REQUEST_ID = "00000000-0000-0000-0000-000000000000"

# Query-protocol answers (EC2, ElastiCache, Redshift): service -> action -> document.
QUERY_ANSWERS = {
    "ec2": {
        "DescribeReservedInstances": (
            '<DescribeReservedInstancesResponse xmlns="' + EC2_NS + '">'
            "<requestId>" + REQUEST_ID + "</requestId><reservedInstancesSet/>"
            "</DescribeReservedInstancesResponse>"
        ),
        "DescribeFastSnapshotRestores": (
            '<DescribeFastSnapshotRestoresResponse xmlns="' + EC2_NS + '">'
            "<requestId>" + REQUEST_ID + "</requestId><fastSnapshotRestoreSet/>"
            "</DescribeFastSnapshotRestoresResponse>"
        ),
        "DescribeSecurityGroupReferences": (
            '<DescribeSecurityGroupReferencesResponse xmlns="' + EC2_NS + '">'
            "<requestId>" + REQUEST_ID + "</requestId><securityGroupReferenceSet/>"
            "</DescribeSecurityGroupReferencesResponse>"
        ),
    },
    "elasticache": {
        "DescribeReservedCacheNodes": (
            '<DescribeReservedCacheNodesResponse xmlns="http://elasticache.amazonaws.com/doc/2015-02-02/">'
            "<DescribeReservedCacheNodesResult><ReservedCacheNodes/></DescribeReservedCacheNodesResult>"
            "<ResponseMetadata><RequestId>" + REQUEST_ID + "</RequestId></ResponseMetadata>"
            "</DescribeReservedCacheNodesResponse>"
        ),
    },
    "redshift": {
        "DescribeScheduledActions": (
            '<DescribeScheduledActionsResponse xmlns="http://redshift.amazonaws.com/doc/2012-12-01/">'
            "<DescribeScheduledActionsResult><ScheduledActions/></DescribeScheduledActionsResult>"
            "<ResponseMetadata><RequestId>" + REQUEST_ID + "</RequestId></ResponseMetadata>"
            "</DescribeScheduledActionsResponse>"
        ),
        "DescribeReservedNodes": (
            '<DescribeReservedNodesResponse xmlns="http://redshift.amazonaws.com/doc/2012-12-01/">'
            "<DescribeReservedNodesResult><ReservedNodes/></DescribeReservedNodesResult>"
            "<ResponseMetadata><RequestId>" + REQUEST_ID + "</RequestId></ResponseMetadata>"
            "</DescribeReservedNodesResponse>"
        ),
        # Dependency reads of the warehouse rules.
        "DescribeDataShares": (
            '<DescribeDataSharesResponse xmlns="http://redshift.amazonaws.com/doc/2012-12-01/">'
            "<DescribeDataSharesResult><DataShares/></DescribeDataSharesResult>"
            "<ResponseMetadata><RequestId>" + REQUEST_ID + "</RequestId></ResponseMetadata>"
            "</DescribeDataSharesResponse>"
        ),
        "DescribeUsageLimits": (
            '<DescribeUsageLimitsResponse xmlns="http://redshift.amazonaws.com/doc/2012-12-01/">'
            "<DescribeUsageLimitsResult><UsageLimits/></DescribeUsageLimitsResult>"
            "<ResponseMetadata><RequestId>" + REQUEST_ID + "</RequestId></ResponseMetadata>"
            "</DescribeUsageLimitsResponse>"
        ),
        "DescribeEndpointAuthorization": (
            '<DescribeEndpointAuthorizationResponse xmlns="http://redshift.amazonaws.com/doc/2012-12-01/">'
            "<DescribeEndpointAuthorizationResult><EndpointAuthorizationList/></DescribeEndpointAuthorizationResult>"
            "<ResponseMetadata><RequestId>" + REQUEST_ID + "</RequestId></ResponseMetadata>"
            "</DescribeEndpointAuthorizationResponse>"
        ),
    },
}


def zero_utilization():
    return {
        "TotalCommitment": "0",
        "UsedCommitment": "0",
        "UnusedCommitment": "0",
        "UtilizationPercentage": "0",
    }


# JSON-protocol answers by X-Amz-Target: a function of the request body.
JSON_ANSWERS = {
    "AWSInsightsIndexService.GetSavingsPlansUtilization": lambda req: {
        "SavingsPlansUtilizationsByTime": [],
        "Total": {"Utilization": zero_utilization()},
    },
    "AWSInsightsIndexService.GetSavingsPlansUtilizationDetails": lambda req: {
        "SavingsPlansUtilizationDetails": [],
        "TimePeriod": req.get("TimePeriod", {}),
    },
    "AWSInsightsIndexService.GetSavingsPlansCoverage": lambda req: {"SavingsPlansCoverages": []},
    "AWSInsightsIndexService.GetReservationUtilization": lambda req: {"UtilizationsByTime": []},
    "AWSInsightsIndexService.GetReservationCoverage": lambda req: {"CoveragesByTime": []},
    "ComputeOptimizerService.GetEC2InstanceRecommendations": lambda req: {
        "instanceRecommendations": [],
        "errors": [],
    },
    "ComputeOptimizerService.GetEBSVolumeRecommendations": lambda req: {
        "volumeRecommendations": [],
        "errors": [],
    },
    "ComputeOptimizerService.GetLambdaFunctionRecommendations": lambda req: {
        "lambdaFunctionRecommendations": [],
    },
    "CostOptimizationHubService.ListRecommendations": lambda req: {"items": []},
    "DynamoDB_20120810.DescribeKinesisStreamingDestination": lambda req: {
        "TableName": req.get("TableName", ""),
        "KinesisDataStreamDestinations": [],
    },
    "SageMaker.ListMonitoringSchedules": lambda req: {"MonitoringScheduleSummaries": []},
    "Logs_20140328.DescribeAccountPolicies": lambda req: {"accountPolicies": []},
    "AmazonEC2ContainerRegistry_V20150921.ListPullTimeUpdateExclusions": lambda req: {"pullTimeUpdateExclusions": []},
    "AmazonEC2ContainerRegistry_V20150921.GetAccountSetting": lambda req: {
        "name": req.get("name", ""),
        "value": "DISABLED" if req.get("name") == "BLOB_MOUNTING" else "",
    },
}

# The tagging listing, whose log-group type the emulator names its own way (see the list above).
TAGGING_TARGET = "ResourceGroupsTaggingAPI_20170126.GetResources"

# REST-JSON answers by method and path.
REST_JSON_ANSWERS = [
    ("GET", re.compile(r"^/provisioned-model-throughputs/?$"), {"provisionedModelSummaries": []}),
    ("GET", re.compile(r"^/imported-models/?$"), {"modelSummaries": []}),
    (
        "GET",
        re.compile(r"^/model-customization/custom-model-deployments/?$"),
        {"modelDeploymentSummaries": []},
    ),
    (
        "GET",
        re.compile(r"^/2019-09-30/functions/[^/]+/provisioned-concurrency/?$"),
        {"ProvisionedConcurrencyConfigs": []},
    ),
    ("GET", re.compile(r"^/2021-10-31/functions/[^/]+/urls/?$"), {"FunctionUrlConfigs": []}),
]

# S3 bucket sub-resources listed (never configured) in the emulator: query key -> document.
S3_LISTINGS = {
    "metrics": (
        '<ListBucketMetricsConfigurationsResult xmlns="' + S3_NS + '">'
        "<IsTruncated>false</IsTruncated></ListBucketMetricsConfigurationsResult>"
    ),
    "intelligent-tiering": (
        '<ListBucketIntelligentTieringConfigurationsOutput xmlns="' + S3_NS + '">'
        "<IsTruncated>false</IsTruncated></ListBucketIntelligentTieringConfigurationsOutput>"
    ),
}

HOP_BY_HOP = {
    "connection",
    "keep-alive",
    "proxy-connection",
    "transfer-encoding",
    "te",
    "trailer",
    "upgrade",
    "content-length",
}


def credential_service(authorization):
    """The service of a SigV4 Authorization header's credential scope ("" when none)."""
    match = re.search(r"Credential=[^/]+/[^/]+/[^/]+/([^/]+)/aws4_request", authorization or "")
    return match.group(1) if match else ""


def credential_region(authorization):
    """The region of a SigV4 Authorization header's credential scope ("" when none)."""
    match = re.search(r"Credential=[^/]+/[^/]+/([^/]+)/[^/]+/aws4_request", authorization or "")
    return match.group(1) if match else ""


# Where scripts/measure_emulator_gaps.py sends its requests: a read the emulator has there may still be
# missing from its backend of another region (it answers HTTP 500 there).
MEASURED_REGION = "us-east-1"


def renumbered_filters(params, drop_name):
    """The query parameters without the filter named drop_name, the other filters numbered from 1
    (the emulator reads Filter.1, Filter.2, ... until one is missing). Returns (params, values of
    the dropped filter)."""
    filters = {}
    rest = []
    for key, value in params:
        match = re.match(r"^Filter\.(\d+)\.(.+)$", key)
        if match:
            filters.setdefault(int(match.group(1)), []).append((match.group(2), value))
        else:
            rest.append((key, value))
    dropped = []
    kept = []
    for index in sorted(filters):
        entries = filters[index]
        names = [v for k, v in entries if k == "Name"]
        if names and names[0] == drop_name:
            dropped.extend(v for k, v in entries if k.startswith("Value."))
        else:
            kept.append(entries)
    for number, entries in enumerate(kept, start=1):
        for suffix, value in entries:
            rest.append(("Filter.%d.%s" % (number, suffix), value))
    return rest, dropped


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def children(element, name):
    return [c for c in element if local_name(c.tag) == name]


def images_using(document, snapshot_ids):
    """The DescribeImages answer with only the images whose block devices use one of the snapshots
    (element names matched whatever namespace the answer declares)."""
    root = ET.fromstring(document)
    namespace = root.tag[1:].split("}", 1)[0] if root.tag.startswith("{") else ""
    if namespace:
        ET.register_namespace("", namespace)
    for images in children(root, "imagesSet"):
        for item in list(images):
            used = set()
            for mappings in children(item, "blockDeviceMapping"):
                for mapping in children(mappings, "item"):
                    for ebs in children(mapping, "ebs"):
                        used.update(s.text for s in children(ebs, "snapshotId") if s.text)
            if not used & set(snapshot_ids):
                images.remove(item)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)



# Regions AWS added after March 2019 that the emulator lists as enabled for every account: on AWS an
# account must opt in to them, and a fresh one has not, so DescribeRegions leaves them out (with
# AllRegions, lists them "not-opted-in"). The emulator does not serve every service there either.
OPT_IN_REGIONS = {"af-south-1", "eu-south-1", "ap-southeast-3"}


def regions_of_fresh_account(document, all_regions):
    """The DescribeRegions answer as AWS gives it for an account that opted in to no region."""
    root = ET.fromstring(document)
    namespace = root.tag[1:].split("}", 1)[0] if root.tag.startswith("{") else ""
    if namespace:
        ET.register_namespace("", namespace)
    for info in children(root, "regionInfo"):
        for item in list(info):
            names = [n.text for n in children(item, "regionName")]
            if not names or names[0] not in OPT_IN_REGIONS:
                continue
            if not all_regions:
                info.remove(item)
                continue
            for status in children(item, "optInStatus"):
                status.text = "not-opted-in"
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ModelIndex:
    """The reference map's reads, recognisable from requests: built from lib/aws/models and
    data/reference_sources.json."""

    def __init__(self, root=ROOT):
        self.models = {}
        self.paginators = {}
        for path in glob.glob(os.path.join(root, "lib", "aws", "models", "*.json")):
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
            self.models[os.path.basename(path)[:-5]] = document["service"]
            self.paginators[os.path.basename(path)[:-5]] = document.get("paginators") or {}
        self.gaps = set()
        gaps_path = os.path.join(root, "scripts", "emulator_gaps.json")
        if os.path.exists(gaps_path):
            with open(gaps_path, encoding="utf-8") as f:
                self.gaps = {tuple(g) for g in json.load(f)["gaps"]}
        self.reads = set()
        table_path = os.path.join(root, "data", "reference_sources.json")
        if os.path.exists(table_path):
            with open(table_path, encoding="utf-8") as f:
                for source in json.load(f)["sources"]:
                    self.reads.add((source["service"], source["operation"]))
                    follow = source.get("follows")
                    while follow:  # every listing of a chain, in its own service
                        self.reads.add((follow.get("service") or source["service"], follow["operation"]))
                        follow = follow.get("follows")
        # signing name -> client names; JSON target prefix -> client name; REST templates per client.
        self.by_signing = {}
        self.by_target = {}
        self.templates = {}
        for name, model in self.models.items():
            meta = model["metadata"]
            signing = meta.get("signingName") or meta.get("endpointPrefix") or name
            self.by_signing.setdefault(signing, []).append(name)
            if meta.get("targetPrefix"):
                self.by_target[meta["targetPrefix"]] = name
            if meta.get("protocol") in ("rest-json", "rest-xml"):
                entries = []
                for op_name, op in model["operations"].items():
                    http_def = op.get("http", {})
                    entries.append((http_def.get("method", "POST"),) + compile_template(http_def.get("requestUri", "/"))
                                   + (op_name,))
                self.templates[name] = entries

    def operation(self, signing, method, path, query, target, params):
        """(client name, operation) of a request, or None."""
        candidates = self.by_signing.get(signing, [])
        if target and "." in target:
            prefix, op = target.rsplit(".", 1)
            name = self.by_target.get(prefix)
            if name:
                return name, op
        values = dict(params)
        action = values.get("Action")
        if action:
            # ELB and ELBv2 share a signing name and action names: the API version tells them apart.
            matching = [n for n in candidates if action in self.models[n]["operations"]]
            for name in matching:
                if values.get("Version") == self.models[name]["metadata"].get("apiVersion"):
                    return name, action
            return (matching[0], action) if matching else None
        best = None
        keys = {k for k, _ in query}
        for name in candidates:
            for entry in self.templates.get(name, []):
                http_method, pattern, literal_keys, weight, op = entry
                if http_method != method or not pattern.match(path) or not literal_keys <= keys:
                    continue
                score = (weight, len(literal_keys))
                if best is None or score > best[0]:
                    best = (score, (name, op))
        return best[1] if best else None

    def empty_answer(self, name, operation):
        """(content type, body) of an answer with nothing in it, in the service's protocol."""
        model = self.models[name]
        protocol = model["metadata"]["protocol"]
        op = model["operations"][operation]
        shape = model["shapes"].get(op.get("output", {}).get("shape", ""), {"members": {}})
        lists = [m for m, ref in shape.get("members", {}).items()
                 if model["shapes"][ref["shape"]]["type"] == "list"
                 and ref.get("location") not in ("header", "headers", "statusCode")]
        if protocol in ("json", "rest-json"):
            payload = shape.get("payload")
            body = {} if payload else {m: [] for m in lists}
            version = model["metadata"].get("jsonVersion", "1.1")
            content_type = "application/x-amz-json-" + version if protocol == "json" else "application/json"
            return content_type, json.dumps(body).encode()
        if protocol == "ec2":
            namespace = "http://ec2.amazonaws.com/doc/%s/" % model["metadata"]["apiVersion"]
            return "text/xml", ('<%sResponse xmlns="%s"><requestId>%s</requestId></%sResponse>'
                                % (operation, namespace, REQUEST_ID, operation)).encode()
        if protocol == "query":
            return "text/xml", ("<%sResponse><%sResult/><ResponseMetadata><RequestId>%s</RequestId>"
                                "</ResponseMetadata></%sResponse>" % (operation, operation, REQUEST_ID,
                                                                      operation)).encode()
        # rest-xml: the output's root element (its payload member's, when it has one), empty.
        payload = shape.get("payload")
        if payload:
            ref = shape["members"][payload]
            if model["shapes"][ref["shape"]]["type"] != "structure":
                return "application/xml", b""
            root = ref.get("locationName") or model["shapes"][ref["shape"]].get("locationName") or payload
        else:
            root = shape.get("locationName") or op.get("output", {}).get("shape", operation + "Output")
        return "application/xml", ("<%s/>" % root).encode()


def compile_template(uri):
    """(path regex, literal query keys, weight) of a REST requestUri such as
    "/2015-03-31/functions/{FunctionName}/policy?Qualifier" or "/{Bucket}?logging"."""
    path, _, query = uri.partition("?")
    literal_keys = set()
    for part in query.split("&") if query else []:
        key = part.split("=", 1)[0]
        if key and "{" not in key:
            literal_keys.add(key)
    regex = ""
    weight = 0
    for piece in re.split(r"(\{[^}]+\})", path):
        if piece.startswith("{"):
            regex += ".+" if piece.endswith("+}") else "[^/]+"
        else:
            regex += re.escape(piece)
            weight += len(piece)
    return re.compile("^" + regex.rstrip("/") + "/?$"), literal_keys, weight


def unimplemented(status, body, signing=""):
    """The emulator's answer to what it does not implement: an error page, not an AWS error; or, for a
    service it does not know, the answer of S3 (which takes every path it does not route elsewhere)."""
    if status >= 500:
        return True
    if status == 404 and signing not in ("s3", "") and b"<Code>NoSuchBucket</Code>" in body[:400]:
        return True
    if status in (404, 405):
        text = body[:400].lower()
        return b"<html" in text or b"<!doctype" in text or not text.strip()
    return False


MODELS = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream = None  # (host, port)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, content_type, extra_headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-amzn-RequestId", REQUEST_ID)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def forward(self, body, path=None):
        """The emulator's answer to this request (with another path or body when given):
        (status, headers, body)."""
        conn = http.client.HTTPConnection(*self.upstream, timeout=300)
        try:
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            headers["Content-Length"] = str(len(body))
            conn.request(self.command, path or self.path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.getheaders(), resp.read()
        finally:
            conn.close()

    def forward_or_fail(self, body, path=None):
        try:
            return self.forward(body, path)
        except OSError as e:
            message = ("the emulator did not answer: %s" % e).encode()
            return 502, [("Content-Type", "text/plain")], message

    def relay(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            if name.lower() not in HOP_BY_HOP and name.lower() not in ("server", "date"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        target = self.headers.get("X-Amz-Target", "")

        # JSON protocols.
        if target in JSON_ANSWERS:
            try:
                request = json.loads(body or b"{}")
            except ValueError:
                request = {}
            document = json.dumps(JSON_ANSWERS[target](request)).encode()
            return self.answer(200, document, "application/x-amz-json-1.1")

        if target == TAGGING_TARGET:
            try:
                request = json.loads(body or b"{}")
            except ValueError:
                request = None
            types = request.get("ResourceTypeFilters") if isinstance(request, dict) else None
            if isinstance(types, list) and "logs:log-group" in types:
                request["ResourceTypeFilters"] = [
                    "logs:loggroup" if t == "logs:log-group" else t for t in types
                ]
                return self.relay(*self.forward_or_fail(json.dumps(request).encode()))

        # REST-JSON.
        for method, pattern, document in REST_JSON_ANSWERS:
            if self.command == method and pattern.match(url.path):
                return self.answer(200, json.dumps(document).encode(), "application/json")

        # Query protocols: the action and its parameters in the form body (or the query string).
        content_type = self.headers.get("Content-Type", "")
        params = list(query)
        if self.command == "POST" and "x-www-form-urlencoded" in content_type:
            params += urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
        action = dict(params).get("Action")
        if action:
            service = credential_service(self.headers.get("Authorization"))
            document = QUERY_ANSWERS.get(service, {}).get(action)
            if document is not None:
                return self.answer(200, document.encode(), "text/xml")
            if service == "ec2" and action == "DescribeImageAttribute":
                values = dict(params)
                if values.get("Attribute") == "lastLaunchedTime":
                    # An image never launched: AWS leaves the value out.
                    document = (
                        '<DescribeImageAttributeResponse xmlns="' + EC2_NS + '">'
                        "<requestId>" + REQUEST_ID + "</requestId>"
                        "<imageId>" + xml_text(values.get("ImageId", "")) + "</imageId>"
                        "<lastLaunchedTime/></DescribeImageAttributeResponse>"
                    )
                    return self.answer(200, document.encode(), "text/xml")
            if service == "ec2" and action == "DescribeRegions":
                status, headers, answer = self.forward_or_fail(body, url.path)
                if status == 200:
                    everything = dict(params).get("AllRegions", "").lower() == "true"
                    return self.answer(200, regions_of_fresh_account(answer, everything), "text/xml")
                return self.relay(status, headers, answer)
            if service == "ec2" and action == "DescribeImages":
                rest, snapshots = renumbered_filters(params, "block-device-mapping.snapshot-id")
                if snapshots:
                    new_body = urllib.parse.urlencode(rest).encode()
                    status, headers, answer = self.forward_or_fail(new_body, url.path)
                    if status == 200:
                        return self.answer(200, images_using(answer, snapshots), "text/xml")
                    return self.relay(status, headers, answer)

        # S3 bucket sub-resource listings (path-style: /bucket?metrics).
        if self.command == "GET" and not target:
            keys = [k for k, _ in query]
            segments = [s for s in url.path.split("/") if s]
            for key, document in S3_LISTINGS.items():
                if key in keys and "id" not in keys and len(segments) == 1:
                    return self.answer(200, document.encode(), "application/xml")

        status, headers, answer = self.forward_or_fail(body)
        signing = credential_service(self.headers.get("Authorization"))
        if MODELS is not None and unimplemented(status, answer, signing):
            params = list(query)
            if self.command == "POST" and "x-www-form-urlencoded" in content_type:
                params += urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
            found = MODELS.operation(signing, self.command, url.path, query, target, params)
            # A read measured as present answers an error page in another region only when the
            # emulator's backend lacks that region: there it is a gap too.
            region = credential_region(self.headers.get("Authorization"))
            regional_gap = status >= 500 and region not in ("", MEASURED_REGION)
            if found and found in MODELS.reads and (found in MODELS.gaps or regional_gap):
                answer_type, document = MODELS.empty_answer(*found)
                return self.answer(200, document, answer_type)
        return self.relay(status, headers, answer)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that went away mid-answer is its own business; say no more than that.
        print("emulator_gaps: %s: %s" % (client_address, sys.exc_info()[1]), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True, help="the emulator, http://127.0.0.1:PORT")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (0: any free one)")
    args = parser.parse_args()
    upstream = urllib.parse.urlsplit(args.upstream)
    if upstream.scheme != "http" or not upstream.hostname:
        parser.error("--upstream must be http://HOST:PORT")
    Handler.upstream = (upstream.hostname, upstream.port or 80)
    global MODELS
    MODELS = ModelIndex()
    server = Server(("127.0.0.1", args.port), Handler)
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
