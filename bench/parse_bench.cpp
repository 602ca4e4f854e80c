// P1: the typed parse of large AWS answers beside a bare DOM parse of the same bytes.
//   - ec2 DescribeInstances, 1,000 instances (XML) vs pugixml loading the same body, once indented as
//     EC2 answers and once compact (no whitespace between elements: less for pugixml to skip, the
//     same for the typed reader to build);
//   - compute-optimizer GetEC2InstanceRecommendations, 1,000 recommendations (JSON protocol) vs
//     nlohmann (the ordered Json the layer itself parses with) loading the same body.
// The answers are generated here from the models' own shapes (every member filled, wire names and list
// wrappers as the protocol writes them), so they follow the models without a committed fixture.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "aws/protocol.hpp"
#include "aws/wire.hpp"
#include "support/figure.hpp"

namespace {

using aws::Json;
using aws::protocol::ShapeRef;

// How many items a generated list holds, by the list's member name; everything else gets one.
using ListSizes = std::function<std::size_t(const std::string& member)>;

constexpr int kMaxDepth = 8;  // recursive shapes stop here

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A text shaped like what EC2 puts in such a member: identifiers, ARNs, addresses and DNS names at
// their real lengths, short words for states and settings.
std::string text_like(const std::string& member, std::size_t n) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%017llx",
                static_cast<unsigned long long>(n) * 2654435761ULL % 0xfffffffffffffULL);
  if (ends_with(member, "Arn")) return std::string("arn:aws:ec2:us-east-1:123456789012:resource/r-") + hex;
  if (member == "OwnerId" || member == "RequesterId" || member == "IpOwnerId") return "123456789012";
  if (ends_with(member, "Id") || member == "ClientToken") {
    std::string prefix;
    for (char c : member)
      if (c >= 'A' && c <= 'Z') prefix += static_cast<char>(c - 'A' + 'a');
    return prefix.substr(0, 3) + "-" + hex;
  }
  const std::string octet = std::to_string(n % 250 + 1);
  if (member.find("DnsName") != std::string::npos) return "ip-10-0-1-" + octet + ".ec2.internal";
  if (member.find("Ip") != std::string::npos || member.find("Address") != std::string::npos)
    return "10.0.1." + octet;
  static const char* const kWords[] = {"running",  "enabled", "default", "hvm",
                                       "attached", "x86_64",  "ebs",     "t3.micro"};
  return kWords[n % 8];
}

std::string scalar_xml(const std::string& type, const std::string& member, std::size_t n) {
  if (type == "integer" || type == "long") return std::to_string(n % 1000 + 1);
  if (type == "float" || type == "double") return std::to_string(n % 97) + ".25";
  if (type == "boolean") return n % 2 ? "true" : "false";
  if (type == "timestamp")
    return "2024-05-01T10:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":00.000Z";
  if (type == "blob") return "ZHJvc3NtYXJr";
  return text_like(member, n);
}

// Writes elements one per line, indented by four spaces a level, as EC2 itself answers; compact: with
// no whitespace between elements at all, as other services and proxies answer.
class XmlWriter {
 public:
  explicit XmlWriter(ListSizes sizes, bool compact = false) : sizes_(std::move(sizes)), compact_(compact) {}

  // The members of a structure whose element sits at `level`.
  void structure(const ShapeRef& ref, std::string& out, int level) {
    for (auto it = ref.members().begin(); it != ref.members().end(); ++it) {
      const ShapeRef member(ref.model(), it.value());
      if (!member.ref_text("location").empty() || member.flag("xmlAttribute")) continue;
      const std::string name = member.ref_text("locationName", it.key());
      const bool nested = member.type() == "structure" || member.type() == "list" || member.type() == "map";
      if (nested && level >= kMaxDepth) continue;
      if (member.type() == "list") {
        const ShapeRef item = member.list_member();
        const std::string item_name = item.ref_text("locationName", "member");
        open(name, out, level + 1);
        for (std::size_t i = 0, n = sizes_(it.key()); i < n; ++i)
          element(item, item_name, it.key(), out, level + 2);
        close(name, out, level + 1, true);
      } else {
        element(member, name, it.key(), out, level + 1);
      }
    }
  }

 private:
  void open(const std::string& name, std::string& out, int level) const {
    if (!compact_) {
      out += "\n";
      out.append(static_cast<std::size_t>(level) * 4, ' ');
    }
    out += "<" + name + ">";
  }
  void close(const std::string& name, std::string& out, int level, bool own_line) const {
    if (own_line && !compact_) {
      out += "\n";
      out.append(static_cast<std::size_t>(level) * 4, ' ');
    }
    out += "</" + name + ">";
  }

  void element(const ShapeRef& ref, const std::string& name, const std::string& member, std::string& out,
               int level) {
    open(name, out, level);
    if (ref.type() == "structure") {
      structure(ref, out, level);
      close(name, out, level, true);
      return;
    }
    // Nested collections (lists of lists, maps) are rare in EC2 answers and left empty.
    if (ref.type() != "map" && ref.type() != "list") out += scalar_xml(ref.type(), member, counter_++);
    close(name, out, level, false);
  }

  ListSizes sizes_;
  bool compact_;
  std::size_t counter_ = 0;
};

class JsonWriter {
 public:
  explicit JsonWriter(ListSizes sizes) : sizes_(std::move(sizes)) {}

  Json value(const ShapeRef& ref, const std::string& member, int depth) {
    if (ref.is_document()) return Json{{"k", "v"}};
    const std::string& type = ref.type();
    if (type == "structure") {
      Json out = Json::object();
      if (depth >= kMaxDepth) return out;
      for (auto it = ref.members().begin(); it != ref.members().end(); ++it) {
        const ShapeRef m(ref.model(), it.value());
        if (!m.ref_text("location").empty()) continue;
        out[m.ref_text("locationName", it.key())] = value(m, it.key(), depth + 1);
      }
      return out;
    }
    if (type == "list") {
      Json out = Json::array();
      if (depth >= kMaxDepth) return out;
      const ShapeRef item = ref.list_member();
      for (std::size_t i = 0, n = sizes_(member); i < n; ++i) out.push_back(value(item, member, depth + 1));
      return out;
    }
    if (type == "map") {
      Json out = Json::object();
      if (depth >= kMaxDepth) return out;
      const ShapeRef val = ref.map_value();
      for (int i = 0; i < 2; ++i) out[member + std::to_string(i)] = value(val, member, depth + 1);
      return out;
    }
    const std::size_t n = counter_++;
    if (type == "integer" || type == "long") return static_cast<long long>(n % 1000 + 1);
    if (type == "float" || type == "double") return static_cast<double>(n % 97) + 0.25;
    if (type == "boolean") return n % 2 == 1;
    if (type == "timestamp") return 1714557600.5 + static_cast<double>(n % 3600);
    if (type == "blob") return "ZHJvc3NtYXJr";
    return text_like(member, n);
  }

 private:
  ListSizes sizes_;
  std::size_t counter_ = 0;
};

ShapeRef output_of(const aws::ServiceModel& model, const std::string& operation) {
  return *aws::protocol::output_ref(model, model.operation(operation));
}

// Median of the rounds; ours and the peer alternate so both see the same machine state. Each side's
// result is dropped after its clock stops: freeing a document is not part of reading it.
struct Timing {
  double ours = 0, peer = 0;
};
template <typename Ours, typename Peer>
Timing measure(const Ours& ours, const Peer& peer, int rounds) {
  using clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  {
    auto warm_ours = ours();  // the model is compiled on first use, once per process
    auto warm_peer = peer();
  }
  for (int r = 0; r < rounds; ++r) {
    clock::time_point t0, t1, t2, t3;
    {
      t0 = clock::now();
      auto kept = peer();
      t1 = clock::now();
    }
    {
      t2 = clock::now();
      auto kept = ours();
      t3 = clock::now();
    }
    b.push_back(std::chrono::duration<double>(t1 - t0).count());
    a.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "parse_bench: %s\n", why.c_str());
  std::exit(2);
}

std::string megabytes(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

bool describe_instances(int rounds, bool compact) {
  const auto model = aws::ServiceModel::load("ec2");
  // 250 reservations of 4 instances, 3 tags each; other lists one item.
  XmlWriter writer(
      [](const std::string& member) -> std::size_t {
        if (member == "Reservations") return 250;
        if (member == "Instances") return 4;
        if (member == "Tags") return 3;
        return 1;
      },
      compact);
  const char* const line = compact ? "" : "\n";
  std::string body = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") + line +
                     R"(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">)" + line +
                     (compact ? "" : "    ") + "<requestId>8f7e6d5c-0000-4000-8000-000000000000</requestId>";
  writer.structure(output_of(*model, "DescribeInstances"), body, 0);
  body += std::string(line) + "</DescribeInstancesResponse>";
  const aws::HttpResponse response{.status = 200, .headers = {}, .body = body};

  std::size_t instances = 0;
  const Json typed = aws::parse_response(*model, "DescribeInstances", response);
  for (const auto& r : typed["Reservations"]) instances += r["Instances"].size();
  if (instances != 1000)
    fail("the DescribeInstances answer holds " + std::to_string(instances) + " instances");

  const auto t = measure(
      [&] { return aws::parse_response(*model, "DescribeInstances", response); },
      [&] {
        auto doc = std::make_unique<pugi::xml_document>();
        if (!doc->load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                              pugi::encoding_utf8))
          fail("pugixml refused the body");
        return doc;
      },
      rounds);
  return drossmark::bench::report(
      {.id = "P1",
       .what = "parse DescribeInstances, 1,000 instances (" + megabytes(body.size()) +
               (compact ? ", compact)" : ", indented)"),
       .ours_label = "typed",
       .ours = t.ours,
       .peer_label = "pugixml",
       .peer = t.peer,
       .unit = "s",
       .goal = drossmark::bench::Goal::at_most,
       .limit = 2.0});
}

bool instance_recommendations(int rounds) {
  const auto model = aws::ServiceModel::load("compute-optimizer");
  JsonWriter writer([](const std::string& member) -> std::size_t {
    if (member == "instanceRecommendations") return 1000;
    if (member == "recommendationOptions" || member == "utilizationMetrics") return 3;
    return 1;
  });
  const std::string body = writer.value(output_of(*model, "GetEC2InstanceRecommendations"), "", 0).dump();
  const aws::HttpResponse response{.status = 200, .headers = {}, .body = body};

  const Json typed = aws::parse_response(*model, "GetEC2InstanceRecommendations", response);
  if (typed["instanceRecommendations"].size() != 1000)
    fail("the recommendations answer does not hold 1,000 entries");

  const auto t =
      measure([&] { return aws::parse_response(*model, "GetEC2InstanceRecommendations", response); },
              [&] { return Json::parse(body); }, rounds);
  return drossmark::bench::report(
      {.id = "P1",
       .what = "parse GetEC2InstanceRecommendations, 1,000 (" + megabytes(body.size()) + ", JSON)",
       .ours_label = "typed",
       .ours = t.ours,
       .peer_label = "nlohmann",
       .peer = t.peer,
       .unit = "s",
       .goal = drossmark::bench::Goal::at_most,
       .limit = 4.0});
}

}  // namespace

// parse_bench [rounds] [xml|compact|json]: the second argument runs one of them (for profiling).
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const std::string only = argc > 2 ? argv[2] : "";
  bool ok = true;
  if (only.empty() || only == "xml") ok = describe_instances(rounds, false) && ok;
  if (only.empty() || only == "compact") ok = describe_instances(rounds, true) && ok;
  if (only.empty() || only == "json") ok = instance_recommendations(rounds) && ok;
  return ok ? 0 : 1;
}
