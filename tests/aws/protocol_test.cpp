// Serialisation, validation, typed parsing and error parsing against the built-in service models:
// the shapes real services use (EC2 item lists, S3 keys and headers, query result wrappers).
#include <gtest/gtest.h>

#include <regex>

#include "aws/protocol.hpp"
#include "aws/wire.hpp"

using aws::HttpRequest;
using aws::HttpResponse;
using aws::Json;
using aws::ServiceModel;

namespace {

// The pointer that load returns is a temporary living until the end of the full expression, so the
// model stays usable for the whole call. Refusals are thrown from here, which is why the
// validation tests wrap this helper rather than look at a return value.
HttpRequest serialize(const std::string& service, const std::string& op, const Json& params) {
  return aws::serialize_request(*ServiceModel::load(service), op, params);
}

// Builds the answer by hand, so status alone decides whether a test exercises typed output or
// error parsing. The body and headers are taken by value and moved on, as the callers have no
// further use for them.
Json parse(const std::string& service, const std::string& op, int status, std::string body,
           std::map<std::string, std::string> headers = {}) {
  return aws::parse_response(*ServiceModel::load(service), op,
                             HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(body)});
}

// Turns the exception a failing answer raises into a value, so a test can compare its fields one
// by one. An exception that is not a ServiceError passes through and fails the calling test.
aws::ServiceError service_error(const std::string& service, const std::string& op, int status, std::string body,
                                std::map<std::string, std::string> headers = {}) {
  try {
    parse(service, op, status, std::move(body), std::move(headers));
  } catch (const aws::ServiceError& e) {
    // Returned by value: the reference is valid only inside the handler, so the caller needs its
    // own copy.
    return e;
  }
  // GoogleTest's fatal assertions work only in functions returning void, so this records a
  // non-fatal failure. The blank error below then lets the caller's comparisons run on and show
  // what was expected.
  ADD_FAILURE() << "no ServiceError for " << op;
  return aws::ServiceError("", "");
}

using Query = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// --- requests ------------------------------------------------------------------------------------

TEST(ProtocolRequest, Ec2FlattensListsWithCapitalisedNames) {
  // The brace depth matters: a list of name and value pairs becomes an object, and one more pair
  // of braces makes it a list holding that object. With one level fewer, Filters would be an
  // object and be refused.
  const auto req = serialize("ec2", "DescribeInstances",
                             {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"stopped", "stopping"}}}}},
                              {"MaxResults", 5},
                              {"DryRun", false}});
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/");
  // List indexes start at 1 and follow the name directly, with no "member" part between them.
  // Filters and Values travel under their wire names Filter and Value, so Values[1] of the first
  // filter is Filter.1.Value.2. DryRun=false shows that a false value is still sent, not taken as
  // absent.
  EXPECT_EQ(req.body,
            "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=instance-state-name&Filter.1.Value.1=stopped&"
            "Filter.1.Value.2=stopping&MaxResults=5&DryRun=false");
  EXPECT_EQ(req.headers.at("Content-Type"), "application/x-www-form-urlencoded");
}

// One timestamp comes as text with an offset and one as epoch seconds with a fraction; both must
// end up as UTC text.
TEST(ProtocolRequest, QueryMembersAndTimestampsInEitherForm) {
  const auto req = serialize("cloudwatch", "GetMetricStatistics",
                             {{"Namespace", "AWS/EC2"},
                              {"MetricName", "CPUUtilization"},
                              {"Dimensions", {{{"Name", "InstanceId"}, {"Value", "i-1"}}}},
                              {"StartTime", "2024-05-01T00:00:00+02:00"},
                              {"EndTime", 1714557600.5},
                              {"Period", 3600},
                              {"Statistics", {"Average"}}});
  // Midnight at +02:00 is 22:00 UTC on the day before, hence 2024-04-30T22:00:00Z. The half second
  // of 1714557600.5 is written with six digits, while a whole second gets no fraction at all.
  // Unlike EC2, lists here carry a "member" part before the index. Colons and slashes are
  // percent-encoded because this is a form body.
  EXPECT_EQ(req.body,
            "Action=GetMetricStatistics&Version=2010-08-01&Namespace=AWS%2FEC2&MetricName=CPUUtilization&"
            "Dimensions.member.1.Name=InstanceId&Dimensions.member.1.Value=i-1&StartTime=2024-04-30T22%3A00%3A00Z&"
            "EndTime=2024-05-01T10%3A00%3A00.500000Z&Period=3600&Statistics.member.1=Average");
  // Without parameters the body is just the action and version, with no trailing separator.
  EXPECT_EQ(serialize("sts", "GetCallerIdentity", Json::object()).body, "Action=GetCallerIdentity&Version=2011-06-15");
}

TEST(ProtocolRequest, JsonTargetsAndBodies) {
  const auto req = serialize("dynamodb", "ListTables", {{"Limit", 10}, {"ExclusiveStartTableName", "t"}});
  EXPECT_EQ(req.headers.at("X-Amz-Target"), "DynamoDB_20120810.ListTables");
  EXPECT_EQ(req.headers.at("Content-Type"), "application/x-amz-json-1.0");
  // The body is parsed before comparing, so spacing in the JSON text does not matter.
  EXPECT_EQ(Json::parse(req.body), (Json{{"Limit", 10}, {"ExclusiveStartTableName", "t"}}));
  const auto ce = serialize("ce", "GetCostAndUsage",
                            {{"TimePeriod", {{"Start", "2024-04-01"}, {"End", "2024-05-01"}}},
                             {"Granularity", "MONTHLY"},
                             {"Metrics", {"UnblendedCost"}}});
  // The JSON version in the content type differs by service: 1.1 here, 1.0 for DynamoDB above.
  EXPECT_EQ(ce.headers.at("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(Json::parse(ce.body)["TimePeriod"]["Start"], "2024-04-01");
  // An operation called with no parameters still sends an empty JSON object, not an empty body.
  EXPECT_EQ(serialize("organizations", "ListAccounts", Json::object()).body, "{}");
}

// Covers the three sources of the token: generated by default, produced by a function the caller
// supplies, and given outright as a parameter.
TEST(ProtocolRequest, IdempotencyTokenFilledWhenAbsent) {
  const auto model = ServiceModel::load("athena");
  const auto req = aws::serialize_request(*model, "StartQueryExecution", {{"QueryString", "SELECT 1"}});
  // Converting to a string throws if the member is absent, so a token that was not filled in fails
  // here, before the pattern is tried.
  const std::string token = Json::parse(req.body)["ClientRequestToken"];
  // The pattern is a random (version 4) UUID in lower case: the third group must start with 4 and
  // the fourth with 8, 9, a or b. regex_match needs the whole text to fit, so extra characters
  // fail too.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  const auto fixed = aws::serialize_request(*model, "StartQueryExecution", {{"QueryString", "SELECT 1"}},
                                            aws::SerializeOptions{.idempotency_token = [] { return std::string("tok"); }});
  EXPECT_EQ(Json::parse(fixed.body)["ClientRequestToken"], "tok");
  // A token passed by the caller must win over the generated one: it is what makes a repeated
  // request recognisable as the same one.
  const auto given = aws::serialize_request(*model, "StartQueryExecution",
                                            {{"QueryString", "SELECT 1"}, {"ClientRequestToken", "mine"}});
  EXPECT_EQ(Json::parse(given.body)["ClientRequestToken"], "mine");
}

TEST(ProtocolRequest, S3KeysPercentEncodedWithGreedySlashesKept) {
  const auto get = serialize("s3", "GetObject", {{"Bucket", "my-bucket"}, {"Key", "scans/2024/a b+c~ü.json"}});
  EXPECT_EQ(get.method, "GET");
  // Slashes in the key stay as path separators. The space becomes %20 and not a plus sign, the
  // real plus becomes %2B, the tilde is left alone, and ü is encoded as its two UTF-8 bytes, C3
  // and BC.
  EXPECT_EQ(get.path, "/my-bucket/scans/2024/a%20b%2Bc~%C3%BC.json");
  EXPECT_TRUE(get.body.empty());
  // A request without a body must not announce a content type.
  EXPECT_EQ(get.headers.count("Content-Type"), 0u);

  const auto list = serialize("s3", "ListObjectsV2", {{"Bucket", "b"}, {"Prefix", "scans/"}, {"ContinuationToken", "t=1&x"}});
  EXPECT_EQ(list.path, "/b");
  // The query is kept as raw pairs, so "t=1&x" appears here unescaped. The comparison covers order
  // and repeats as well, since Query is a vector. The list-type entry was not among the
  // parameters; it belongs to the operation itself.
  EXPECT_EQ(list.query, (Query{{"list-type", "2"}, {"prefix", "scans/"}, {"continuation-token", "t=1&x"}}));
  // A query name without a value is kept as a pair with an empty second part, since the name alone
  // selects the operation.
  EXPECT_EQ(serialize("s3", "GetBucketTagging", {{"Bucket", "b"}}).query, (Query{{"tagging", ""}}));
  EXPECT_EQ(serialize("s3", "ListBuckets", Json::object()).path, "/");
  // A label is never dropped silently: an empty key would address the bucket itself.
  EXPECT_THROW(serialize("s3", "GetObject", {{"Bucket", "b"}, {"Key", ""}}), aws::ParamValidationError);
}

TEST(ProtocolRequest, S3PutObjectBodyMetadataAndHeaders) {
  const auto put = serialize("s3", "PutObject",
                             {{"Bucket", "b"},
                              {"Key", "k.json"},
                              {"Body", "{\"a\":1}"},
                              {"ContentType", "application/json"},
                              {"Metadata", {{"drossmark-version", "1"}, {"scan-id", "s-1"}}},
                              {"ServerSideEncryption", "aws:kms"},
                              {"SSEKMSKeyId", "alias/k"}});
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/b/k.json");
  // The Body member is the whole payload and is sent as it stands: it is neither quoted again nor
  // wrapped in an object with the other members, which go to the path and headers.
  EXPECT_EQ(put.body, "{\"a\":1}");
  EXPECT_EQ(put.headers.at("Content-Type"), "application/json");
  // Each key of the Metadata map is appended to a common header prefix, giving one header per
  // entry.
  EXPECT_EQ(put.headers.at("x-amz-meta-drossmark-version"), "1");
  EXPECT_EQ(put.headers.at("x-amz-meta-scan-id"), "s-1");
  EXPECT_EQ(put.headers.at("x-amz-server-side-encryption"), "aws:kms");
  EXPECT_EQ(put.headers.at("x-amz-server-side-encryption-aws-kms-key-id"), "alias/k");
  // Without a content type the body is sent as bytes.
  EXPECT_EQ(serialize("s3", "PutObject", {{"Bucket", "b"}, {"Key", "k"}, {"Body", "x"}}).headers.at("Content-Type"),
            "application/octet-stream");
}

TEST(ProtocolRequest, S3XmlPayloadWithNamespace) {
  const auto req = serialize("s3", "CreateBucket",
                             {{"Bucket", "b"}, {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/b");
  // Only the configuration structure forms the document; Bucket has already gone into the path.
  // The namespace is declared once, on the root element, and the child inherits it. The match is
  // on exact text, so added whitespace or an XML declaration would fail it.
  EXPECT_EQ(req.body,
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(req.headers.at("Content-Type"), "application/xml");
  // When the member that makes up the payload is absent, the body is empty rather than an empty
  // element.
  EXPECT_TRUE(serialize("s3", "CreateBucket", {{"Bucket", "b"}}).body.empty());
}

TEST(ProtocolRequest, RestJsonLabelsAndQuery) {
  const auto get = serialize("lambda", "GetFunction", {{"FunctionName", "arn:aws:lambda:us-east-1:123456789012:function:f"}});
  EXPECT_EQ(get.method, "GET");
  // Colons in the label are encoded as %3A, so the whole ARN remains a single path segment.
  EXPECT_EQ(get.path, "/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Afunction%3Af");
  EXPECT_TRUE(get.body.empty());
  const auto list = serialize("lambda", "ListFunctions", {{"MaxItems", 50}, {"Marker", "m/1"}});
  // Integers become text in the query, and the slash in the marker stays raw, as these pairs are
  // not yet encoded.
  EXPECT_EQ(list.query, (Query{{"MaxItems", "50"}, {"Marker", "m/1"}}));
}

// --- validation -----------------------------------------------------------------------------------

// Route 53 writes its ids with their kind in front; a zone id passed on as ListHostedZones wrote it
// must reach the path bare, in a label as in a query.
TEST(ProtocolRequest, Route53IdsLoseTheirKindPrefix) {
  struct Case {
    const char* operation;
    Json params;
    const char* path;
    Query query;
  };
  // The first two rows must give the same path, with the prefix and without it. The last two put
  // the id in the query, and the fourth has another kind of prefix, so the stripping cannot be
  // tied to hosted zones alone.
  const Case cases[] = {
      {"ListResourceRecordSets", {{"HostedZoneId", "/hostedzone/Z1D633PJN98FT9"}}, "/2013-04-01/hostedzone/Z1D633PJN98FT9/rrset", {}},
      {"ListResourceRecordSets", {{"HostedZoneId", "Z1D633PJN98FT9"}}, "/2013-04-01/hostedzone/Z1D633PJN98FT9/rrset", {}},
      {"ListQueryLoggingConfigs", {{"HostedZoneId", "/hostedzone/Z1D633PJN98FT9"}}, "/2013-04-01/queryloggingconfig",
       {{"hostedzoneid", "Z1D633PJN98FT9"}}},
      {"ListHostedZones", {{"DelegationSetId", "/delegationset/N9INWVYQ6Q0FN"}}, "/2013-04-01/hostedzone",
       {{"delegationsetid", "N9INWVYQ6Q0FN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const auto req = serialize("route53", c.operation, c.params);
    EXPECT_EQ(req.path, c.path);
    // For the label rows the expected query is empty, so this also checks that the id does not
    // turn up in both places.
    EXPECT_EQ(req.query, c.query);
  }
  // Another service's member of the same name keeps its text.
  const auto other = serialize("ec2", "DescribeInstances", {{"Filters", {{{"Name", "tag:Zone"}, {"Values", {"/hostedzone/Z1"}}}}}});
  // In a form body the slash is written %2F, so finding it between the kind and the id shows that
  // the prefix was kept.
  EXPECT_NE(other.body.find("hostedzone%2FZ1"), std::string::npos);
}

// Each row holds the parameters of one refused call and the fragments its message must contain.
// Checking fragments leaves the rest of the wording free to change.
TEST(ProtocolValidation, RefusesBadParametersNamingOperationAndPath) {
  struct Case {
    std::string service, op;
    Json params;
    std::vector<std::string> expected;  // substrings of the message
  };
  // Types are strict: neither the text "5" nor the number 5.0 passes as an integer. Paths use
  // zero-based indexes, so the number in {"a", 1} is reported as Filters[0].Values[1], unlike the
  // one-based names on the wire. The first ce row expects two missing parameters in one message,
  // so validation must not stop at the first problem.
  const std::vector<Case> cases = {
      {"s3", "GetObject", {{"Bucket", "b"}}, {"GetObject", "missing required parameter Key"}},
      {"ec2", "DescribeInstances", {{"MaxResults", "5"}}, {"parameter MaxResults", "expected an integer", "\"5\""}},
      {"ec2", "DescribeInstances", {{"MaxResults", 5.0}}, {"parameter MaxResults", "expected an integer"}},
      {"ec2", "DescribeInstances", {{"Filters", {{{"Nmae", "x"}}}}}, {"unknown parameter Filters[0].Nmae", "valid: Name, Values"}},
      {"ec2", "DescribeInstances", {{"Filters", {{"Name", "x"}}}}, {"parameter Filters", "expected a list"}},
      {"ec2", "DescribeInstances", {{"Filters", {{{"Name", "x"}, {"Values", {"a", 1}}}}}}, {"parameter Filters[0].Values[1]", "expected a string"}},
      {"ec2", "DescribeVolumes", {{"DryRun", "yes"}}, {"parameter DryRun", "expected a boolean"}},
      {"cloudwatch", "GetMetricStatistics",
       {{"Namespace", "AWS/EC2"}, {"MetricName", "m"}, {"StartTime", "yesterday"}, {"EndTime", 1}, {"Period", 60}},
       {"parameter StartTime", "timestamp"}},
      {"ce", "GetCostAndUsage", {{"Granularity", "MONTHLY"}}, {"missing required parameter TimePeriod", "missing required parameter Metrics"}},
      {"ce", "GetCostAndUsage",
       {{"TimePeriod", {{"Start", "2024-04-01"}}}, {"Granularity", "MONTHLY"}, {"Metrics", {"UnblendedCost"}}},
       {"missing required parameter TimePeriod.End"}},
      {"sts", "GetCallerIdentity", {{"Foo", 1}}, {"GetCallerIdentity", "unknown parameter Foo"}},
      {"dynamodb", "ListTables", Json::array(), {"ListTables", "must be a map"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.params.dump());
    // EXPECT_THROW would check only the type; catching by hand gives access to the message. An
    // exception of another type leaves the loop and ends the test, so later rows would not run.
    try {
      serialize(c.service, c.op, c.params);
      ADD_FAILURE() << "accepted";
    } catch (const aws::ParamValidationError& e) {
      for (const auto& part : c.expected) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST(ProtocolValidation, AcceptsNullsAsAbsentAndTimestampsInAnyForm) {
  // The null parameter leaves no trace in the body, not even an empty MaxResults.
  EXPECT_EQ(serialize("ec2", "DescribeVolumes", {{"MaxResults", nullptr}}).body, "Action=DescribeVolumes&Version=2016-11-15");
  // The whole-number float is accepted here, although validation refuses 5.0 where an integer is
  // expected: a timestamp may have a fraction, a count may not.
  for (const Json& t : {Json("2024-05-01T10:00:00Z"), Json("2024-05-01T10:00:00"), Json("2024-05-01"), Json(1714557600),
                        Json(1714557600.0)}) {
    SCOPED_TRACE(t.dump());
    const auto req = serialize("cloudwatch", "GetMetricStatistics",
                               {{"Namespace", "AWS/EC2"}, {"MetricName", "m"}, {"StartTime", t}, {"EndTime", t}, {"Period", 60}});
    // Only the date is compared, because the date-only form carries no 10:00 and would not match
    // the full text of the others.
    EXPECT_NE(req.body.find("StartTime=2024-05-01T"), std::string::npos) << req.body;
  }
  // An operation the model does not have is refused as well. EXPECT_THROW also accepts types
  // derived from aws::Error.
  EXPECT_THROW(serialize("sts", "NoSuchOperation", Json::object()), aws::Error);
}

// --- typed output -----------------------------------------------------------------------------------

TEST(ProtocolResponse, Ec2ItemListsOfOneStayListsAndValuesAreTyped) {
  // The answer holds one volume with one tag and an empty attachmentSet, the cases where a reader
  // guided by the XML alone could not tell a list from a single value.
  const Json out = parse("ec2", "DescribeVolumes", 200,
                         R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>r-1</requestId>
    <volumeSet><item>
      <volumeId>vol-1</volumeId><size>8</size><encrypted>false</encrypted><iops>3000</iops>
      <createTime>2024-05-01T10:00:00.000Z</createTime>
      <tagSet><item><key>Name</key><value>a</value></item></tagSet>
      <attachmentSet/>
    </item></volumeSet>
    <nextToken>n-2</nextToken>
</DescribeVolumesResponse>)");
  // Single items remain lists of one, and the empty element gives an empty list instead of a
  // missing member. Numbers and booleans have their own types, a zero fraction of a second is
  // dropped from the time, and requestId does not appear in the output.
  const Json expected = {{"NextToken", "n-2"},
                         {"Volumes",
                          {{{"Iops", 3000},
                            {"Tags", {{{"Key", "Name"}, {"Value", "a"}}}},
                            {"VolumeId", "vol-1"},
                            {"Size", 8},
                            {"CreateTime", "2024-05-01T10:00:00+00:00"},
                            {"Attachments", Json::array()},
                            {"Encrypted", false}}}}};
  // Both sides pass through nlohmann::json, which sorts its keys, so the order of members does not
  // affect the result.
  EXPECT_EQ(nlohmann::json::parse(out.dump()), nlohmann::json::parse(expected.dump()));
}

TEST(ProtocolResponse, QueryResultWrapper) {
  const Json out = parse("sts", "GetCallerIdentity", 200, R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetCallerIdentityResult>
    <Arn>arn:aws:iam::123456789012:user/alice</Arn><UserId>AIDA1</UserId><Account>123456789012</Account>
  </GetCallerIdentityResult>
  <ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>
</GetCallerIdentityResponse>)");
  // The members come out of the result wrapper and sit at the top level, while ResponseMetadata is
  // left out. Account has nothing but digits, yet stays a string.
  EXPECT_EQ(out, (Json{{"UserId", "AIDA1"}, {"Account", "123456789012"}, {"Arn", "arn:aws:iam::123456789012:user/alice"}}));
}

TEST(ProtocolResponse, JsonEpochTimestampsBecomeIsoText) {
  const Json out = parse("dynamodb", "DescribeTable", 200,
                         R"({"Table":{"TableName":"t","CreationDateTime":1714557600.123,"ItemCount":5,"TableSizeBytes":100,
                             "ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5,
                             "LastIncreaseDateTime":1714557600,"LastDecreaseDateTime":253402300799}}})");
  // 1714557600.123 has no exact binary form, so the expected .123000 holds only if the fraction
  // comes out at the nearest microsecond.
  EXPECT_EQ(out["Table"]["CreationDateTime"], "2024-05-01T10:00:00.123000+00:00");
  EXPECT_EQ(out["Table"]["ProvisionedThroughput"]["LastIncreaseDateTime"], "2024-05-01T10:00:00+00:00");
  // 253402300799 is the last whole second of the year 9999, and it does not fit in 32 bits.
  EXPECT_EQ(out["Table"]["ProvisionedThroughput"]["LastDecreaseDateTime"], "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(out["Table"]["ItemCount"], 5);
  // Comparing with 5 would also succeed for 5.0, so the integer type needs its own check.
  EXPECT_TRUE(out["Table"]["ItemCount"].is_number_integer());
}

TEST(ProtocolResponse, S3FlattenedListsHeadersAndMetadata) {
  const Json list = parse("s3", "ListObjectsV2", 200, R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>scans/</Prefix><KeyCount>1</KeyCount>
<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated><Contents><Key>scans/a.json</Key>
<LastModified>2024-05-01T10:00:00.500Z</LastModified><ETag>"e1"</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass>
</Contents></ListBucketResult>)");
  ASSERT_TRUE(list["Contents"].is_array());
  // Fatal on purpose: the lines below index element 0, which is undefined on an empty constant
  // list.
  ASSERT_EQ(list["Contents"].size(), 1u);
  EXPECT_EQ(list["Contents"][0]["Key"], "scans/a.json");
  EXPECT_EQ(list["Contents"][0]["LastModified"], "2024-05-01T10:00:00.500000+00:00");
  EXPECT_EQ(list["Contents"][0]["Size"], 3);
  EXPECT_EQ(list["IsTruncated"], false);
  EXPECT_EQ(list["KeyCount"], 1);

  // The body is empty, so everything in the output must come from headers: the length as an
  // integer, the HTTP date as ISO text, and the ETag with its quotes kept.
  const Json head = parse("s3", "HeadObject", 200, "",
                          {{"content-length", "11"},
                           {"last-modified", "Wed, 01 May 2024 10:00:00 GMT"},
                           {"etag", "\"e1\""},
                           {"x-amz-meta-drossmark-version", "1"},
                           {"expires", "not a date"},
                           {"x-amz-request-id", "r-1"}});
  EXPECT_EQ(head["ContentLength"], 11);
  EXPECT_EQ(head["LastModified"], "2024-05-01T10:00:00+00:00");
  // The prefix is removed from the header name to give the map key, so this mirrors what PutObject
  // does with Metadata. The request id header has a different prefix and must not be picked up.
  EXPECT_EQ(head["Metadata"], (Json{{"drossmark-version", "1"}}));
  EXPECT_EQ(head["ETag"], "\"e1\"");
  EXPECT_FALSE(head.contains("Expires"));  // an unreadable header is left out, not fatal

  const Json get = parse("s3", "GetObject", 200, "{\"scan\":1}", {{"content-type", "application/json"}});
  // The object's content is returned as text even when it looks like JSON and is declared as such.
  EXPECT_EQ(get["Body"], "{\"scan\":1}");
  EXPECT_EQ(get["ContentType"], "application/json");
  // Here the root element is itself the value: its text becomes the member, with no wrapper to
  // step into.
  EXPECT_EQ(parse("s3", "GetBucketLocation", 200,
                  R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-west-1</LocationConstraint>)"),
            (Json{{"LocationConstraint", "eu-west-1"}}));
}

// --- errors ---------------------------------------------------------------------------------------

TEST(ProtocolErrors, EveryProtocolsErrorFormat) {
  struct Case {
    std::string service, op;
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string code, message, request_id;
  };
  // The sources differ by protocol. S3 has Error as the root, EC2 nests it in Errors and spells
  // RequestID, and STS puts RequestId beside Error. JSON codes lose all up to the "#" in __type,
  // or all from the ":" in the error type header, and the message may be spelt either way. With an
  // empty body, code and message follow from the status, so 404 gives NotFound; with an unreadable
  // one, the message also says that the details were lost.
  const std::vector<Case> cases = {
      {"s3", "HeadObject", 404, "", {{"x-amz-request-id", "r-404"}}, "NotFound", "Not Found", "r-404"},
      {"s3", "HeadObject", 403, "", {}, "Forbidden", "Forbidden", ""},
      {"s3", "GetObject", 404,
       "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
       "<Key>k</Key><RequestId>r-s3</RequestId></Error>",
       {}, "NoSuchKey", "The specified key does not exist.", "r-s3"},
      {"ec2", "DescribeVolumes", 400,
       "<Response><Errors><Error><Code>InvalidVolume.NotFound</Code><Message>The volume 'vol-1' does not exist.</Message>"
       "</Error></Errors><RequestID>r-ec2</RequestID></Response>",
       {}, "InvalidVolume.NotFound", "The volume 'vol-1' does not exist.", "r-ec2"},
      {"sts", "AssumeRole", 403,
       "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type><Code>AccessDenied</Code>"
       "<Message>not authorized</Message></Error><RequestId>r-sts</RequestId></ErrorResponse>",
       {}, "AccessDenied", "not authorized", "r-sts"},
      {"dynamodb", "DescribeTable", 400,
       R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})",
       {{"x-amzn-requestid", "r-ddb"}}, "ResourceNotFoundException", "Requested resource not found", "r-ddb"},
      {"ce", "GetCostAndUsage", 400, R"({"__type":"ThrottlingException","Message":"Rate exceeded"})", {},
       "ThrottlingException", "Rate exceeded", ""},
      {"lambda", "ListFunctions", 429, R"({"message":"Rate exceeded"})",
       {{"x-amzn-errortype", "TooManyRequestsException:http://internal.amazon.com/"}}, "TooManyRequestsException",
       "Rate exceeded", ""},
      {"ec2", "DescribeInstances", 503, "<html><body>Service Unavailable</body></html>", {}, "ServiceUnavailable",
       "Service Unavailable (the error details in the answer could not be read)", ""},
      {"dynamodb", "ListTables", 500, "{\"__type\":", {}, "InternalError",
       "Internal Server Error (the error details in the answer could not be read)", ""},
  };
  // Every field is compared without stopping at the first mismatch, so one run shows all that is
  // wrong with a format; the trace names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.op + " " + std::to_string(c.status));
    const auto e = service_error(c.service, c.op, c.status, c.body, c.headers);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.http_status(), c.status);
    EXPECT_EQ(e.operation(), c.op);
    EXPECT_EQ(e.request_id(), c.request_id);
  }
  // The complete text of what() is fixed here, including the code, the operation and the message
  // in their places.
  EXPECT_STREQ(service_error("s3", "HeadObject", 404, "").what(),
               "An error occurred (NotFound) when calling the HeadObject operation: Not Found");
}

TEST(ProtocolErrors, MalformedSuccessfulAnswersAreClearErrors) {
  struct Case {
    std::string service, op, body, expected;
  };
  // The rows cover truncated input, wrong types and numbers out of range. Counted in microseconds,
  // 17053105314600.5 seconds is about 1.7e19, beyond the 9.2e18 a signed 64-bit integer holds;
  // 99999999999999 seconds is about 1e20. A plain string where a list is expected is refused, not
  // wrapped into a list of one.
  const std::vector<Case> cases = {
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1", "invalid XML"},
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><size>eight</size></item></volumeSet></DescribeVolumesResponse>",
       "Volumes[0].Size"},
      {"dynamodb", "ListTables", R"({"TableNames": ["a",)", "invalid JSON"},
      {"dynamodb", "ListTables", R"({"TableNames": "a"})", "expected a list for TableNames"},
      {"dynamodb", "DescribeTable", R"({"Table": {"CreationDateTime": "soon"}})", "Table.CreationDateTime"},
      // Numbers no integer or timestamp holds (their casts would overflow).
      {"dynamodb", "DescribeTable", R"({"Table": {"ItemCount": 3e86}})", "Table.ItemCount"},
      {"dynamodb", "DescribeTable", R"({"Table": {"CreationDateTime": 17053105314600.5}})", "Table.CreationDateTime"},
      {"s3", "ListObjectsV2", "<ListBucketResult><Contents><LastModified>99999999999999</LastModified></Contents></ListBucketResult>",
       "Contents[0].LastModified"},
      {"s3", "ListObjectsV2", "<ListBucketResult><Contents><Size>3", "invalid XML"},
      {"sts", "GetCallerIdentity", "not xml at all", "invalid XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    try {
      // The status is 200, so a failure must be reported as an answer that cannot be read, not as
      // an error the service sent.
      parse(c.service, c.op, 200, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const aws::ServiceError& e) {
      // Handlers are tried in order, so the more specific type has to come first for this failure
      // to be told apart from the expected one.
      ADD_FAILURE() << "a service error for a malformed answer: " << e.what();
    } catch (const aws::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("malformed answer to"), std::string::npos) << what;
      EXPECT_NE(what.find(c.op), std::string::npos) << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
  }
  // An empty successful answer is an empty result, not an error.
  EXPECT_EQ(parse("sts", "GetCallerIdentity", 200, ""), Json::object());
  // An empty text is not valid JSON, so this case has to be recognised before the body is parsed.
  EXPECT_EQ(parse("dynamodb", "ListTables", 200, ""), Json::object());
}
