"""The pattern tables of the reference table's generator: the types, what member names, ARNs and documentation say a member holds, the documents and values read, the outcomes, the reads left out and why (services, operations, history), and the fields the names cannot tell."""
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
from reference_table.root import *  # noqa: F401,F403


TYPES = ["instance", "image", "snapshot", "volume", "security_group", "function", "log_group", "bucket",
         "table", "repository", "image_digest", "secret", "database", "cluster", "endpoint", "load_balancer",
         "nat_gateway"]
# Every type has an ARN (an image digest is matched inside its repository's image ARNs and URIs).
ARN_TYPES = [t for t in TYPES if t != "image_digest"]

# The wire protocols lib/aws implements (scripts/gen-aws-models keeps the first of these a model offers).
IMPLEMENTED = ["ec2", "query", "json", "rest-json", "rest-xml"]
READ_PREFIXES = reference_review.READ_PREFIXES

# ---------------------------------------------------------------------------------------------------
# Member names that identify a resource of a type. Matched on the member name with its first letter
# upper-cased (JSON services write "logGroupName"), whole name. A list member ("SecurityGroupIds")
# matches through its plural. Order matters: the first match decides.
NAME_RULES = [
    # (pattern, types, kind)
    (r"(Ec2|EC2|Target|Source)?InstanceIds?", ["instance"], "id"),
    (r"(Source|Base|Parent|Target|Ec2|EC2)?(Image|Ami|AMI)Ids?", ["image"], "id"),
    (r"(Source|Ebs|EBS)?SnapshotIds?", ["snapshot"], "id"),
    (r"(Ebs|EBS|Source)?VolumeIds?", ["volume"], "id"),
    (r"(Vpc|VPC|Ec2|EC2)?SecurityGroupIds?|(Vpc|VPC|Ec2|EC2)?SecurityGroups", ["security_group"], "id"),
    (r"NatGatewayIds?", ["nat_gateway"], "id"),
    (r"(Lambda)?FunctionNames?|LambdaFunction(Name)?", ["function"], "name"),
    (r"(Lambda|Lambda)?(Function)?Arns?", None, None),  # handled by the ARN rules below
    (r"(CloudWatch|Cloudwatch)?(Logs)?LogGroupNames?|(CloudWatch|Cloudwatch)?(Logs)?LogGroup|LogGroupNamePrefix",
     ["log_group"], "name"),
    (r"(S3|Output|Source|Destination|Target|Log|Logging|Artifact|Data|Results?)?(S3)?Bucket(Name)?s?",
     ["bucket"], "name"),
    (r"(DynamoDB|Dynamodb|Dynamo|Source|Target|Global)?TableNames?", ["table"], "name"),
    (r"(Ecr|ECR)?RepositoryNames?", ["repository"], "name"),
    (r"(Ecr|ECR)?Repository(Uri|URI)s?", ["repository"], "image_uri"),
    (r"ImageDigests?", ["image_digest"], "name"),
    (r"SecretIds?|SecretNames?", ["secret"], "name"),
    (r"(DB|Db)(Instance|Cluster)Identifiers?|(Source|Target|Replica)?(DB|Db)(Instance|Cluster)Identifier",
     ["database"], "name"),
    (r"(Ecs|ECS|Eks|EKS|Redshift|Emr|EMR|Target)?Cluster(Name|Identifier)s?", ["cluster"], "name"),
    (r"(SageMaker|Sagemaker)?EndpointNames?", ["endpoint"], "name"),
    (r"LoadBalancerNames?", ["load_balancer"], "name"),
]
NAME_RULES = [(re.compile("^(?:" + p + ")$"), t, k) for p, t, k in NAME_RULES]

# Container image references ("123456789012.dkr.ecr.us-east-1.amazonaws.com/repo:tag" or "...@sha256:..."):
# member names that hold one, matched only where the model's documentation says it is an image reference.
IMAGE_URI_NAMES = re.compile(r"^(Image|ImageUri|ImageURI|ContainerImage|ImageUrl|ImageURL)$")

# Where a member holds an ARN. A name ending in "Arn"/"ARN" (or "Arns") holds an ARN; the words before
# say of what. These words name a resource type of ours; any other word names another kind (a role, a key,
# a topic) and the member is not a source.
ARN_NAME = re.compile(r"^(?P<word>.*?)(Arn|ARN)s?$")
ARN_WORDS = {
    # generic: could be anything
    # A generic ARN names no type by itself: the services that really invoke or write to a kind of
    # resource say which through the reviewed overrides (data/reference_overrides.json).
    "": None, "Resource": None, "Target": None, "Destination": None,
    "Source": None, "Endpoint": None,  # decided by the service below
    "Principal": None,
    # specific
    "Function": ["function"], "Lambda": ["function"], "LambdaFunction": ["function"],
    "Lambda Function": ["function"], "CodeHook": ["function"], "Handler": ["function"],
    "LogGroup": ["log_group"], "CloudWatchLogsLogGroup": ["log_group"], "CloudwatchLogGroup": ["log_group"],
    "CloudWatchLogGroup": ["log_group"], "LogDestination": ["log_group", "bucket"],
    "Bucket": ["bucket"], "S3Bucket": ["bucket"],
    "Table": ["table"], "DynamoDbTable": ["table"], "DynamoDBTable": ["table"],
    "Repository": ["repository"],
    "Secret": ["secret"], "SecretsManagerSecret": ["secret"], "SecretsManager": ["secret"], "SecretManager": ["secret"],
    "Credentials": ["secret"], "Password": ["secret"], "AuthSecret": ["secret"],
    "DbInstance": ["database"], "DBInstance": ["database"], "DbCluster": ["database"],
    "DBCluster": ["database"], "Database": ["database"], "Rds": ["database"], "RDS": ["database"],
    "Cluster": ["cluster", "database"], "EcsCluster": ["cluster"], "EksCluster": ["cluster"],
    "Instance": ["instance", "database"], "Ec2Instance": ["instance"],
    "LoadBalancer": ["load_balancer"], "Elb": ["load_balancer"], "ELB": ["load_balancer"],
    "Volume": ["volume"], "Snapshot": ["snapshot"], "Image": ["image"], "SecurityGroup": ["security_group"],
    "NatGateway": ["nat_gateway"],
    # A VPC endpoint service's load balancers.
    "NetworkLoadBalancer": ["load_balancer"], "GatewayLoadBalancer": ["load_balancer"],
    # A log delivery's destination: a log group, a bucket (or a stream of no type of ours).
    "DestinationResource": ["log_group", "bucket"],
    # What feeds a function: a table's stream, a cluster (MSK, DocumentDB), a queue or stream of no type of ours.
    "EventSource": ["table", "cluster"],
    "SageMakerEndpoint": ["endpoint"], "SagemakerEndpoint": ["endpoint"],
}
# "EndpointArn" is a SageMaker endpoint only in SageMaker; elsewhere (DMS, SNS, VPC Lattice...) it is the
# service's own kind of endpoint.
ENDPOINT_ARN_SERVICES = {"sagemaker"}

# The services whose own members hold each type (their members are read for what their names say), and
# the words that say a member of another service holds one (matched on the member's name, split into
# words, and its documentation).
HOME_SERVICES = {
    # Auto Scaling and Classic Load Balancing hold nothing but EC2 instances under "InstanceId".
    "instance": {"ec2", "autoscaling", "elb"}, "image": {"ec2"}, "snapshot": {"ec2"}, "volume": {"ec2"}, "security_group": {"ec2"},
    "nat_gateway": {"ec2"}, "function": {"lambda"}, "log_group": {"logs"}, "bucket": {"s3"},
    "table": {"dynamodb"}, "repository": {"ecr"}, "image_digest": {"ecr"}, "secret": {"secretsmanager"},
    "database": {"rds", "docdb", "neptune"}, "cluster": {"redshift"}, "endpoint": {"sagemaker"},
    "load_balancer": {"elb", "elbv2"},
}
# A cluster's ARN says its service ("arn:aws:ecs:...:cluster/prod"): where a service's own members hold
# its clusters' ARNs they name the cluster type without being confused with a warehouse of the same name.
ARN_HOME_SERVICES = {"cluster": {"ecs", "eks", "elasticache"}}
TYPE_EVIDENCE = {
    "instance": r"\b(EC2|Amazon Elastic Compute Cloud|Ec2)\b|\bi-[0-9a-f]",
    "image": r"\b(AMI|AMIs|Amazon Machine Image|Ami)\b|\bami-",
    "snapshot": r"\b(EBS|Amazon Elastic Block Store|Ebs)\b|\bsnap-",
    "volume": r"\b(EBS|Amazon Elastic Block Store|Ebs)\b|\bvol-",
    "security_group": r"(?i)\bsecurity groups?\b",
    "nat_gateway": r"(?i)\bNAT gateways?\b",
    "function": r"\b(Lambda|AWS Lambda)\b",
    "log_group": r"(?i)\blog groups?\b|\bCloudWatch Logs\b",
    "bucket": r"\b(S3|Amazon Simple Storage Service)\b",
    "table": r"(?i)\bdynamo ?db\b",
    "repository": r"\b(ECR|Amazon Elastic Container Registry|Ecr)\b",
    "image_digest": r"\b(ECR|Amazon Elastic Container Registry|Ecr)\b|container image",
    "secret": r"\b(Secrets Manager|Secrets)\b",
    "database": r"\b(RDS|Amazon Relational Database Service|Aurora|Rds|DB instance|DB cluster|Db Instance|Db Cluster|DB Instance|DB Cluster)\b",
    "cluster": r"\b(Redshift|Amazon Redshift)\b",
    "endpoint": r"\b(SageMaker|Sage Maker|Sagemaker)\b",
    "load_balancer": r"(?i)\b(load balancers?|ELB|Elastic Load Balancing)\b",
}

# Members classify_by_name types by their place, not their name: kept as it decides.
DECIDED_BY_CONTEXT = {"LogDestination", "LogDestinations", "DestinationLocation"}

# The documents reviewed to say what a workload uses, by service and member name: (service regex,
# member regex, types, kind).
#   - identity policies of roles, users and groups: what a workload reads, writes or invokes (never
#     what it runs on: groups, images, snapshots, instances, volumes, NAT gateways, load balancers). A
#     trust policy ("AssumeRolePolicyDocument") says who may take the role, not what it uses;
#   - a state machine's definition and a stack's template: the resources their steps act on;
#   - the input EventBridge, EventBridge Scheduler and Pipes pass to a target: values handed to code,
#     each leaf read whole ("value").
# The others are read for distinctive identifiers only (ARNs, s3:// URIs, AWS ids with their prefix).
WORKLOAD_TYPES = ["function", "log_group", "bucket", "table", "repository", "secret", "database", "cluster",
                  "endpoint"]
# What a value handed to code can name whole: the workload's resources, and a host it connects to by
# address or DNS name (an instance, a load balancer).
VALUE_TYPES = ["instance"] + WORKLOAD_TYPES + ["load_balancer"]
DOCUMENTS = [
    (r"^iam$", r"^(PolicyDocument|Document)$", WORKLOAD_TYPES, "document"),
    (r"^stepfunctions$", r"^Definition$", ARN_TYPES, "document"),
    (r"^cloudformation$", r"^TemplateBody$", ARN_TYPES, "document"),
    (r"^(events|scheduler|pipes)$", r"^(Input|InputTemplate)$", ARN_TYPES, "value"),
]

# JSON documents a service keeps: searched for every identifier and ARN.
DOCUMENT_NAME = re.compile(r"^(.*(Policy|PolicyText|PolicyDocument|Definition|Document|Template(Body)?)|"
                           r"Input|InputTemplate|Payload)$")
# Host names that can be a load balancer's DNS name or a bucket's website or REST host (a distribution's
# origin, a DNS record's alias or value): searched like a document for those types.
HOST_NAME = re.compile(r"^(DNSName|DnsName|DomainName|OriginDomainName)$")
# Only where the name is another host's: a distribution's origin, a record's alias target. A member named
# like a host elsewhere is the referrer's own domain (a distribution's, an API's custom domain) or no DNS
# name at all (a Customer Profiles domain).
HOST_CONTEXTS = {"Origins", "Origin", "AliasTarget", "S3Origin"}
# Maps and name/value lists that hand configuration to code (environment variables, log driver options,
# job parameters): each value is read whole ("value") where the container hands values to code, else
# searched like a document.
DOCUMENT_CONTAINERS = re.compile(r"^(Environment|EnvironmentVariables|Variables|Options|Parameters|Arguments|"
                                 r"DefaultArguments|Properties|Configuration|Configurations|Settings|"
                                 r"ParameterOverrides|Secrets)$")
VALUE_CONTAINERS = re.compile(r"^(Environment|EnvironmentVariables|Variables|Options|Parameters|Arguments|"
                              r"DefaultArguments|ParameterOverrides)$")
# Containers named so whose values are settings, not values code is handed: a catalog table's and the
# data lake's properties, a recipe step's column names. Searched like a document.
SETTINGS_NOT_VALUES = {
    ("glue", "GetTables", "TableList[].Parameters{}"), ("glue", "GetTables", "TableList[].StorageDescriptor.Parameters{}"),
    ("lakeformation", "GetDataLakeSettings", "DataLakeSettings.Parameters{}"),
    ("databrew", "DescribeRecipe", "Steps[].Action.Parameters{}"), ("databrew", "ListRecipes", "Recipes[].Steps[].Action.Parameters{}"),
    ("glue", "GetJob", "Job.CodeGenConfigurationNodes{}.Recipe.RecipeSteps[].Action.Parameters{}"),
    ("glue", "GetJobs", "Jobs[].CodeGenConfigurationNodes{}.Recipe.RecipeSteps[].Action.Parameters{}"),
}
# s3:// locations.
S3_URI_NAME = re.compile(r"^.*(S3Uri|S3URI|S3Path|S3OutputPath|S3Location|S3Prefix|OutputLocation|"
                         r"OutputS3Uri|S3Url|S3Destination|ManifestS3Uri|S3ObjectUri)$")

# Members never read as references: tags are the owner's own notes (a tag rides along with the
# resource), and names of the referrer itself are its identity.
SKIPPED_MEMBERS = {"Tags", "TagList", "TagSet", "TagSpecifications", "ResourceTags", "TagsList", "TagKeys",
                   "NextToken", "Marker", "NextMarker", "PaginationToken", "ResponseMetadata"}

# ---------------------------------------------------------------------------------------------------
# Outcome of each kind of reference, decided once here (the first matching row wins); every other
# reference blocks. Keys: (service, operation or "*", path regex or "*").
#   owns        a group, stack or service that manages the resource: change the owner, never the resource;
#   rides_along what the proposal itself handles (an address association of an instance that is
#               stopped, not terminated; a tag).
OUTCOMES = [
    ("autoscaling", "DescribeAutoScalingGroups", r"^AutoScalingGroups\[\]\.Instances\[\]\.InstanceId$", "owns"),
    ("autoscaling", "DescribeAutoScalingInstances", r".*InstanceId$", "owns"),
    ("autoscaling", "DescribeWarmPool", r".*InstanceId$", "owns"),
    ("cloudformation", "ListStackResources", "*", "owns"),
    ("cloudformation", "DescribeStackResources", "*", "owns"),
    ("eks", "DescribeNodegroup", "*", "owns"),
    ("ecs", "ListContainerInstances", "*", "owns"),
    ("ecs", "DescribeContainerInstances", r".*Ec2InstanceId$", "owns"),
    ("elasticbeanstalk", "DescribeEnvironmentResources", "*", "owns"),
    ("elasticbeanstalk", "DescribeEnvironments", "*", "owns"),
    ("emr", "ListInstances", r".*(Ec2InstanceId|VolumeId)$", "owns"),
    ("batch", "DescribeComputeEnvironments", r".*(ecsClusterArn|eksClusterArn)$", "owns"),
    ("servicecatalog", "*", "*", "owns"),
    ("opsworks", "*", "*", "owns"),
    ("ec2", "DescribeSpotFleetInstances", "*", "owns"),
    ("ec2", "DescribeSpotInstanceRequests", r".*\.InstanceId$", "owns"),
    # An instance of a DB cluster is managed by the cluster.
    ("rds", "DescribeDBClusters", r".*DBClusterMembers\[\]\.DBInstanceIdentifier$", "owns"),
    ("ec2", "DescribeFleetInstances", "*", "owns"),
    ("ec2", "DescribeAddresses", r"^Addresses\[\]\.(InstanceId|NetworkInterfaceId)$", "rides_along"),
    ("ec2", "DescribeTags", "*", "rides_along"),
    ("resourcegroupstaggingapi", "*", "*", "rides_along"),
]


def outcome_of(service, operation, path):
    for svc, op, pattern, outcome in OUTCOMES:
        if svc != service or op not in ("*", operation):
            continue
        if pattern == "*" or re.match(pattern, path):
            return outcome
    return "blocks"


# ---------------------------------------------------------------------------------------------------
# What is left out, and why.
# Services that hold no configuration naming our resources, or only data-plane or per-object reads.
EXCLUDED_SERVICE_PATTERNS = [
    (re.compile(r".*(-runtime|runtime\..*|-data|-dataplane|-media|-signaling|-messaging|-streams|-edge|-ingest)$"),
     "data-plane service"),
    (re.compile(r"^(s3control|s3outposts|s3tables|s3vectors)$"), "needs account-scoped or per-object input"),
    (re.compile(r"^(docdb|neptune)$"), "the RDS API answers the same reads (one endpoint, every engine)"),
    (re.compile(r"^(ce|cur|pricing|billing.*|budgets|freetier|costexplorer|cost-optimization-hub|"
                r"compute-optimizer|bcm-.*|payment-cryptography.*|marketplace-.*|savingsplans|invoicing|"
                r"taxsettings|account|support|support-app|trustedadvisor|health|artifact|"
                r"servicequotas|service-quotas|pi|ssm-incidents|ssm-contacts|sts|sso|sso-oidc|"
                r"cognito-sync|mturk|controlcatalog|notificationscontacts|codecatalyst)$"),
     "account, billing or identity service: names no resource's configuration"),
    (re.compile(r"^(cloudtrail-data|logs-insights|cloudwatch|application-insights|internetmonitor|"
                r"networkmonitor|synthetics-metrics|xray|rum|evidently|devops-guru|codeguru.*|"
                r"inspector.*|guardduty|securityhub|macie2|detective|accessanalyzer|"
                r"securitylake|auditmanager|fms|shield|resiliencehub|wellarchitected|"
                r"compute-optimizer|ce|iotdeviceadvisor|resourcegroupstaggingapi|resource-explorer-2|"
                r"cloudcontrol|tagging|observabilityadmin|notifications)$"),
     "monitoring, findings or inventory service: reports on resources, does not use them"),
]
# Single operations left out although they would qualify by shape.
EXCLUDED_OPERATIONS = {
    # Secret values and credentials: a scan never reads them.
    "secretsmanager:GetSecretValue": "secret value", "secretsmanager:BatchGetSecretValue": "secret value",
    "secretsmanager:GetRandomPassword": "not a read",
    "ssm:GetParameter": "parameter value (maybe a secret)", "ssm:GetParameters": "parameter value (maybe a secret)",
    "ssm:GetParametersByPath": "parameter value (maybe a secret)",
    "ssm:GetParameterHistory": "parameter value (maybe a secret)",
    "ec2:GetPasswordData": "credentials", "ec2:GetConsoleOutput": "data plane",
    "ec2:GetConsoleScreenshot": "data plane",
    # Per-object and data-plane reads.
    "s3:ListObjects": "per object", "s3:ListObjectsV2": "per object", "s3:ListObjectVersions": "per object",
    "s3:ListMultipartUploads": "per object", "s3:ListParts": "per object", "s3:GetObject": "per object",
    "s3:GetObjectAttributes": "per object", "s3:GetObjectAcl": "per object", "s3:GetObjectTagging": "per object",
    "s3:GetObjectLegalHold": "per object", "s3:GetObjectRetention": "per object",
    "s3:GetObjectTorrent": "per object", "s3:ListDirectoryBuckets": "directory buckets (no regional listing)",
    "dynamodb:BatchGetItem": "table items", "dynamodb:GetItem": "table items",
    "logs:GetLogEvents": "log events", "logs:FilterLogEvents": "log events", "logs:GetQueryResults": "log events",
    "logs:DescribeLogStreams": "per log stream", "logs:GetLogRecord": "log events",
    "logs:GetLogGroupFields": "log events",
    "lambda:GetFunctionConfiguration": "ListFunctions answers the same configuration, without a read per function",
    "ecr:BatchGetImage": "image manifests", "ecr:GetDownloadUrlForLayer": "data plane",
    "ecr:GetAuthorizationToken": "credentials", "ecr:DescribeImages": "per image (the repository's own contents)",
    "ecr:ListImages": "per image (the repository's own contents)",
    "ecr:DescribeImageScanFindings": "findings", "ecr:DescribeImageReplicationStatus": "per image",
    "ecr:BatchGetRepositoryScanningConfiguration": "scanning settings name no dependent",
    "ec2:DescribeTags": "tags are the owner's notes: they ride along with the resource",
    "ec2:DescribeVolumes": "the volumes themselves (a volume made from a snapshot does not use it)",
    "ec2:GetLaunchTemplateData": "needs an instance (DescribeLaunchTemplateVersions reads the templates)",
    "ec2:DescribeImages": "the images themselves (no other type)",
    "ec2:DescribeSnapshots": "the snapshots themselves (no other type)",
    "athena:GetQueryResults": "query results", "athena:ListQueryExecutions": "history",
    "athena:GetQueryExecution": "history",
    "sagemaker:Search": "not a plain read",
    # Inventories, states and reports that list resources; they do not use them.
    "ssm:DescribeInstanceInformation": "inventory of managed instances",
    "ssm:DescribeInstanceProperties": "inventory of managed instances",
    "ssm:DescribeInstancePatchStatesForPatchGroup": "patch state", "ssm:DescribeEffectiveInstanceAssociations":
        "the associations ListAssociations reads, per instance",
    "ssm:ListCommands": "history",
    "license-manager:ListResourceInventory": "inventory",
    "license-manager-linux-subscriptions:ListLinuxSubscriptionInstances": "inventory",
    "snowball:ListCompatibleImages": "public images", "rekognition:ListFaces": "per object",
    "ec2:DescribeInstanceCreditSpecifications": "the instance's own setting",
    "ec2:DescribeIamInstanceProfileAssociations": "the instance's own setting",
    "ec2:DescribeInstanceImageMetadata": "the instance's own setting",
    "ec2:DescribeElasticGpus": "the instance's own accelerator", "ec2:DescribeHosts": "the host an instance runs on",
    "ec2:DescribeVolumesModifications": "the volume's own state",
    "ec2:DescribeFastSnapshotRestores": "the snapshot's own setting",
    "ec2:DescribeImageUsageReportEntries": "report", "ec2:DescribeNetworkInsightsAnalyses": "analysis results",
    "ec2:ListSnapshotsInRecycleBin": "recycle bin", "ec2:ListVolumesInRecycleBin": "recycle bin",
    "ec2:ListImagesInRecycleBin": "recycle bin", "ec2:GetImageAncestry": "an image's origin, not a use",
    "ec2:DescribeSecurityGroupRules": "the group's own rules (DescribeSecurityGroups reads the references)",
    "ec2:DescribeSecurityGroupVpcAssociations": "the group's own setting",
    "ec2:GetSecurityGroupsForVpc": "inventory", "ec2:DescribeSecondaryInterfaces": "an instance's own interfaces",
    "ec2:DescribeNetworkInterfaceAttribute": "per interface (DescribeNetworkInterfaces reads the same)",
    "rds:DescribeDBSnapshots": "a snapshot's origin, not a use", "rds:DescribeDBClusterSnapshots":
        "a snapshot's origin, not a use", "docdb:DescribeDBClusterSnapshots": "a snapshot's origin, not a use",
    "neptune:DescribeDBClusterSnapshots": "a snapshot's origin, not a use",
    "rds:DescribeDBClusterBacktracks": "history", "rds:DescribeDBSnapshotTenantDatabases": "a snapshot's origin",
    "rds:DescribeDBClusterEndpoints": "the cluster's own endpoints", "docdb:DescribeDBClusterEndpoints":
        "the cluster's own endpoints", "neptune:DescribeDBClusterEndpoints": "the cluster's own endpoints",
    "rds:DescribeTenantDatabases": "the instance's own databases",
    "dynamodb:DescribeKinesisStreamingDestination": "the table's own setting",
    "dynamodb:DescribeTableReplicaAutoScaling": "the table's own setting",
    "dynamodbstreams:ListStreams": "the table's own streams", "dynamodbstreams:DescribeStream": "the table's own streams",
    "logs:DescribeQueries": "history",
    "logs:DescribeExportTasks": "history", "ds:DescribeHybridADUpdate": "history",
    "backup:ListProtectedResources": "recovery points, not a use",
    "backup:ListProtectedResourcesByBackupVault": "recovery points, not a use",
    "backup:DescribeProtectedResource": "recovery points, not a use",
    "backup:ListRecoveryPointsByBackupVault": "recovery points, not a use",
    "backup:ListRecoveryPointsByLegalHold": "recovery points, not a use",
    "backup:ListRestoreJobsByProtectedResource": "history",
    "resource-groups:ListGroupResources": "a tag query's result, not a use",
    "resource-groups:GetGroupQuery": "a tag query",
    "cloudtrail:GetTrail": "DescribeTrails answers the same (a reference is counted once)",
    "cloudformation:DescribeStackResources": "ListStackResources reads the same, per stack",
    "efs:DescribeMountTargets": "needs a file system (network interfaces name the mount targets' groups)", "ec2:DescribeInstanceStatus": "the instance's own state",
    # Optional input in the model, but refused without one, and no listing to follow that answers
    # something other sources do not read already.
    "ssm:DescribeAssociation": "needs an association (ListAssociations reads the associations' targets)",
    "elasticbeanstalk:DescribeInstancesHealth": "needs an environment (DescribeEnvironmentResources reads its instances)",
    "iot:GetEffectivePolicies": "needs a principal (ListPolicies and GetPolicy read the policies)",
    "network-firewall:DescribeProxy": "needs a proxy (a listing of a preview API)",
}
# Names of reads that return history, runs, findings or metrics rather than configuration: a past job
# that named a bucket does not use it now.
HISTORY_OPERATION = re.compile(
    r"^(List|Describe|Get|BatchGet)\w*(Events?|History|Histories|Executions?|Runs?|Findings?|Metrics?|"
    r"Statistics|Insights?|Recommendations?|Reports?|Activities|Activity|Results?|Jobs?|Tasks?|Attempts|"
    r"Steps?|Invocations?|Sessions?|Usage|Costs?|Anomal\w*|Forecasts?|Quotas?|Limits?|Status|Statuses|"
    r"Credentials?|Tokens?|Passwords?|Keys?|Certificates?|Endpoints?ForService|Summary|Summaries|"
    r"Versions?|Revisions?|Attachments?Status|Progress|Evaluations?|Operations?|Changes?|Exports?|Imports?|"
    r"Backups?|RecoveryPoints?|ByResource|ForResource|Schema|Schemas|Layers?|Manifests?|Artifacts?|Outputs?)$")
# These end like history but hold configuration we read.
HISTORY_EXCEPTIONS = {
    "ecs:ListTasks", "ecs:DescribeTasks", "ecs:ListTaskDefinitions", "ecs:ListTaskDefinitionFamilies",
    "lambda:ListVersionsByFunction", "ec2:DescribeLaunchTemplateVersions", "batch:DescribeJobDefinitions",
    "glue:GetJobs", "glue:GetJob", "glue:ListJobs", "glue:GetTriggers", "datapipeline:GetPipelineDefinition",
    "scheduler:ListSchedules", "ssm:DescribeMaintenanceWindowTasks", "events:ListTargetsByRule",
    "dms:DescribeReplicationTasks", "datasync:ListTasks", "datasync:DescribeTask",
    "mediaconvert:ListJobTemplates", "backup:ListBackupSelections", "backup:GetBackupSelection",
    "logs:DescribeSubscriptionFilters",
}
# Past runs of ECS are tasks; the running ones name instances and groups by what they run on.
# Operations whose per-item reads would multiply by a count nothing bounds (revisions, versions): their
# latest configuration is read through another operation instead.
PER_ITEM_CAP_REASON = "read per revision or version: the listing of current configurations answers"

# Fields the member names cannot tell, written here.
# A stack's resources: its physical ids, each of the type CloudFormation says ("when" keeps a value only
# when the item holding it has that member with one of those texts). A stack owns what it made.
CFN_TYPES = [
    ("instance", ["AWS::EC2::Instance"]), ("volume", ["AWS::EC2::Volume"]),
    ("security_group", ["AWS::EC2::SecurityGroup"]), ("nat_gateway", ["AWS::EC2::NatGateway"]),
    ("function", ["AWS::Lambda::Function"]), ("log_group", ["AWS::Logs::LogGroup"]),
    ("bucket", ["AWS::S3::Bucket"]), ("table", ["AWS::DynamoDB::Table", "AWS::DynamoDB::GlobalTable"]),
    ("repository", ["AWS::ECR::Repository"]), ("secret", ["AWS::SecretsManager::Secret"]),
    ("database", ["AWS::RDS::DBInstance", "AWS::RDS::DBCluster"]),
    ("cluster", ["AWS::Redshift::Cluster"]),
    ("endpoint", ["AWS::SageMaker::Endpoint"]),
    ("load_balancer", ["AWS::ElasticLoadBalancingV2::LoadBalancer", "AWS::ElasticLoadBalancing::LoadBalancer"]),
]
def field(path, types, kind, outcome, when=None):
    out = OrderedDict([("path", path), ("types", types), ("kind", kind), ("outcome", outcome)])
    if when:
        out["when"] = when
    return out


EXTRA_FIELDS = {
    ("cloudformation", "ListStackResources"): [
        OrderedDict([("path", "StackResourceSummaries[].PhysicalResourceId"), ("types", [t]), ("kind", "id"),
                     ("outcome", "owns"), ("when", {"ResourceType": names})]) for t, names in CFN_TYPES],
    # A route or an Elastic IP through an instance's network interface: the instance candidate carries
    # its interfaces' ids as aliases. The address rides along (it stays allocated, the script says so).
    ("ec2", "DescribeRouteTables"): [
        field("RouteTables[].Routes[].NetworkInterfaceId", ["instance"], "id", "blocks")],
    ("ec2", "DescribeAddresses"): [
        field("Addresses[].NetworkInterfaceId", ["instance"], "id", "rides_along")],
    # A service's target groups: the load balancer candidate carries its target groups' ARNs as aliases.
    ("ecs", "DescribeServices"): [
        field("services[].loadBalancers[].targetGroupArn", ["load_balancer"], "arn", "blocks"),
        field("services[].taskSets[].loadBalancers[].targetGroupArn", ["load_balancer"], "arn", "blocks")],
    # The image a function runs, by tag and by digest.
    ("lambda", "GetFunction"): [field("Code.ResolvedImageUri", ["repository", "image_digest"], "image_uri", "blocks")],
    # Blue/green deployments: the blue and the green database.
    ("rds", "DescribeBlueGreenDeployments"): [
        field("BlueGreenDeployments[].Source", ["database"], "arn", "blocks"),
        field("BlueGreenDeployments[].Target", ["database"], "arn", "blocks"),
        field("BlueGreenDeployments[].SwitchoverDetails[].SourceMember", ["database"], "arn", "blocks"),
        field("BlueGreenDeployments[].SwitchoverDetails[].TargetMember", ["database"], "arn", "blocks")],
    # A datashare's producer: the producing cluster's namespace ARN (the cluster candidate carries its
    # ClusterNamespaceArn as an alias).
    ("redshift", "DescribeDataShares"): [field("DataShares[].ProducerArn", ["cluster"], "arn", "blocks")],
    # Access, connection and health-check logs of a load balancer: the bucket is an attribute's value.
    ("elbv2", "DescribeLoadBalancerAttributes"): [
        field("Attributes[].Value", ["bucket"], "name", "blocks",
              {"Key": ["access_logs.s3.bucket", "connection_logs.s3.bucket", "health_check_logs.s3.bucket"]})],
}
# Referrers the member names do not tell: a batched read's answer holds several items.
REFERRERS = {
    ("ecs", "DescribeServices"): "services[].serviceArn",
    ("ecs", "DescribeClusters"): "clusters[].clusterArn",
    # A group referenced from a peered VPC's group: the referencing VPC.
    ("ec2", "DescribeSecurityGroupReferences"): "SecurityGroupReferenceSet[].ReferencingVpcId",
    # A metric filter names the group it counts: the filter.
    ("logs", "DescribeMetricFilters"): "metricFilters[].filterName",
    # The option set that hands out a server's address.
    ("ec2", "DescribeDhcpOptions"): "DhcpOptions[].DhcpOptionsId",
    ("amplifybackend", "GetBackend"): "backendEnvironments[].backendEnvironmentArn",
}

# Fields that hold a type's identifier without using the resource: what belongs to it.
FIELD_EXCLUSIONS = {
    ("ec2", "DescribeNetworkInterfaces", "NetworkInterfaces[].Attachment.InstanceId"):
        "an instance's own network interface",
    ("ec2", "DescribeVolumes", "Volumes[].Attachments[].InstanceId"): "an instance's own volume",
    # A snapshot names the cluster it was taken of: its own backup, which outlives a deleted cluster
    # (manual snapshots) or goes with it (automated ones), never something that uses it.
    ("redshift", "DescribeClusterSnapshots", "Snapshots[].ClusterIdentifier"): "a cluster's own snapshot",
    ("logs", "DescribeSubscriptionFilters", "subscriptionFilters[].logGroupName"): "the filter's own log group",
    ("docdb", "DescribeDBInstances", "DBInstances[].PendingModifiedValues.DBInstanceIdentifier"): "itself",
    ("neptune", "DescribeDBInstances", "DBInstances[].PendingModifiedValues.DBInstanceIdentifier"): "itself",
    # A task definition's ARN ("family:revision"): the definition is read itself (DescribeTaskDefinition).
    ("ecs", "DescribeServices", "services[].taskDefinition"): "a task definition's ARN",
    ("ecs", "DescribeServices", "services[].taskSets[].taskDefinition"): "a task definition's ARN",
    ("ecs", "DescribeServices", "services[].deployments[].taskDefinition"): "a task definition's ARN",
    # A function's code location: a presigned URL, never read.
    ("lambda", "GetFunction", "Configuration.FunctionName"): "itself",
    ("lambda", "GetFunction", "Configuration.FunctionArn"): "itself",
}
# GetFunction is read only for what ListFunctions does not answer: the image of a function packaged as
# one (its configuration is ListFunctions').
ONLY_FIELDS = {("lambda", "GetFunction"): re.compile(r"^Code\.")}
ONLY_FIELDS_REASONS = {("lambda", "GetFunction"): "ListFunctions answers a function's configuration"}


# Services read once per account although their endpoints are regional: S3 lists every bucket of the
# account from any region, and each bucket's configuration is read once (the client follows a bucket to
# its region).
ACCOUNT_WIDE = {"s3"}


# Fixed input members of a source (beside what a follow binds).
FIXED_INPUTS = {
    # Only the account's own: public AMIs, snapshots and registries are not the account's configuration.
    ("ec2", "DescribeImages"): {"Owners": ["self"]},
    ("ec2", "DescribeSnapshots"): {"OwnerIds": ["self"]},
    ("ec2", "DescribeSnapshotAttribute"): {"Attribute": "createVolumePermission"},
    ("ec2", "DescribeLaunchTemplateVersions"): {},
    # A cluster's configuration (its ECS Exec log group and bucket) is answered only when asked for.
    ("ecs", "DescribeClusters"): {"include": ["CONFIGURATIONS"]},
    # Every state but terminated: a stopped instance still names its image, groups and volumes.
    ("ec2", "DescribeInstances"): {"Filters": [{"Name": "instance-state-name",
                                               "Values": ["pending", "running", "shutting-down", "stopping",
                                                          "stopped"]}]},
}

# Required inputs that are the caller's own account id, per service, with why: the scan knows the account
# it scans, so such a member is no input a listing must supply. The table writes ACCOUNT_ID_VALUE in its
# place (in a source's "input" and in a follow's), and the runtime puts the scanned account's id there
# before the call; a scan that does not know it fails the read (a failed look-up), never sends the text.
# A read that needs nothing else is a listing of its own.
ACCOUNT_ID_VALUE = "${account_id}"
ACCOUNT_ID_INPUTS = {
    "quicksight": ("AwsAccountId", "every QuickSight read is asked of the account that holds the items, by its "
                                   "id in the request's path (/accounts/{AwsAccountId}/...)"),
    "s3control": ("AccountId", "every S3 Control read is asked of the account that owns the items, by its id "
                               "in the x-amz-account-id header and the host ({AccountId}.s3-control...)"),
}

# Every service's listings with no required input (filled while generating): what the checks of the
# review's "unreadable" verdicts look for.
SERVICE_LISTINGS = {}

# Listings whose own follows are chained (they need a first listing): not read, for now.
MAX_ITEMS_NOTE = "needs a listing that itself needs input"
