// The gap-filling endpoint in front of the local AWS emulator (scripts/emulator_gaps.py): each read the
// emulator lacks gets a document the AWS layer reads as AWS's answer for an account without such
// resources, the snapshot filter of DescribeImages keeps the images that use the snapshot, and every
// other call reaches the emulator. What it lacks is measured (scripts/measure_emulator_gaps.py), and
// the list is checked here against the emulator the tests run.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

// The install hints name the emulator the gap list was measured with: another version lacks other
// reads, and the tests would meet answers the list does not expect.
TEST(EmulatorGaps, InstallHintsPinTheVersionTheGapsWereMeasuredWith) {
  auto read = [](const std::string& path) {
    std::ifstream in(std::string(DROSSMARK_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Json gaps = Json::parse(read("scripts/emulator_gaps.json"));
  const std::string emulator = gaps.at("emulator");  // "moto 5.2.1"
  ASSERT_EQ(emulator.rfind("moto ", 0), 0u) << emulator;
  const std::string pin = "'moto[server]==" + emulator.substr(5) + "'";
  for (const char* script : {"scripts/setup", "scripts/demo"}) {
    const std::string text = read(script);
    EXPECT_NE(text.find(pin), std::string::npos) << script << " does not install " << pin;
    EXPECT_EQ(text.find("'moto[server]' "), std::string::npos) << script << " installs moto unpinned";
  }
}

TEST(EmulatorGaps, AnswersWhatTheEmulatorLacksInEachProtocol) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  moto->run_python("import boto3\nboto3.client('s3').create_bucket(Bucket='gap-bucket')\n");
  auto session = moto->gap_filled_session();
  const Json period = {{"Start", "2026-01-01"}, {"End", "2026-02-01"}};
  struct Case {
    std::string service, operation;
    Json params;
    std::string list;  // the member that must be an empty list
  };
  const std::vector<Case> cases = {
      {"s3", "ListBucketMetricsConfigurations", {{"Bucket", "gap-bucket"}}, ""},
      {"s3", "ListBucketIntelligentTieringConfigurations", {{"Bucket", "gap-bucket"}}, ""},
      {"bedrock", "ListProvisionedModelThroughputs", Json::object(), "provisionedModelSummaries"},
      {"bedrock", "ListImportedModels", Json::object(), "modelSummaries"},
      {"ec2", "DescribeReservedInstances", Json::object(), "ReservedInstances"},
      {"elasticache", "DescribeReservedCacheNodes", Json::object(), "ReservedCacheNodes"},
      {"redshift", "DescribeScheduledActions", Json::object(), "ScheduledActions"},
      {"ce", "GetSavingsPlansUtilizationDetails", {{"TimePeriod", period}}, "SavingsPlansUtilizationDetails"},
      {"ce", "GetSavingsPlansCoverage", {{"TimePeriod", period}}, "SavingsPlansCoverages"},
      {"ce", "GetSavingsPlansUtilization", {{"TimePeriod", period}}, "SavingsPlansUtilizationsByTime"},
      {"ce", "GetReservationUtilization", {{"TimePeriod", period}}, "UtilizationsByTime"},
      {"compute-optimizer", "GetEC2InstanceRecommendations", Json::object(), "instanceRecommendations"},
      {"compute-optimizer", "GetEBSVolumeRecommendations", Json::object(), "volumeRecommendations"},
      {"compute-optimizer", "GetLambdaFunctionRecommendations", Json::object(),
       "lambdaFunctionRecommendations"},
      {"cost-optimization-hub", "ListRecommendations", Json::object(), "items"},
      {"lambda",
       "ListProvisionedConcurrencyConfigs",
       {{"FunctionName", "any"}},
       "ProvisionedConcurrencyConfigs"},
      {"lambda", "ListFunctionUrlConfigs", {{"FunctionName", "any"}}, "FunctionUrlConfigs"},
      {"dynamodb", "DescribeKinesisStreamingDestination", {{"TableName", "any"}}, "KinesisDataStreamDestinations"},
      {"sagemaker", "ListMonitoringSchedules", Json::object(), "MonitoringScheduleSummaries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.operation);
    Json out;
    ASSERT_NO_THROW(out = session->client(c.service, "us-east-1")->call(c.operation, c.params));
    if (!c.list.empty()) {
      ASSERT_TRUE(out.contains(c.list)) << out.dump();
      EXPECT_EQ(out[c.list], Json::array());
    }
    EXPECT_FALSE(out.value("IsTruncated", false));
  }
  // Past the gaps, the emulator itself.
  const Json buckets = session->client("s3", "us-east-1")->call("ListBuckets");
  ASSERT_EQ(buckets["Buckets"].size(), 1u);
  EXPECT_EQ(buckets["Buckets"][0]["Name"], "gap-bucket");
}

TEST(EmulatorGaps, DescribeImagesBySnapshotKeepsTheImagesThatUseIt) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // The emulator gives a registered image a snapshot of its own: read it back from the image.
  const Json seeded = Json::parse(moto->run_python(R"(import boto3, json
ec2 = boto3.client('ec2')
ec2.register_image(Name='kept', RootDeviceName='/dev/xvda',
                   BlockDeviceMappings=[{'DeviceName': '/dev/xvda', 'Ebs': {'VolumeSize': 8}}])
image = ec2.describe_images(Owners=['self'])['Images'][0]
vol = ec2.create_volume(AvailabilityZone='us-east-1a', Size=1)
other = ec2.create_snapshot(VolumeId=vol['VolumeId'])['SnapshotId']
print(json.dumps({'image': image['ImageId'], 'used': image['BlockDeviceMappings'][0]['Ebs']['SnapshotId'],
                  'other': other}))
)"));
  auto ec2 = moto->gap_filled_session()->client("ec2", "us-east-1");
  auto images_using = [&](const std::vector<std::string>& snapshots, const Json& more_filters) {
    Json filters = more_filters;
    filters.push_back({{"Name", "block-device-mapping.snapshot-id"}, {"Values", snapshots}});
    const Json out = ec2->call("DescribeImages", {{"Owners", {"self"}}, {"Filters", filters}});
    std::vector<std::string> ids;
    for (const auto& image : out["Images"]) ids.push_back(image["ImageId"].get<std::string>());
    return ids;
  };
  const std::string image = seeded["image"], used = seeded["used"], other = seeded["other"];
  EXPECT_EQ(images_using({used}, Json::array()), std::vector<std::string>{image});
  EXPECT_EQ(images_using({other, used}, Json::array()), std::vector<std::string>{image});
  EXPECT_TRUE(images_using({other}, Json::array()).empty());
  // The other filters still apply, renumbered for the emulator.
  EXPECT_TRUE(images_using({used}, Json::array({{{"Name", "name"}, {"Values", {"not-it"}}}})).empty());
  EXPECT_EQ(images_using({used}, Json::array({{{"Name", "name"}, {"Values", {"kept"}}}})),
            std::vector<std::string>{image});
}

// Every read of the reference map that needs no input (each source read once per region, and every
// listing a source follows) answers an ordinary account's scan: what the emulator lacks is answered
// empty in its protocol, so an emulator scan of an ordinary account stays complete. A real AWS error the
// emulator answers still reaches the caller.
TEST(EmulatorGaps, EveryReferenceMapReadWithoutInputIsAnswered) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  auto session = moto->gap_filled_session();
  const Json table = Json::parse(*embedded::get("data/reference_sources.json"));
  std::set<std::pair<std::string, std::string>> done;
  std::vector<std::string> failures;
  std::size_t reads = 0;
  for (const auto& source : table["sources"]) {
    std::string service = source["service"];
    std::vector<std::pair<std::string, Json>> calls;
    if (source["follows"].is_object()) {
      // The first listing of a chain (the others need its items), in its own service.
      const Json* first = &source["follows"];
      while (first->contains("follows") && (*first)["follows"].is_object()) first = &(*first)["follows"];
      service = first->value("service", service);
      calls.emplace_back((*first)["operation"].get<std::string>(), first->value("input", Json::object()));
    } else {
      calls.emplace_back(source["operation"].get<std::string>(), source["input"]);
    }
    for (const auto& [operation, input] : calls) {
      if (!done.insert({service, operation}).second) continue;
      ++reads;
      try {
        const std::string region = source["global"].get<bool>() ? source["home_region"].get<std::string>() : "us-east-1";
        // Asked of the emulator's account by its id where the table asks for the scanned account's.
        session->client(service, region)->call(operation, references::with_account_id(input, "123456789012"));
      } catch (const aws::ServiceError& e) {
        // "Nothing configured" (no registry policy) is an answer: the source was read.
        const bool absent = operation == source["operation"] &&
                            std::find(source["absent_codes"].begin(), source["absent_codes"].end(), e.code()) !=
                                source["absent_codes"].end();
        if (!absent) failures.push_back(service + " " + operation + ": " + e.what());
      } catch (const std::exception& e) {
        failures.push_back(service + " " + operation + ": " + e.what());
      }
    }
  }
  std::string text;
  for (const auto& f : failures) text += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads << " reads failed:" << text;

  // What the emulator answers as AWS does is not hidden: a bucket that does not exist.
  try {
    session->client("s3", "us-east-1")->call("GetBucketLogging", {{"Bucket", "no-such-bucket"}});
    ADD_FAILURE() << "a missing bucket's logging was answered";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "NoSuchBucket");
  }
}

// The list the filler answers from is what this emulator lacks: every listed read still answers the
// SDK's own request with an error page, and every other read of the reference map is answered.
TEST(EmulatorGaps, TheListedGapsAreWhatTheEmulatorLacks) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const std::string printed = moto->run_python(
      "import runpy, sys\n"
      "sys.argv = ['measure', '--emulator', '" + moto->url() + "', '--check']\n"
      "try:\n"
      "    runpy.run_path('" DROSSMARK_SOURCE_DIR "/scripts/measure_emulator_gaps.py', run_name='__main__')\n"
      "except SystemExit as e:\n"
      "    print('exit', e.code)\n");
  EXPECT_NE(printed.find("exit 0"), std::string::npos) << printed;
}

// A request the emulator cannot route for a read it has is the request's fault: the filler passes the
// error page through (the caller fails), never an empty answer that reads as "nothing names it". Here
// a record-set listing whose zone id kept its "/hostedzone/" prefix, and the same read well formed.
TEST(EmulatorGaps, AnErrorPageOfAReadTheEmulatorHasPassesThrough) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const std::string printed = moto->run_python(
      "import boto3, urllib.request, urllib.error\n"
      "zone = boto3.client('route53').create_hosted_zone(Name='example.com', CallerReference='r')['HostedZone']['Id']\n"
      "auth = 'AWS4-HMAC-SHA256 Credential=testing/20260101/us-east-1/route53/aws4_request, SignedHeaders=host, Signature=0'\n"
      "for path in ['/2013-04-01/hostedzone/' + urllib.parse.quote(zone, safe='') + '/rrset',\n"
      "             '/2013-04-01/hostedzone/' + zone.split('/')[-1] + '/rrset']:\n"
      "    request = urllib.request.Request('" + moto->gap_filled_url() + "' + path, headers={'Authorization': auth})\n"
      "    try:\n"
      "        answer = urllib.request.urlopen(request)\n"
      "        print(answer.status, b'ResourceRecordSets' in answer.read())\n"
      "    except urllib.error.HTTPError as e:\n"
      "        print(e.code)\n");
  EXPECT_EQ(printed, "404\n200 True\n");
}

}  // namespace
}  // namespace drossmark::testing
