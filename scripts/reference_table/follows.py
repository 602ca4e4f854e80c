"""The follow derivation of the reference table's generator: how a read with required input is fed by a listing (derived from the member names, or written out), the listings' fixed inputs, the values a narrowing leaves out, and which listing feeds an operation."""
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
from reference_table.endpoints import *  # noqa: F401,F403


# Follow bindings the member names do not tell: (service, operation) -> (list operation, items, bind).
FOLLOW_BINDINGS = {
    ("events", "ListTargetsByRule"): ("ListRules", "Rules[]", {"Rule": "Name", "EventBusName": "EventBusName"}),
    ("ecs", "DescribeTaskDefinition"): ("ListTaskDefinitionFamilies", "families[]", {"taskDefinition": ""}),
    ("lambda", "GetFunctionConfiguration"): ("ListFunctions", "Functions[]", {"FunctionName": "FunctionArn"}),
    ("lambda", "GetPolicy"): ("ListFunctions", "Functions[]", {"FunctionName": "FunctionArn"}),
    ("lambda", "ListEventSourceMappings"): None,
    ("logs", "DescribeSubscriptionFilters"): ("DescribeLogGroups", "logGroups[]", {"logGroupName": "logGroupName"}),
    ("elbv2", "DescribeTargetHealth"): ("DescribeTargetGroups", "TargetGroups[]", {"TargetGroupArn": "TargetGroupArn"}),
    ("elbv2", "DescribeListeners"): ("DescribeLoadBalancers", "LoadBalancers[]", {"LoadBalancerArn": "LoadBalancerArn"}),
    ("elbv2", "DescribeRules"): ("DescribeListeners", "Listeners[]", {"ListenerArn": "ListenerArn"}),
    ("stepfunctions", "DescribeStateMachine"): ("ListStateMachines", "stateMachines[]", {"stateMachineArn": "stateMachineArn"}),
    ("scheduler", "GetSchedule"): ("ListSchedules", "Schedules[]", {"Name": "Name", "GroupName": "GroupName"}),
    ("cloudformation", "ListStackResources"): ("ListStacks", "StackSummaries[]", {"StackName": "StackId"}),
    ("eks", "DescribeNodegroup"): None,
    ("ecs", "DescribeServices"): None,
    ("cloudtrail", "GetEventSelectors"): ("DescribeTrails", "trailList[]", {"TrailName": "TrailARN"}),
    # Needs no input, but answers only the default and latest versions without a template: read every
    # version of each template instead (an Auto Scaling group may pin an older one).
    ("ec2", "DescribeLaunchTemplateVersions"): ("DescribeLaunchTemplates", "LaunchTemplates[]",
                                                {"LaunchTemplateId": "LaunchTemplateId"}),
    # Optional input, but refused without one: read per item of the listing.
    ("network-firewall", "DescribeFirewallPolicy"): ("ListFirewallPolicies", "FirewallPolicies[]", {"FirewallPolicyArn": "Arn"}),
    ("network-firewall", "DescribeRuleGroup"): ("ListRuleGroups", "RuleGroups[]", {"RuleGroupArn": "Arn"}),
    ("network-firewall", "DescribeTLSInspectionConfiguration"): ("ListTLSInspectionConfigurations",
                                                                 "TLSInspectionConfigurations[]",
                                                                 {"TLSInspectionConfigurationArn": "Arn"}),
    # Optional input, but refused without a stack.
    ("cloudformation", "GetTemplate"): ("ListStacks", "StackSummaries[]", {"StackName": "StackId"}),
    # A versioned package is described by its ARN (its summary may carry no name of its own, and its
    # group's name is no package); the ARN, always in the summary, serves both kinds.
    ("sagemaker", "DescribeModelPackage"): ("ListModelPackages", "ModelPackageSummaryList[]",
                                            {"ModelPackageName": "ModelPackageArn"}),
}
# Follows written out where one listing does not feed the read: a listing that needs the items of
# another ("follows" inside a follow: ECS services are listed per cluster), a read that takes a list of
# items at once ("batch": up to "size" items' values in one call), a listing of another service
# ("service"), a read made only for some items ("when": each member with one of the texts). In "bind",
# "^" is the item of the listing the item was listed under (an ECS service's cluster); an item without a
# value for a member of "bind" names nothing and is not read.
ECS_CLUSTERS = OrderedDict([("operation", "ListClusters"), ("items", "clusterArns[]"), ("bind", {"cluster": ""})])
ECS_SERVICES = OrderedDict([("operation", "ListServices"), ("items", "serviceArns[]"),
                            ("bind", {"cluster": "^", "services": ""}),
                            ("batch", {"member": "services", "size": 10}), ("follows", ECS_CLUSTERS)])
ECS_TASKS = OrderedDict([("operation", "ListTasks"), ("items", "taskArns[]"), ("bind", {"cluster": "^", "tasks": ""}),
                         ("batch", {"member": "tasks", "size": 100}), ("follows", ECS_CLUSTERS)])
# Rules live on every event bus; ListRules without a bus lists the default bus's only.
EVENT_BUSES = OrderedDict([("service", "events"), ("operation", "ListEventBuses"), ("items", "EventBuses[]"),
                           ("bind", {"EventBusName": "Name"})])
HAND_FOLLOWS = {
    ("events", "ListTargetsByRule"): OrderedDict([
        ("operation", "ListRules"), ("items", "Rules[]"), ("bind", {"Rule": "Name", "EventBusName": "EventBusName"}),
        ("follows", OrderedDict([("operation", "ListEventBuses"), ("items", "EventBuses[]"),
                                 ("bind", {"EventBusName": "Name"})]))]),
    ("ecs", "DescribeServices"): ECS_SERVICES,
    # The groups of the account, 50 at a time; a failed read leaves unknown only the groups asked about.
    ("ec2", "DescribeSecurityGroupReferences"): OrderedDict([
        ("operation", "DescribeSecurityGroups"), ("items", "SecurityGroups[]"), ("bind", {"GroupId": "GroupId"}),
        ("batch", {"member": "GroupId", "size": 50}), ("names", [{"path": "GroupId", "kind": "id"}])]),
    # Only functions packaged as an image have one.
    ("lambda", "GetFunction"): OrderedDict([
        ("operation", "ListFunctions"), ("items", "Functions[]"), ("bind", {"FunctionName": "FunctionArn"}),
        ("when", {"PackageType": ["Image"]})]),
    # Each backend environment of each Amplify app: its project's configuration (amplify-meta).
    ("amplifybackend", "GetBackend"): OrderedDict([
        ("service", "amplify"), ("operation", "ListBackendEnvironments"), ("items", "backendEnvironments[]"),
        ("bind", {"AppId": "^.appId", "BackendEnvironmentName": "environmentName"}),
        ("follows", OrderedDict([("service", "amplify"), ("operation", "ListApps"), ("items", "apps[]"),
                                 ("bind", {"appId": "appId"})]))]),
    # Each of the account's own snapshots: whom it is shared with (its create-volume permissions).
    ("ec2", "DescribeSnapshotAttribute"): OrderedDict([
        ("operation", "DescribeSnapshots"), ("input", {"OwnerIds": ["self"]}), ("items", "Snapshots[]"),
        ("bind", {"SnapshotId": "SnapshotId"}), ("names", [{"path": "SnapshotId", "kind": "id"}])]),
    # Without a cluster list AWS describes the "default" cluster only: every cluster, a hundred a read
    # (with its configuration: FIXED_INPUTS).
    ("ecs", "DescribeClusters"): OrderedDict([
        ("operation", "ListClusters"), ("items", "clusterArns[]"), ("bind", {"clusters": ""}),
        ("batch", {"member": "clusters", "size": 100})]),
}
# A DataSync location's describe answers only for a location of its own kind (asked of another kind it
# fails): each is read for the locations whose LocationUri ("TYPE://GLOBAL_ID/SUBDIR") is of its kind.
# ONTAP locations are written "fsxn-<protocol>://".
DATASYNC_LOCATION_KINDS = {
    "DescribeLocationAzureBlob": "azure-blob://", "DescribeLocationEfs": "efs://",
    "DescribeLocationFsxLustre": "fsxl://", "DescribeLocationFsxOntap": "fsxn", "DescribeLocationFsxOpenZfs": "fsxz://",
    "DescribeLocationFsxWindows": "fsxw://", "DescribeLocationHdfs": "hdfs://", "DescribeLocationNfs": "nfs://",
    "DescribeLocationObjectStorage": "object-storage://", "DescribeLocationS3": "s3://", "DescribeLocationSmb": "smb://",
}
for _op, _scheme in DATASYNC_LOCATION_KINDS.items():
    HAND_FOLLOWS[("datasync", _op)] = OrderedDict([
        ("operation", "ListLocations"), ("items", "Locations[]"), ("bind", {"LocationArn": "LocationArn"}),
        ("when", {"LocationUri": [_scheme + "*"]})])
# The same read again, fed by other listings (with the referrer each is told by). A task definition's
# revision: DescribeTaskDefinition of a family reads its latest revision only, and services, running
# tasks, scheduled tasks and state machines pin revisions: each revision one of them names is read too
# (once, however many name it). A state machine names its revisions inside its definition ("pins": the
# task definition ARNs with a revision found in the document).
EXTRA_FOLLOWS = {
    ("ecs", "DescribeTaskDefinition"): [
        (OrderedDict([("operation", "DescribeServices"), ("items", "services[].deployments[]"),
                      ("bind", {"taskDefinition": "taskDefinition"}), ("follows", ECS_SERVICES)]),
         "taskDefinition.taskDefinitionArn"),
        (OrderedDict([("operation", "DescribeTasks"), ("items", "tasks[]"),
                      ("bind", {"taskDefinition": "taskDefinitionArn"}), ("follows", ECS_TASKS)]),
         "taskDefinition.taskDefinitionArn"),
        (OrderedDict([("service", "events"), ("operation", "ListTargetsByRule"), ("items", "Targets[]"),
                      ("bind", {"taskDefinition": "EcsParameters.TaskDefinitionArn"}),
                      ("follows", OrderedDict([("service", "events"), ("operation", "ListRules"), ("items", "Rules[]"),
                                               ("bind", {"Rule": "Name", "EventBusName": "EventBusName"}),
                                               ("follows", EVENT_BUSES)]))]),
         "taskDefinition.taskDefinitionArn"),
        (OrderedDict([("service", "scheduler"), ("operation", "GetSchedule"), ("items", ""),
                      ("bind", {"taskDefinition": "Target.EcsParameters.TaskDefinitionArn"}),
                      ("follows", OrderedDict([("service", "scheduler"), ("operation", "ListSchedules"),
                                               ("items", "Schedules[]"),
                                               ("bind", {"Name": "Name", "GroupName": "GroupName"})]))]),
         "taskDefinition.taskDefinitionArn"),
        (OrderedDict([("service", "stepfunctions"), ("operation", "DescribeStateMachine"), ("items", "definition"),
                      ("pins", "ecs:task-definition/"), ("bind", {"taskDefinition": ""}),
                      ("follows", OrderedDict([("service", "stepfunctions"), ("operation", "ListStateMachines"),
                                               ("items", "stateMachines[]"),
                                               ("bind", {"stateMachineArn": "stateMachineArn"})]))]),
         "taskDefinition.taskDefinitionArn"),
    ],
}
# Reads per item of a type's own listing that name other resources of that type: another bucket as the
# destination of a bucket's replication, inventory, analytics export or access logs; the groups asked
# about by their references (a self-reference is told apart by its referrer at run time).
FOLLOW_OWN_TYPE_KEPT = {
    ("s3", "GetBucketReplication"), ("s3", "ListBucketInventoryConfigurations"),
    ("s3", "ListBucketAnalyticsConfigurations"), ("s3", "GetBucketLogging"),
    ("ec2", "DescribeSecurityGroupReferences"),
}

# Fixed input members of a listing a source follows.
FOLLOW_INPUTS = {
    # Stacks that still exist: a deleted stack has no template and manages nothing.
    ("cloudformation", "ListStacks"): {"StackStatusFilter": "<every StackStatus but DELETE_COMPLETE>"},
    # The families with an active revision; DescribeTaskDefinition of a family reads its latest one.
    ("ecs", "ListTaskDefinitionFamilies"): {"status": "ACTIVE"},
    # Clusters that still run: a terminated cluster's instances are gone.
    ("emr", "ListClusters"): {"ClusterStates": ["STARTING", "BOOTSTRAPPING", "RUNNING", "WAITING"]},
    # Without a type AWS lists unversioned packages only; a model registry's are versioned. The wire
    # value is the model's enum "Both", what AWS accepts (the documentation writes it "BOTH").
    ("sagemaker", "ListModelPackages"): {"ModelPackageType": "Both"},
}
# Values of an enum-typed input member a read leaves out (FIXED_INPUTS, FOLLOW_INPUTS, the overrides'
# "input"), each with why it names nothing: (service, operation, member) -> {value: reason}.
EXCLUDED_VALUES = {
    # Audit Manager answers every setting to attribute ALL, the value the table asks for: each single
    # setting names nothing ALL does not already answer.
    ("auditmanager", "GetSettings", "attribute"): {
        "IS_AWS_ORG_ENABLED": "answered by ALL with every other setting",
        "SNS_TOPIC": "answered by ALL with every other setting",
        "DEFAULT_ASSESSMENT_REPORTS_DESTINATION": "answered by ALL with every other setting",
        "DEFAULT_PROCESS_OWNERS": "answered by ALL with every other setting",
        "EVIDENCE_FINDER_ENABLEMENT": "answered by ALL with every other setting",
        "DEREGISTRATION_POLICY": "answered by ALL with every other setting",
        "DEFAULT_EXPORT_DESTINATION": "answered by ALL with every other setting",
    },
    # PRIVATE holds the extensions the account registered and the public ones it activated, the only
    # ones a stack of the account can use; PUBLIC lists the registry's whole catalogue.
    ("cloudformation", "ListTypes", "Visibility"): {
        "PUBLIC": "the public registry's catalogue: an extension the account has not activated is used by "
                  "none of its stacks, and an activated one is listed under PRIVATE"},
    ("cloudformation", "ListStacks", "StackStatusFilter"): {
        "DELETE_COMPLETE": "a deleted stack has no template and manages nothing"},
    # AWS keeps these kinds of an instance's storage only in a stream (AssociateInstanceStorageConfig):
    # media streams in a Kinesis video stream, the others in a Kinesis data stream or Firehose.
    ("connect", "ListInstanceStorageConfigs", "ResourceType"): {
        v: "kept only in a Kinesis (video) stream or Firehose delivery stream: no type of ours"
        for v in ("MEDIA_STREAMS", "CONTACT_TRACE_RECORDS", "AGENT_EVENTS", "REAL_TIME_CONTACT_ANALYSIS_SEGMENTS",
                  "REAL_TIME_CONTACT_ANALYSIS_CHAT_SEGMENTS", "REAL_TIME_CONTACT_ANALYSIS_VOICE_SEGMENTS")},
    # A log group's own policy is asked by the group's ARN with policyScope RESOURCE; the account's
    # policies (ACCOUNT) are no one group's own: they say which services may deliver logs.
    ("logs", "DescribeResourcePolicies", "policyScope"): {
        "ACCOUNT": "the account's policies, no log group's own: who may deliver logs, read as no group's grant",
    },
    ("ecs", "DescribeClusters", "include"): {
        "ATTACHMENTS": "the cluster's own capacity provider attachments (their ids and states)",
        "SETTINGS": "the cluster's Container Insights switch",
        "STATISTICS": "counts of the cluster's tasks and services",
        "TAGS": "the owner's notes about the cluster"},
    ("ecs", "ListTaskDefinitionFamilies", "status"): {
        "INACTIVE": "a family without an active revision starts no new task or service; a revision a service, "
                    "task, rule, schedule or state machine still runs is read through the follows that name it",
        "ALL": "ACTIVE and INACTIVE together: ACTIVE is read, and INACTIVE's reason holds"},
    ("emr", "ListClusters", "ClusterStates"): {
        "TERMINATING": "its instances are being terminated: it starts no step and writes no new log",
        "TERMINATED": "a terminated cluster's instances are gone: it runs nothing",
        "TERMINATED_WITH_ERRORS": "a terminated cluster's instances are gone: it runs nothing"},
    ("iot", "ListJobs", "status"): {
        "CANCELED": "a canceled job sends its document to no device any more",
        "COMPLETED": "a completed job sends its document to no device any more",
        "DELETION_IN_PROGRESS": "a job being deleted sends its document to no device any more"},
    ("logs", "DescribeAccountPolicies", "policyType"): {
        "FIELD_INDEX_POLICY": "which fields of log events Logs Insights indexes: names no resource",
        "TRANSFORMER_POLICY": "how log events are parsed as they arrive: names no resource",
        "METRIC_EXTRACTION_POLICY": "whether embedded metric format events make metrics: a switch, names no "
                                    "resource"},
    ("ram", "ListResources", "resourceOwner"): {
        "OTHER-ACCOUNTS": "resources other accounts share with this one: theirs, no resource of the scanned account"},
    ("sagemaker", "ListModelPackages", "ModelPackageType"): {
        "Versioned": "read through Both, which lists versioned and unversioned packages",
        "Unversioned": "read through Both, which lists versioned and unversioned packages"},
    ("wafv2", "ListLoggingConfigurations", "LogScope"): {
        "CUSTOMER": "the default: the rows without LogScope read the customer's own logging configurations"},
    ("ec2", "DescribeSnapshotAttribute", "Attribute"): {
        "productCodes": "the Marketplace product codes a snapshot carries: names no resource"},
    # A follow's "when" reads some of the listed items: each value of the item's member left out.
    ("codeguru-reviewer", "DescribeRepositoryAssociation", "when ListRepositoryAssociations.ProviderType"): {
        v: "a repository of a code host (its connection, owner and name): no bucket, and no type of ours"
        for v in ("CodeCommit", "GitHub", "Bitbucket", "GitHubEnterpriseServer")},
    ("dataexchange", "ListRevisionAssets", "when ListDataSets.AssetType"): {
        "S3_SNAPSHOT": "objects copied into Data Exchange's own storage when the revision was made: no bucket "
                       "of the account is read by the data set afterwards",
        "REDSHIFT_DATA_SHARE": "a datashare, read at its producer by redshift DescribeDataShares (ProducerArn "
                               "names the producing cluster)",
        "API_GATEWAY_API": "an API Gateway API: no type of ours",
        "LAKE_FORMATION_DATA_PERMISSION": "Lake Formation permissions on tagged catalog resources: no type of ours"},
    ("ec2", "GetVerifiedAccessEndpointTargets", "when DescribeVerifiedAccessEndpoints.EndpointType"): {
        v: "the endpoint's own target (LoadBalancerOptions, NetworkInterfaceOptions, RdsOptions) is read from "
           "DescribeVerifiedAccessEndpoints itself"
        for v in ("load-balancer", "network-interface", "rds")},
    ("elbv2", "DescribeRules", "when DescribeListeners.Protocol"): {
        v: "a Network or Gateway Load Balancer's listener has no rules: its default actions are "
           "DescribeListeners' own"
        for v in ("TCP", "TLS", "UDP", "TCP_UDP", "GENEVE", "QUIC", "TCP_QUIC")},
    ("lambda", "GetFunction", "when ListFunctions.PackageType"): {
        "Zip": "a .zip function's Code is a presigned URL to AWS's own copy of its package; its configuration "
               "is ListFunctions'"},
    ("logs", "GetDataProtectionPolicy", "when DescribeLogGroups.dataProtectionStatus"): {
        "DELETED": "the group's policy was deleted: there is none to read"},
    ("pinpoint", "GetInAppTemplate", "when ListTemplates.TemplateType"): {
        v: "GetInAppTemplate answers in-app templates only: a template of this type is its own Get*Template's, "
           "judged there" for v in ("EMAIL", "SMS", "VOICE", "PUSH")},
    ("pinpoint", "GetPushTemplate", "when ListTemplates.TemplateType"): {
        v: "GetPushTemplate answers push templates only: a template of this type is its own Get*Template's, "
           "judged there" for v in ("EMAIL", "SMS", "VOICE", "INAPP")},
    ("ssm", "GetParameters", "when DescribeParameters.Type"): {
        "SecureString": "a secret value a scan never reads (DescribeParameters answers its name)"},
    ("storagegateway", "DescribeNFSFileShares", "when ListFileShares.FileShareType"): {
        "SMB": "DescribeNFSFileShares answers NFS shares only: an SMB share is DescribeSMBFileShares'"},
    ("storagegateway", "DescribeSMBFileShares", "when ListFileShares.FileShareType"): {
        "NFS": "DescribeSMBFileShares answers SMB shares only: an NFS share is DescribeNFSFileShares'"},
}


OWN_TYPE_OPERATIONS = {
    # The candidate types' own describes: their fields of that very type are the resource itself.
    ("ec2", "DescribeInstances"): "instance", ("ec2", "DescribeImages"): "image",
    ("ec2", "DescribeSnapshots"): "snapshot", ("ec2", "DescribeVolumes"): "volume",
    ("ec2", "DescribeSecurityGroups"): "security_group", ("ec2", "DescribeNatGateways"): "nat_gateway",
    ("lambda", "ListFunctions"): "function", ("lambda", "GetFunctionConfiguration"): "function",
    ("logs", "DescribeLogGroups"): "log_group", ("s3", "ListBuckets"): "bucket",
    ("dynamodb", "ListTables"): "table", ("dynamodb", "DescribeTable"): "table",
    ("ecr", "DescribeRepositories"): "repository", ("secretsmanager", "ListSecrets"): "secret",
    ("secretsmanager", "DescribeSecret"): "secret",
    ("rds", "DescribeDBInstances"): "database", ("rds", "DescribeDBClusters"): "database",
    ("redshift", "DescribeClusters"): "cluster", ("ecs", "ListClusters"): "cluster",
    ("ecs", "DescribeClusters"): "cluster", ("eks", "ListClusters"): "cluster", ("eks", "DescribeCluster"): "cluster",
    ("sagemaker", "ListEndpoints"): "endpoint", ("sagemaker", "DescribeEndpoint"): "endpoint",
    ("elbv2", "DescribeLoadBalancers"): "load_balancer", ("elb", "DescribeLoadBalancers"): "load_balancer",
}
# References within the type's own describe that are other resources of that type: another group's
# rule naming this group. The referrer (the group itself) tells a self-reference apart.
OWN_TYPE_KEPT = {
    ("rds", "DescribeDBClusters", "DBClusters[].DBClusterMembers[].DBInstanceIdentifier"),
    ("ec2", "DescribeSecurityGroups", "SecurityGroups[].IpPermissions[].UserIdGroupPairs[].GroupId"),
    ("ec2", "DescribeSecurityGroups", "SecurityGroups[].IpPermissionsEgress[].UserIdGroupPairs[].GroupId"),
    # A function's environment naming another function (one naming itself is told apart by the referrer).
    ("lambda", "ListFunctions", "Functions[].Environment.Variables{}"),
}


def listing_of(service, operation):
    """(items path, item shape name or None for plain strings) of an operation's list of items: a list
    member of the answer, or of a structure member of the answer (CloudFront's "FunctionList.Items")."""
    op = service.model["operations"][operation]
    if "output" not in op:
        return None

    def first_list(shape_name, prefix, depth):
        for member, ref in service.shapes[shape_name].get("members", {}).items():
            shape = service.shapes[ref["shape"]]
            if shape["type"] == "list":
                element = service.shapes[shape["member"]["shape"]]
                if element["type"] == "structure":
                    return prefix + member + "[]", shape["member"]["shape"]
                if element["type"] == "string":
                    return prefix + member + "[]", None
        if depth == 0:
            for member, ref in service.shapes[shape_name].get("members", {}).items():
                if service.shapes[ref["shape"]]["type"] == "structure":
                    found = first_list(ref["shape"], prefix + member + ".", 1)
                    if found:
                        return found
        return None

    return first_list(op["output"]["shape"], "", 0)


# Listings whose items are revisions or versions: following them reads per revision.
UNFOLLOWED_LISTINGS = {"ecs:ListTaskDefinitions", "lambda:ListVersionsByFunction", "ecr:ListImages",
                       "ecr:DescribeImages",
                       # Need a cluster or file system: a listing that itself needs input.
                       "ecs:ListServices", "ecs:ListTasks", "ecs:ListContainerInstances", "efs:DescribeMountTargets"}


def finish_follow(service, follow):
    """A follow's fixed inputs made concrete and the IAM action of each listing, at every level."""
    svc = follow.get("service", service.name)
    if svc == service.name and not isinstance(service, ForeignService):
        if "input" in follow:
            follow["input"] = resolve_inputs(service, follow["operation"], follow["input"])
        if service.account_inputs(follow["operation"]):
            follow["input"] = OrderedDict(list(service.account_inputs(follow["operation"]).items()) +
                                          list(follow.get("input", {}).items()))
        follow["iam_action"] = iam_action(service, follow["operation"])
    else:
        follow["iam_action"] = IAM_ACTIONS.get((svc, follow["operation"]),
                                               IAM_PREFIXES.get(svc, foreign_signing_name(svc)) + ":" +
                                               follow["operation"])
    if follow.get("follows"):
        finish_follow(service if svc == service.name else ForeignService(svc), follow["follows"])


def foreign_signing_name(name):
    """The IAM prefix of another service's listing: its model's signing name (Step Functions signs as
    "states", Chime SDK Identity as "chime"), else its endpoint prefix, else the client's name."""
    data_dir, _ = botocore_dir()
    model = load(data_dir, name, "service-2") if data_dir and os.path.isdir(os.path.join(data_dir, name)) else None
    metadata = (model or {}).get("metadata", {})
    return metadata.get("signingName") or metadata.get("endpointPrefix") or name


class ForeignService:
    """Another service's listing a follow reads (its IAM actions are "<service>:<Operation>")."""

    def __init__(self, name):
        self.name = name


def resolve_inputs(service, operation, inputs):
    """Fixed inputs with their placeholders made concrete from the model."""
    out = OrderedDict()
    for key, value in inputs.items():
        if value == "<every StackStatus but DELETE_COMPLETE>":
            value = [v for v in service.shapes["StackStatus"]["enum"] if v != "DELETE_COMPLETE"]
        out[key] = value
    return out


def listing_self(service, list_op, items):
    """The path of a listing item's own id: its ARN, else its name or id."""
    found = listing_of(service, list_op)
    if not found or found[0] != items:
        return None
    if found[1] is None:
        return items
    members = {upper_first(m): m for m in service.shapes[found[1]].get("members", {})}
    noun = singular(op_noun(list_op))
    # Members every answer carries first (S3's "BucketArn" is recent; its "Name" is always there).
    for wanted in ("Arn", "ARN", "Name", noun + "Arn", noun + "ARN", noun + "Name", "Id", noun + "Id"):
        if wanted in members:
            return items + "." + members[wanted]
    return None


def derive_follow(service, operation, listings):
    """The follow of an operation with required input: (list operation, items, bind) or a reason."""
    key = (service.name, operation)
    if key in FOLLOW_BINDINGS:
        entry = FOLLOW_BINDINGS[key]
        if entry is None:
            return None, "required input is a list or structure (a batched or composite describe)"
        return entry, None
    required = service.required(operation)
    members = service.input_members(operation)
    for req in required:
        shape = service.shapes[members[req]["shape"]]
        if shape["type"] not in ("string",):
            return None, "required input is a list or structure (a batched or composite describe)"
    noun = singular(op_noun(operation))
    best = None
    for list_op, (items, item_shape) in listings.items():
        bind = {}
        list_noun = singular(op_noun(list_op))
        same_noun = list_noun == noun or noun.startswith(list_noun) or list_noun.endswith(noun)
        for req in required:
            upper = upper_first(req)
            stem = re.sub(r"(Arn|ARN|Name|Id|Identifier)$", "", upper)
            # A bare "Name"/"Arn"/"Id" says nothing of what it names: only the listing of the
            # operation's own noun can feed it.
            noun_of_input = stem or noun
            related = list_noun.endswith(noun_of_input) or noun_of_input.endswith(list_noun)
            if item_shape is None:
                # A listing of plain names or ARNs of the noun the input names.
                if related and len(required) == 1:
                    bind[req] = ""
                continue
            item_members = {upper_first(m): m for m in service.shapes[item_shape].get("members", {})}
            if upper in item_members and (stem or same_noun):
                bind[req] = item_members[upper]
            elif related:
                # "FunctionName" <- the item's "Name"; a bare noun ("Bucket", "WorkGroup") <- the item's
                # name, id or ARN, in that order.
                suffixes = [x for x in ("Arn", "ARN", "Name", "Id", "Identifier") if upper.endswith(x)] \
                    if upper != stem else ["Name", "Id", "Arn", "ARN", "Identifier"]
                if suffixes == ["Identifier"]:
                    # An identifier input takes the item's id or ARN ("membershipIdentifier" <- the "id" of
                    # ListMemberships' items).
                    suffixes += ["Id", "Arn", "ARN", "Name"]
                for suffix in suffixes:
                    if suffix in item_members:
                        bind[req] = item_members[suffix]
                        break
                    # A bare "Name" fed by the item's "<noun>Name" ("Name" of GetDataCatalog <- the
                    # "CatalogName" of ListDataCatalogs' items).
                    nouned = [m for m in item_members if m.endswith(suffix) and len(m) > len(suffix)
                              and noun_of_input.endswith(m[:-len(suffix)])] if upper == suffix else []
                    if len(nouned) == 1:
                        bind[req] = item_members[nouned[0]]
                        break
        if len(bind) == len(required):
            # Prefer the listing of the operation's own noun, then of the nouns its input names, then
            # the shortest name.
            stems = [re.sub(r"(Arn|ARN|Name|Id|Identifier)$", "", upper_first(r)) for r in required]
            named = sum(1 for st in stems if st and (list_noun.endswith(st) or st.endswith(list_noun)))
            score = (same_noun, named, -len(list_op))
            if best is None or score > best[0]:
                best = (score, (list_op, items, bind))
    if best is None:
        return None, "required input no listing of the service supplies"
    return best[1], None


def referrer_of(fields_self, items_hint):
    for path in fields_self:
        return path
    return None


def listing_feeds(service, op):
    """How a listing of the same service supplies an operation's required input, or None (a listing of
    plain names or of items carrying the input member; a batched describe takes a list of them)."""
    required = service.required(op)
    if not required:
        return None
    listings = SERVICE_LISTINGS.get(service.name, {})
    members = service.input_members(op)
    scalar = all(service.shapes[members[r]["shape"]]["type"] == "string" for r in required)
    if scalar:
        follow, _ = derive_follow(service, op, listings)
        if follow and not service.required(follow[0]):
            return f"{follow[0]} supplies its input ({', '.join(f'{k} <- {v or follow[1]}' for k, v in follow[2].items())})"
        return None
    # A batched describe: every required input a list of plain strings ("names", "ids", "arns") that the
    # listing of the same noun answers, as plain names or as an item member of the same name.
    noun = singular(op_noun(op))
    supplied = []
    for r in required:
        shape = service.shapes[members[r]["shape"]]
        if shape["type"] != "list" or service.shapes[shape["member"]["shape"]]["type"] != "string":
            return None
        one = singular(upper_first(r))
        found = None
        for list_op, (items, item_shape) in sorted(listings.items()):
            list_noun = singular(op_noun(list_op))
            if not (list_noun == noun or list_noun.endswith(noun) or noun.endswith(list_noun)):
                continue
            if item_shape is None:
                found = f"{list_op} ({items})"
                break
            item_members = {upper_first(m): m for m in service.shapes[item_shape].get("members", {})}
            if one in item_members:
                found = f"{list_op} ({items}.{item_members[one]})"
                break
        if not found:
            return None
        supplied.append(f"{r} <- {found}")
    return "a listing supplies its input in batches (" + "; ".join(supplied) + "): give it a follow with a \"batch\""
