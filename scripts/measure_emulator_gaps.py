#!/usr/bin/env python3
"""Measures which reads the local AWS emulator (moto_server) lacks, by sending each the AWS SDK's own
request, and writes or checks the list the gap filler (scripts/emulator_gaps.py) answers from.

The reads are every read of the reference map (data/reference_sources.json: each source and every
listing it follows): what the gap filler may answer generically. (The few reads it answers by hand,
each named in its own docstring, are answers the emulator gets wrong in shape, which no error page
shows; its own tests cover them.) Each is sent with botocore, the
SDK the emulator itself is built for, exactly as a client sends it: its required members filled with
values of their shapes (a name that exists nowhere), nothing else. The emulator lacks a read when it
answers that request with what emulator_gaps.unimplemented() calls an error page (HTTP 5xx, a 404 or
405 without an AWS error, or, for a service it does not know, the answer of S3 for a missing bucket).
A read it answers with an AWS error (ResourceNotFoundException, NoSuchEntity, ValidationException...)
is one it has: a request to it that the emulator answers with an error page is malformed, and the gap
filler passes that answer through so that the test sending it fails.

Usage:
  measure_emulator_gaps.py --emulator http://127.0.0.1:PORT --write   rewrite scripts/emulator_gaps.json
  measure_emulator_gaps.py --emulator http://127.0.0.1:PORT --check   exit 1 and print the difference
                                                                      when the list is not what is measured
"""

import argparse
import datetime
import json
import os
import sys

import botocore.config
import botocore.session

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulator_gaps  # noqa: E402  (beside this script)

ROOT = emulator_gaps.ROOT
LIST_PATH = os.path.join(ROOT, "scripts", "emulator_gaps.json")
PROBE = "drossmark-probe"
# The input members that are the caller's own account id (scripts/reference_table/patterns.py, ACCOUNT_ID_INPUTS).
ACCOUNT_ID_INPUTS = {"quicksight": "AwsAccountId", "s3control": "AccountId"}


def value_of(model, shape_name, depth=0):
    """A value of the shape that botocore's own validation accepts: required members only."""
    shape = model["shapes"][shape_name]
    kind = shape["type"]
    if kind == "structure":
        out = {}
        if depth > 6:
            return out
        for member in shape.get("required", []):
            ref = shape["members"][member]
            out[member] = value_of(model, ref["shape"], depth + 1)
        return out
    if kind == "list":
        return [value_of(model, shape["member"]["shape"], depth + 1) for _ in range(int(shape.get("min", 1) or 1))]
    if kind == "map":
        return {}
    if kind == "string":
        if shape.get("enum"):
            return shape["enum"][0]
        text = PROBE
        low, high = int(shape.get("min", 0)), int(shape.get("max", 1 << 20))
        while len(text) < low:
            text += "-" + PROBE
        return text[:high]
    if kind in ("integer", "long"):
        return max(int(shape.get("min", 1)), 1)
    if kind in ("float", "double"):
        return float(max(shape.get("min", 1), 1))
    if kind == "boolean":
        return False
    if kind == "timestamp":
        return datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    if kind == "blob":
        return b"x"
    return None


def unprefixed(request, **_):
    """The request sent to the emulator's own host, without an account id in front of it."""
    request.url = request.url.replace("//123456789012.", "//", 1)


def with_page_size(model, paginator, op, params):
    """The page size our client sends on a listing: the largest its model allows, unless the request
    names its items (lib/aws/client.cpp, AwsClient::paginate). An emulator that has a read but refuses
    its page size lacks the read as the scanner makes it."""
    if not paginator or "input" not in op:
        return
    limit_key = paginator.get("limit_key")
    if not limit_key or limit_key in params:
        return
    if any(isinstance(v, list) and k not in ("Filters", "Filter") for k, v in params.items()):
        return
    member = model["shapes"][op["input"]["shape"]].get("members", {}).get(limit_key)
    if not member:
        return
    largest = model["shapes"][member["shape"]].get("max")
    if isinstance(largest, int):
        params[limit_key] = largest


def measure(emulator, reads, index):
    """{(service, operation): (lacks, what the emulator answered)} for each read."""
    session = botocore.session.get_session()
    # A bucket that exists, so that a bucket's sub-resource reads reach the operation itself.
    session.create_client("s3", region_name="us-east-1", endpoint_url=emulator, aws_access_key_id="testing",
                          aws_secret_access_key="testing",
                          config=botocore.config.Config(s3={"addressing_style": "path"})).create_bucket(Bucket=PROBE)
    config = botocore.config.Config(retries={"total_max_attempts": 1}, inject_host_prefix=False,
                                    s3={"addressing_style": "path"}, connect_timeout=10, read_timeout=120)
    clients = {}
    out = {}
    for service, operation in sorted(reads):
        model = index.models[service]
        meta = model["metadata"]
        signing = meta.get("signingName") or meta.get("endpointPrefix") or service
        if service not in clients:
            clients[service] = session.create_client(
                service, region_name="us-east-1", endpoint_url=emulator, config=config,
                aws_access_key_id="testing", aws_secret_access_key="testing")
            if service in ACCOUNT_ID_INPUTS:
                # S3 Control's endpoint rules put the account's id in front of any host, the emulator's
                # too; our client sends an overridden endpoint's requests to the endpoint as given.
                clients[service].meta.events.register("before-send", unprefixed)
        client = clients[service]
        op = model["operations"][operation]
        params = value_of(model, op["input"]["shape"]) if "input" in op else {}
        if ACCOUNT_ID_INPUTS.get(service) in params:
            # The scan asks these of its own account by its id (the table's "${account_id}"); the emulator
            # routes some of them only for an id of digits.
            params[ACCOUNT_ID_INPUTS[service]] = "123456789012"
        with_page_size(model, index.paginators.get(service, {}).get(operation), op, params)
        seen = {}

        def keep(response_dict=None, **_):
            if response_dict is not None:
                seen["status"] = response_dict["status_code"]
                seen["body"] = response_dict.get("body") or b""

        event = "before-parse.%s.%s" % (client.meta.service_model.service_id.hyphenize(), operation)
        client.meta.events.register(event, keep)
        try:
            method = {api: name for name, api in client.meta.method_to_api_mapping.items()}[operation]
            getattr(client, method)(**params)
        except Exception as error:  # an AWS error is an answer; a transport failure is not
            if "status" not in seen:
                out[(service, operation)] = (None, "not sent: %s" % error)
                continue
        finally:
            client.meta.events.unregister(event, keep)
        body = seen["body"] if isinstance(seen["body"], bytes) else str(seen["body"]).encode()
        lacks = emulator_gaps.unimplemented(seen["status"], body, signing)
        out[(service, operation)] = (lacks, "HTTP %d %s" % (seen["status"], body[:120].decode("utf-8", "replace")))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--emulator", required=True, help="the emulator itself, http://127.0.0.1:PORT")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--write", action="store_true")
    what.add_argument("--check", action="store_true")
    args = parser.parse_args()

    index = emulator_gaps.ModelIndex()
    reads = set(index.reads)
    measured = measure(args.emulator, reads, index)
    unsent = sorted("%s %s: %s" % (s, o, why) for (s, o), (lacks, why) in measured.items() if lacks is None)
    gaps = sorted([s, o] for (s, o), (lacks, _) in measured.items() if lacks)
    if unsent:
        print("requests the SDK could not send:\n  " + "\n  ".join(unsent), file=sys.stderr)
        return 2
    import moto  # the version measured

    if args.write:
        with open(LIST_PATH, "w", encoding="utf-8") as f:
            json.dump({"measured_by": "scripts/measure_emulator_gaps.py", "emulator": "moto " + moto.__version__,
                       "reads": len(reads), "gaps": gaps}, f, indent=1)
            f.write("\n")
        print("%d of %d reads are gaps of moto %s" % (len(gaps), len(reads), moto.__version__))
        return 0
    with open(LIST_PATH, encoding="utf-8") as f:
        listed = {tuple(g) for g in json.load(f)["gaps"]}
    measured_gaps = {tuple(g) for g in gaps}
    wrong = []
    for service, operation in sorted(listed - measured_gaps):
        answer = measured.get((service, operation), (None, "no longer a read of the map or the filler"))[1]
        wrong.append("listed but the emulator has it: %s %s (%s)" % (service, operation, answer))
    for service, operation in sorted(measured_gaps - listed):
        wrong.append("a gap not listed: %s %s (%s)" % (service, operation, measured[(service, operation)][1]))
    if wrong:
        print("scripts/emulator_gaps.json is not what moto %s lacks (rewrite it with --write):\n  %s"
              % (moto.__version__, "\n  ".join(wrong)))
        return 1
    print("%d gaps of %d reads, as listed" % (len(listed), len(reads)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
