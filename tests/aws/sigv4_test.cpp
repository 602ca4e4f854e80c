#include "aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using aws::sigv4::Request;

namespace {

// The conformance data is carried by the repository (tests/data/aws-conformance, with its licence and
// sources); DROSSMARK_AWS_CONFORMANCE_DIR points at another copy.
fs::path suite_dir() {
  if (const char* dir = std::getenv("DROSSMARK_AWS_CONFORMANCE_DIR"); dir && *dir) return fs::path(dir) / "sigv4";
  return fs::path(DROSSMARK_SOURCE_DIR) / "tests" / "data" / "aws-conformance" / "sigv4";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A raw ".req" file: request line, headers (folded lines start with white space), blank line, body.
Request parse_req(const std::string& text) {
  Request r;
  std::size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string qs = target.substr(q + 1);
    std::size_t i = 0;
    while (i <= qs.size()) {
      std::size_t amp = qs.find('&', i);
      if (amp == std::string::npos) amp = qs.size();
      std::string kv = qs.substr(i, amp - i);
      if (!kv.empty()) {
        std::size_t eq = kv.find('=');
        r.query.emplace_back(aws::sigv4::uri_decode(kv.substr(0, eq)),
                             eq == std::string::npos ? "" : aws::sigv4::uri_decode(kv.substr(eq + 1)));
      }
      i = amp + 1;
    }
  }
  std::size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    std::string l = text.substr(pos, e - pos);
    pos = e + 1;
    if (l.empty()) {
      r.body = pos < text.size() ? text.substr(pos) : "";
      break;
    }
    if ((l[0] == ' ' || l[0] == '\t') && !r.headers.empty()) {
      r.headers.back().second += "\n" + l;
      continue;
    }
    std::size_t colon = l.find(':');
    r.headers.emplace_back(l.substr(0, colon), l.substr(colon + 1));
  }
  return r;
}

aws::sigv4::Params suite_params() {
  return {.region = "us-east-1", .service = "service", .time = drossmark::Timestamp::utc(2015, 8, 30, 12, 36, 0)};
}

}  // namespace

// Every case of the published suite: canonical request, string to sign and Authorization header.
TEST(SigV4, ConformanceSuite) {
  ASSERT_TRUE(fs::exists(suite_dir())) << "no SigV4 suite at " << suite_dir();
  int cases = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suite_dir())) {
    if (entry.path().extension() != ".req") continue;
    fs::path base = entry.path();
    base.replace_extension();
    std::string name = base.filename().string();
    SCOPED_TRACE(name);
    Request req = parse_req(read_file(entry.path()));
    std::string creq = read_file(base.string() + ".creq");
    aws::Credentials creds{.access_key_id = "AKIDEXAMPLE",
                           .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    // The token is signed when the expected canonical request carries it (the "header after" case
    // adds it only once signed, which is the same as signing without one).
    std::size_t tok = creq.find("x-amz-security-token:");
    if (tok != std::string::npos) {
      std::size_t start = tok + std::string("x-amz-security-token:").size();
      creds.session_token = creq.substr(start, creq.find('\n', start) - start);
    }
    auto out = aws::sigv4::sign(req, creds, suite_params());
    EXPECT_EQ(out.canonical_request, creq);
    EXPECT_EQ(out.string_to_sign, read_file(base.string() + ".sts"));
    EXPECT_EQ(out.authorization, read_file(base.string() + ".authz"));
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

// S3 signs the path as sent and the payload hash header (the example of the S3 signing guide).
TEST(SigV4, S3HeaderSigningKeepsPathAndSignsContentHash) {
  Request req{.method = "GET", .path = "/test.txt",
              .headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}}};
  aws::Credentials creds{.access_key_id = "AKIAIOSFODNN7EXAMPLE",
                         .secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  aws::sigv4::Params p{.region = "us-east-1", .service = "s3", .time = drossmark::Timestamp::utc(2013, 5, 24), .s3 = true};
  auto out = aws::sigv4::sign(req, creds, p);
  EXPECT_EQ(out.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  bool has_hash = false;
  for (const auto& [k, v] : req.headers)
    if (k == "X-Amz-Content-Sha256") has_hash = v == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(has_hash);

  // No normalisation for S3: "a//b/../c" is a key, not a path to tidy.
  EXPECT_EQ(aws::sigv4::canonical_uri("/bucket/a//b/../c", true), "/bucket/a//b/../c");
  EXPECT_EQ(aws::sigv4::canonical_uri("/a%20b", false), "/a%2520b");

  aws::sigv4::Params unsigned_p = p;
  unsigned_p.unsigned_payload = true;
  Request put{.method = "PUT", .path = "/k", .headers = {{"Host", "h"}}, .body = "data"};
  aws::sigv4::sign(put, creds, unsigned_p);
  EXPECT_NE(std::find(put.headers.begin(), put.headers.end(),
                      std::pair<std::string, std::string>{"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}),
            put.headers.end());
}

// A thread keeps the signing keys it derived: a key must never serve another secret, day, region or
// service. Signing a mix of them in one thread agrees with signing each in a thread of its own.
TEST(SigV4, SigningKeysKeptPerThreadNeverServeOtherInputs) {
  struct Input {
    std::string secret, region, service;
    drossmark::Timestamp day;
  };
  const std::vector<Input> inputs = {
      {"secret-a", "us-east-1", "s3", drossmark::Timestamp::utc(2013, 5, 24)},
      {"secret-b", "us-east-1", "s3", drossmark::Timestamp::utc(2013, 5, 24)},
      {"secret-a", "eu-west-1", "s3", drossmark::Timestamp::utc(2013, 5, 24)},
      {"secret-a", "us-east-1", "ec2", drossmark::Timestamp::utc(2013, 5, 24)},
      {"secret-a", "us-east-1", "s3", drossmark::Timestamp::utc(2013, 5, 25)},
      // The parts joined the same way must still differ.
      {"secret-a1", "", "s3", drossmark::Timestamp::utc(2013, 5, 24)},
      {"secret-a", "1", "s3", drossmark::Timestamp::utc(2013, 5, 24)},
  };
  auto sign = [](const Input& in) {
    Request req{.method = "GET", .path = "/", .headers = {{"Host", "example.com"}}};
    aws::sigv4::Params p{.region = in.region, .service = in.service, .time = in.day};
    return aws::sigv4::sign(req, aws::Credentials{.access_key_id = "AKID", .secret_access_key = in.secret}, p)
        .authorization;
  };
  std::vector<std::string> fresh;
  for (const auto& in : inputs) std::thread([&] { fresh.push_back(sign(in)); }).join();
  std::set<std::string> distinct(fresh.begin(), fresh.end());
  EXPECT_EQ(distinct.size(), inputs.size());
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::size_t k = round == 0 ? i : inputs.size() - 1 - i;
      EXPECT_EQ(sign(inputs[k]), fresh[k]) << "input " << k << ", round " << round;
    }
}

// The presigned GET example of the S3 query-signing guide; expiry clamps to seven days.
TEST(SigV4, PresignedUrlMatchesPublishedExampleAndClampsExpiry) {
  aws::Credentials creds{.access_key_id = "AKIAIOSFODNN7EXAMPLE",
                         .secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  aws::sigv4::Params p{.region = "us-east-1", .service = "s3", .time = drossmark::Timestamp::utc(2013, 5, 24), .s3 = true};
  Request req{.method = "GET", .path = "/test.txt", .headers = {{"Host", "examplebucket.s3.amazonaws.com"}}};
  aws::sigv4::presign(req, creds, p, 86400);
  ASSERT_FALSE(req.query.empty());
  EXPECT_EQ(req.query.back().first, "X-Amz-Signature");
  EXPECT_EQ(req.query.back().second, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(aws::sigv4::query_string(req.query),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");

  for (auto [asked, expected] : std::vector<std::pair<int, std::string>>{{10 * 86400, "604800"}, {0, "1"}, {-5, "1"}}) {
    Request r{.method = "GET", .path = "/k", .headers = {{"Host", "b.s3.amazonaws.com"}}};
    aws::Credentials tmp = creds;
    tmp.session_token = "TOKEN";
    aws::sigv4::presign(r, tmp, p, asked);
    std::string expires, token;
    for (const auto& [k, v] : r.query) {
      if (k == "X-Amz-Expires") expires = v;
      if (k == "X-Amz-Security-Token") token = v;
    }
    EXPECT_EQ(expires, expected) << asked;
    EXPECT_EQ(token, "TOKEN");
  }
}
