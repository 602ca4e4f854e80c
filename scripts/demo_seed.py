#!/usr/bin/env python3
"""Seeds a local AWS emulator with a small account: a few wasteful resources and a few healthy ones.

Wasteful: a long-stopped EC2 instance with an EBS volume, a NAT gateway without traffic, an
application load balancer without targets or requests.
Healthy: a running instance, a load balancer whose target group has a running (healthy) target and
that serves requests, a NAT gateway that carries traffic.

DEMO_SCAN_TIME (ISO 8601, default now) is the time the scan will look from: the traffic datapoints
are written in the days before it, inside the window the rules read. Prints what it created as JSON.
"""
import datetime
import json
import os
import sys

import boto3

endpoint = os.environ.get("AWS_ENDPOINT_URL") or sys.exit("AWS_ENDPOINT_URL must point at the emulator")
region = os.environ.get("AWS_DEFAULT_REGION", "us-east-1")
scan_time = datetime.datetime.fromisoformat(os.environ.get("DEMO_SCAN_TIME") or
                                            datetime.datetime.now(datetime.timezone.utc).isoformat())
kw = dict(endpoint_url=endpoint, region_name=region,
          aws_access_key_id="testing", aws_secret_access_key="testing")
ec2 = boto3.client("ec2", **kw)
elbv2 = boto3.client("elbv2", **kw)
cloudwatch = boto3.client("cloudwatch", **kw)

vpc = ec2.create_vpc(CidrBlock="10.20.0.0/16")["Vpc"]["VpcId"]
subnet_a = ec2.create_subnet(VpcId=vpc, CidrBlock="10.20.1.0/24", AvailabilityZone=region + "a")["Subnet"]["SubnetId"]
subnet_b = ec2.create_subnet(VpcId=vpc, CidrBlock="10.20.2.0/24", AvailabilityZone=region + "b")["Subnet"]["SubnetId"]
# The emulator runs without its catalogue of public images (their snapshots would read as the
# account's own); it starts instances from an image id it does not know.
images = ec2.describe_images(Owners=["amazon"])["Images"]
image = images[0]["ImageId"] if images else "ami-12c6146b"


def instance(name, stop):
    i = ec2.run_instances(ImageId=image, InstanceType="m5.large", MinCount=1, MaxCount=1, SubnetId=subnet_a,
                          BlockDeviceMappings=[{"DeviceName": "/dev/xvda", "Ebs": {"VolumeSize": 100, "VolumeType": "gp3"}}],
                          TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}])
    iid = i["Instances"][0]["InstanceId"]
    if stop:
        ec2.stop_instances(InstanceIds=[iid])
    return iid


def daily(namespace, metric, dimensions, value, days=7):
    """One datapoint a day for the last `days` days before the scan time."""
    cloudwatch.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": metric, "Dimensions": dimensions, "Value": value, "Unit": "Count",
         "Timestamp": scan_time - datetime.timedelta(days=d, hours=1)} for d in range(days)])


stopped = instance("demo-forgotten-batch-host", stop=True)
running = instance("demo-web", stop=False)


def nat_gateway():
    eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
    return ec2.create_nat_gateway(SubnetId=subnet_a, AllocationId=eip)["NatGateway"]["NatGatewayId"]


idle_nat = nat_gateway()
busy_nat = nat_gateway()
nat_dims = [{"Name": "NatGatewayId", "Value": busy_nat}]
daily("AWS/NATGateway", "BytesOutToDestination", nat_dims, 5e9)
daily("AWS/NATGateway", "ActiveConnectionCount", nat_dims, 120)


def load_balancer(name):
    return elbv2.create_load_balancer(Name=name, Subnets=[subnet_a, subnet_b], Type="application")["LoadBalancers"][0]


idle_lb = load_balancer("demo-idle-alb")
busy_lb = load_balancer("demo-busy-alb")
tg = elbv2.create_target_group(Name="demo-web", Protocol="HTTP", Port=80, VpcId=vpc, TargetType="instance")["TargetGroups"][0]
elbv2.register_targets(TargetGroupArn=tg["TargetGroupArn"], Targets=[{"Id": running, "Port": 80}])
elbv2.create_listener(LoadBalancerArn=busy_lb["LoadBalancerArn"], Protocol="HTTP", Port=80,
                      DefaultActions=[{"Type": "forward", "TargetGroupArn": tg["TargetGroupArn"]}])
# CloudWatch names a load balancer by the part of its ARN after "loadbalancer/".
lb_dims = [{"Name": "LoadBalancer", "Value": busy_lb["LoadBalancerArn"].split("loadbalancer/", 1)[1]}]
daily("AWS/ApplicationELB", "RequestCount", lb_dims, 1500)

json.dump({"stopped_instance": stopped, "running_instance": running,
           "idle_nat_gateway": idle_nat, "busy_nat_gateway": busy_nat,
           "idle_load_balancer": idle_lb["LoadBalancerArn"], "busy_load_balancer": busy_lb["LoadBalancerArn"],
           "target_group": tg["TargetGroupArn"]}, sys.stdout, indent=2)
print()
