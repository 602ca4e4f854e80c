/*
 * Tests the loader that reads the pricing snapshot and answers price look-ups from it. A loader
 * reads its JSON on first use and keeps the result, so the tests write a file into a TempDir,
 * construct a loader on it and then ask. Small handmade snapshots cover look-up order, bad files,
 * bad prices, age and threads. The later tests turn to the built-in snapshot and compare it with
 * price ranges, known figures and a reference list. The default clock and the default snapshot
 * path are global, so a test that sets one puts it back.
 */
#include "drossmark/pricing/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "drossmark/core/exceptions.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"

namespace fs = std::filesystem;
using drossmark::Json;
using drossmark::Timestamp;
using drossmark::core::exceptions::PricingError;
using drossmark::pricing::snapshot::SnapshotDecodeError;
using drossmark::pricing::snapshot::SnapshotLoader;
using drossmark::pricing::snapshot::SnapshotTypeError;

namespace {
// A directory of its own for one test, removed with its contents at the end of the scope. Loaders
// read lazily, so it has to live until their first load.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test processes apart, and the counter keeps directories within
    // one process apart.
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("drossmark-snapshot-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::string& text) const {
    // Binary mode puts the bytes on disk as given, which the byte-order-mark and Latin-1 tests
    // rely on. The temporary stream closes at the end of the statement, so the file is complete
    // before its path is returned. Writing the same name again replaces the content.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  fs::path path(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The message of a PricingError and whether it carries a nested cause.
std::pair<std::string, bool> pricing_error_of(const SnapshotLoader& loader) {
  // Only a PricingError is turned into a result; an exception of another type passes through to
  // the test.
  try {
    loader.load();
  } catch (const PricingError& e) {
    bool nested = false;
    try {
      // Throws the stored cause if there is one and otherwise does nothing, so reaching the inner
      // catch means that a cause was attached.
      std::rethrow_if_nested(e);
    } catch (...) {
      nested = true;
    }
    return {e.what(), nested};
  }
  // A load that succeeds gives an empty message, which fails the message checks of the callers.
  return {"", false};
}

// Prices are nested as type, variant, region. Several entries are odd on purpose: a null price, a
// number where a variant's table belongs, prices given as text, and a _meta entry that sits beside
// real variants.
const char* const PRICES = R"({
  "generated_at": "2025-01-01T00:00:00+00:00",
  "prices": {
    "nat_gateway": {"_default": {"us-east-1": 0.045}},
    "elb": {"alb": {"us-east-1": 0.0225, "eu-west-1": null},
            "nlb": {"us-east-1": 0.03},
            "gateway": 7,
            "_default": {"eu-west-1": 0.0252, "ap-south-1": 0.02}},
    "ec2_instance": {"m5.large": {"us-east-1": "0.25", "eu-west-1": " 0.5 "},
                     "t3.nano": {"us-east-1": 2},
                     "bad.text": {"us-east-1": "cheap"},
                     "bad.list": {"us-east-1": [1]}},
    "bedrock_provisioned_throughput": {"_meta": {"last_refresh": "2025-01-01T00:00:00Z"},
                                       "m1|OneMonth": {"us-east-1": 20.0}}
  }
})";
}  // namespace

TEST(SnapshotLoader, LooksUpVariantThenDefaultAndNeverAnotherRegion) {
  TempDir dir;
  SnapshotLoader loader(dir.write("p.json", PRICES));
  struct Case {
    const char* type;
    const char* variant;
    const char* region;
    std::optional<double> price;
  };
  // The variant's own price wins, then the type's _default for the same region, then nothing. For
  // elb/nlb in eu-west-1 the nlb table has only us-east-1, so 0.0252 comes from _default; in
  // us-west-2 neither has an entry.
  const Case cases[] = {
      {"nat_gateway", "_default", "us-east-1", 0.045},
      {"nat_gateway", "_default", "eu-west-1", std::nullopt},  // no fallback to us-east-1
      {"elb", "alb", "us-east-1", 0.0225},
      {"elb", "nlb", "eu-west-1", 0.0252},     // variant lacks the region
      {"elb", "alb", "eu-west-1", 0.0252},     // null price counts as absent
      {"elb", "gateway", "ap-south-1", 0.02},  // a variant that is no object counts as absent
      {"elb", "nlb", "us-west-2", std::nullopt},
      {"ec2_instance", "m5.large", "us-east-1", 0.25},  // text price
      {"ec2_instance", "m5.large", "eu-west-1", 0.5},   // text with white space around it
      {"ec2_instance", "t3.nano", "us-east-1", 2.0},    // integer price
      {"rds_instance", "db.m5.large", "us-east-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.variant + "/" + c.region);
    EXPECT_EQ(loader.get_price(c.type, c.region, c.variant), c.price);
  }
  // A price that is present but unusable raises an error instead of counting as absent. Text that
  // is no number and a value of the wrong JSON type give different exceptions.
  EXPECT_THROW(loader.get_price("ec2_instance", "us-east-1", "bad.text"), std::invalid_argument);
  EXPECT_THROW(loader.get_price("ec2_instance", "us-east-1", "bad.list"), SnapshotTypeError);
}

TEST(SnapshotLoader, WarnsOnceForAMissingPriceWithTheLookupNamed) {
  TempDir dir;
  SnapshotLoader loader(dir.write("p.json", PRICES));
  drossmark::log::Capture cap;
  // Leaving out the variant asks for _default, as the first warning below shows.
  EXPECT_FALSE(loader.get_price("nat_gateway", "eu-west-1"));
  // Model and term are joined with a bar to form the variant, here m2|SixMonths. The warning
  // quotes that joined key, so it can be searched for in the snapshot.
  EXPECT_FALSE(loader.get_bedrock_pt_price("m2", "SixMonths", "us-east-1"));
  // A price that is found adds no warning, hence two warnings for three look-ups.
  EXPECT_EQ(loader.get_bedrock_pt_price("m1", "OneMonth", "us-east-1"), 20.0);
  auto warnings = cap.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "No price found for nat_gateway/_default in eu-west-1");
  EXPECT_EQ(warnings[1], "No price found for bedrock_provisioned_throughput/m2|SixMonths in us-east-1");
  EXPECT_EQ(cap.records()[0].logger, "drossmark.pricing.snapshot");
}

TEST(SnapshotLoader, SnapshotWithoutPricesOrGenerationTime) {
  TempDir dir;
  SnapshotLoader loader(dir.write("p.json", R"({"other": 1})"));
  // A snapshot without a prices key is treated like one that lacks this price: empty result, no
  // exception.
  EXPECT_FALSE(loader.get_price("nat_gateway", "us-east-1"));
  EXPECT_FALSE(loader.bedrock_snapshot_age_days());
  EXPECT_EQ(loader.generated_at(), "unknown");

  // Keys that are present with the wrong type are errors, unlike missing ones. They surface when
  // the value is asked for, not when the loader is constructed.
  SnapshotLoader bad(dir.write("q.json", R"({"generated_at": 5, "prices": []})"));
  EXPECT_THROW(bad.generated_at(), SnapshotTypeError);
  EXPECT_THROW(bad.get_price("nat_gateway", "us-east-1"), SnapshotTypeError);
  // The same holds one level down, where a type's table is a list instead of an object.
  SnapshotLoader bad_table(dir.write("r.json", R"({"prices": {"elb": [1]}})"));
  EXPECT_THROW(bad_table.get_price("elb", "us-east-1", "alb"), SnapshotTypeError);
}

TEST(SnapshotLoader, MissingFileRaisesOnEveryCallUntilItExists) {
  TempDir dir;
  const fs::path path = dir.path("later.json");
  SnapshotLoader loader(path);  // construction touches nothing
  // Two rounds show that a failed load is not remembered: the second call looks for the file again
  // and gives the same message.
  for (int i = 0; i < 2; ++i) {
    auto [message, nested] = pricing_error_of(loader);
    EXPECT_EQ(message, "Pricing snapshot not found at " + path.string());
  }
  dir.write("later.json", PRICES);
  // The same loader recovers once the file exists, without being constructed anew.
  EXPECT_EQ(loader.generated_at(), "2025-01-01T00:00:00+00:00");
  // Loaded once: a later change of the file is not seen.
  dir.write("later.json", R"({"generated_at": "changed"})");
  EXPECT_EQ(loader.generated_at(), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(loader.get_price("nat_gateway", "us-east-1"), 0.045);
}

TEST(SnapshotLoader, BadFilesAreRefusedAsThePricingErrorSays) {
  TempDir dir;
  // A byte-order mark is refused like malformed JSON, with the parser's reason as cause.
  SnapshotLoader bom(dir.write("bom.json", "\xEF\xBB\xBF{\"prices\": {}}"));
  // The prefix is fixed and the reason follows it, so only the start of the message is compared.
  auto [bom_message, bom_nested] = pricing_error_of(bom);
  EXPECT_EQ(bom_message.rfind("Failed to load pricing snapshot: ", 0), 0u) << bom_message;
  EXPECT_NE(bom_message.find("byte-order mark"), std::string::npos);
  EXPECT_TRUE(bom_nested);

  // Cut off in the middle of a value, so the parser fails at the end of the input.
  SnapshotLoader malformed(dir.write("bad.json", "{\"prices\": "));
  auto [bad_message, bad_nested] = pricing_error_of(malformed);
  EXPECT_EQ(bad_message.rfind("Failed to load pricing snapshot: ", 0), 0u) << bad_message;
  // Something must follow the prefix, as a bare prefix would not tell the user what is wrong. The
  // parser's exact wording is left open.
  EXPECT_GT(bad_message.size(), std::string("Failed to load pricing snapshot: ").size());
  EXPECT_TRUE(bad_nested);

  // An empty name yields the directory itself. It exists, so the error is a failed load and not a
  // missing snapshot.
  SnapshotLoader directory(dir.path(""));
  EXPECT_EQ(pricing_error_of(directory).first.rfind("Failed to load pricing snapshot: ", 0), 0u);

  // The byte E9 followed by a quote is not valid UTF-8. This has its own exception type, apart
  // from malformed JSON.
  SnapshotLoader latin1(dir.write("latin1.json", "{\"generated_at\": \"caf\xE9\"}"));
  EXPECT_THROW(latin1.load(), SnapshotDecodeError);
}

// A price below zero or past a double's range would flow into every total: refused where it is read,
// so the rule asking fails rather than reporting -$729,996.00 or $inf.
TEST(SnapshotLoader, PricesThatAreNoMoneyAreRefusedWhereTheyAreRead) {
  TempDir dir;
  // The bad prices cover a negative number, a negative number written as text, and text too large
  // for a double. Zero is the boundary case that has to pass.
  SnapshotLoader loader(dir.write("odd.json", R"({"prices": {"ec2_instance": {
      "neg": {"us-east-1": -729996}, "neg.text": {"us-east-1": "-0.5"},
      "huge": {"us-east-1": "1e400"}, "zero": {"us-east-1": 0}}}})"));
  for (const std::string variant : {"neg", "neg.text", "huge"}) {
    try {
      loader.get_price("ec2_instance", "us-east-1", variant);
      // Reached only if the price was accepted, which would otherwise let the loop pass unnoticed.
      ADD_FAILURE() << variant;
    } catch (const std::invalid_argument& e) {
      // The message has to name type, variant and region, so that the bad entry can be found among
      // thousands.
      EXPECT_NE(std::string(e.what()).find("price at ec2_instance/" + variant + "/us-east-1 is"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(loader.get_price("ec2_instance", "us-east-1", "zero"), 0.0);

  // With 100000 nested lists, a parser that recurses without a limit could exhaust the stack. The
  // depth limit turns this into an ordinary PricingError.
  SnapshotLoader deep(
      dir.write("deep.json", "{\"prices\": " + std::string(100000, '[') + std::string(100000, ']') + "}"));
  EXPECT_NE(pricing_error_of(deep).first.find("nested more than 256 levels deep"), std::string::npos);
}

TEST(SnapshotLoader, TopLevelThatIsNoObjectStaysCachedAndFailsTheSameWay) {
  TempDir dir;
  const fs::path path = dir.write("list.json", "[1, 2]");
  SnapshotLoader loader(path);
  // The file is valid JSON, so it parses and is kept; the error comes from the top level being a
  // list.
  EXPECT_THROW(loader.load(), SnapshotTypeError);
  fs::remove(path);  // not read again: still the type error, not "not found"
  EXPECT_THROW(loader.get_price("nat_gateway", "us-east-1"), SnapshotTypeError);
}

TEST(SnapshotLoader, BedrockSnapshotAge) {
  // Now is fixed at noon UTC on 10 March 2025, and the expected ages below are counted from there.
  drossmark::ManualClock clock(Timestamp::utc(2025, 3, 10, 12));
  // The clock is installed for the whole process and points at a local variable, so it must be
  // taken out again before this test returns.
  drossmark::set_default_clock(&clock);
  TempDir dir;
  // A new loader is needed for each value, since a loader keeps what it read first. The argument
  // is raw JSON, so the caller supplies the quotes and can also pass null or a number.
  auto age = [&](const std::string& value_json) {
    SnapshotLoader loader(
        dir.write("b.json", R"({"prices": {"bedrock_provisioned_throughput": {"_meta": {"last_refresh": )" +
                                value_json + "}}}}"));
    return loader.bedrock_snapshot_age_days();
  };
  EXPECT_EQ(age(R"("2025-03-09T00:00:00Z")"), 1);  // 36 hours: one whole day
  EXPECT_EQ(age(R"("2025-03-10T12:00:00+00:00")"), 0);
  EXPECT_EQ(age(R"("2025-02-08T12:00:00+02:00")"), 30);  // the offset is honoured
  EXPECT_EQ(age(R"("2025-04-01T00:00:00Z")"), 0);        // in the future
  EXPECT_EQ(age(R"("2025-03-08T12:00:00")"), 2);         // no offset: read as UTC
  // A bare date counts from midnight: nine and a half days, cut down to 9.
  EXPECT_EQ(age(R"("2025-03-01")"), 9);
  // Empty text, null and text that is no date mean that the age is unknown. A number is a wrong
  // type and throws.
  EXPECT_EQ(age(R"("")"), std::nullopt);
  EXPECT_EQ(age("null"), std::nullopt);
  EXPECT_EQ(age(R"("last tuesday")"), std::nullopt);
  EXPECT_THROW(age("5"), SnapshotTypeError);
  // Back to the normal clock for the tests that follow.
  drossmark::set_default_clock(nullptr);
}

TEST(SnapshotLoader, FirstLoadFromManyThreadsGivesOneSnapshot) {
  TempDir dir;
  SnapshotLoader loader(dir.write("p.json", PRICES));
  std::vector<std::thread> threads;
  // Sized before the threads start and written by one thread per slot, so the vectors need no
  // lock.
  std::vector<const Json*> seen(8, nullptr);
  std::vector<std::optional<double>> prices(8);
  // Holds the threads back until they have all been created, so that their first loads overlap as
  // far as possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // The address is compared, not the content: equal pointers mean that the threads share one
      // parsed snapshot.
      seen[i] = &loader.load();
      prices[i] = loader.get_price("elb", "eu-west-1", "nlb");
    });
  go = true;
  // Joining comes before reading the slots, as it makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    // nlb has no price in eu-west-1, so this is the _default one; the fallback works the same
    // while the first load is still going on elsewhere.
    EXPECT_EQ(prices[i], 0.0252);
  }
}

TEST(SnapshotLoader, DefaultIsTheBuiltInSnapshotUnlessOverridden) {
  SnapshotLoader builtin;
  // An empty path counts as no path given and selects the built-in snapshot.
  SnapshotLoader empty_path(std::string{});
  EXPECT_EQ(builtin.path(), "embedded:data/pricing-snapshot.json");
  EXPECT_EQ(empty_path.path(), builtin.path());
  EXPECT_NE(builtin.generated_at(), "unknown");

  TempDir dir;
  const fs::path override_path = dir.write("o.json", PRICES);
  drossmark::pricing::snapshot::set_default_snapshot_path(override_path);
  // The default path is taken at construction. It is cleared on the next line, before anything is
  // loaded, and this loader still reads the override.
  SnapshotLoader overridden;
  drossmark::pricing::snapshot::set_default_snapshot_path(std::nullopt);
  EXPECT_EQ(overridden.path(), override_path.string());
  EXPECT_EQ(overridden.generated_at(), "2025-01-01T00:00:00+00:00");
  // A loader constructed after the reset gets the built-in snapshot again, so the override does
  // not leak into later tests.
  EXPECT_EQ(SnapshotLoader().path(), "embedded:data/pricing-snapshot.json");
}

// The shipped snapshot carries AWS's list prices: every family the rules and the estimator ask
// for in every region it names, the published figure where one region or class used to be
// estimated from another, and nothing that AWS does not sell.
TEST(SnapshotLoader, BuiltInSnapshotHoldsTheListPrices) {
  SnapshotLoader loader;
  const Json& data = loader.load();
  ASSERT_TRUE(data.contains("sources"));
  // Where the prices came from has to be recorded per family, with a date of ten characters in the
  // form 2025-01-01.
  for (const auto& [family, source] : data["sources"].items()) {
    SCOPED_TRACE(family);
    EXPECT_FALSE(source.value("source", "").empty());
    EXPECT_EQ(source.value("as_of", "").size(), 10u);  // the feed's publication date
  }
  const std::vector<std::string> regions = data["regions"].get<std::vector<std::string>>();
  EXPECT_EQ(regions.size(), 36u);
  // low and high are inclusive bounds on a price. Equal bounds, as for secret_month, demand one
  // exact price in all regions.
  struct Ask {
    const char* type;
    const char* variant;
    double low, high;
  };
  // The ranges are wide enough for regional differences but narrow enough to catch a slipped unit,
  // for example a monthly price stored where an hourly one belongs.
  const Ask everywhere[] = {
      {"nat_gateway", "_default", 0.04, 0.1},
      {"elb", "alb", 0.02, 0.04},
      {"elb", "nlb", 0.02, 0.04},
      {"elb", "gateway", 0.01, 0.02},
      {"ebs_snapshot", "_default", 0.04, 0.07},
      {"ec2_volume", "gp2", 0.09, 0.2},
      {"ec2_volume", "gp3", 0.07, 0.16},
      {"ec2_volume", "io1", 0.12, 0.25},
      {"ec2_volume", "st1", 0.04, 0.09},
      {"ec2_volume", "sc1", 0.01, 0.03},
      {"cloudwatch_log_group", "storage_per_gb_month", 0.025, 0.05},
      {"ec2_instance", "t3.medium", 0.04, 0.07},
      {"dynamodb", "provisioned_rcu_hour", 0.0001, 0.0002},
      {"dynamodb", "provisioned_wcu_hour", 0.0006, 0.001},
      {"dynamodb", "storage_gb_month", 0.2, 0.4},
      {"lambda", "provisioned_concurrency_gb_second_x86", 4e-6, 7e-6},
      {"lambda", "provisioned_concurrency_gb_second_arm64", 3e-6, 6e-6},
      {"ebs_performance", "io1_iops_month", 0.06, 0.1},
      {"ebs_performance", "gp3_iops_month", 0.004, 0.01},
      {"ebs_performance", "gp3_throughput_mibps_month", 0.03, 0.08},
      {"secretsmanager", "secret_month", 0.4, 0.4},
      {"cloudtrail", "management_events_per_100k", 2.0, 2.0},
  };
  // Collects warnings over the whole sweep, so that a look-up that came up empty would also show
  // at the end.
  drossmark::log::Capture cap;
  for (const auto& ask : everywhere)
    for (const auto& region : regions) {
      SCOPED_TRACE(std::string(ask.type) + "/" + ask.variant + "/" + region);
      auto price = loader.get_price(ask.type, region, ask.variant);
      // Stops the test here if the price is missing, because the next lines dereference it.
      ASSERT_TRUE(price);
      EXPECT_GE(*price, ask.low);
      EXPECT_LE(*price, ask.high);
    }
  EXPECT_TRUE(cap.messages(spdlog::level::warn).empty());

  // An empty price states that the snapshot must not have one: the type is not offered in that
  // region or does not exist.
  struct Listed {
    const char* type;
    const char* region;
    const char* variant;
    std::optional<double> price;
  };
  const Listed listed[] = {
      {"ec2_instance", "us-east-1", "m5.large", 0.096},
      {"ec2_instance", "ap-south-1", "m6g.large", 0.0506},  // Graviton in Mumbai
      {"ec2_instance", "ap-south-1", "t3a.micro", 0.0062},
      {"ec2_instance", "us-east-1", "p5.48xlarge", 55.04},        // a family the old tables lacked
      {"ec2_instance", "eu-north-1", "t3a.micro", std::nullopt},  // not sold there
      // Previous generations are still billed: their prices are what an upgrade is weighed against.
      {"ec2_instance", "us-east-1", "m4.large", 0.1},
      {"ec2_instance", "eu-west-1", "m4.10xlarge", 2.22},
      {"ec2_instance", "us-east-1", "c4.large", 0.1},
      {"ec2_instance", "eu-west-1", "r4.large", 0.1482},
      {"ec2_instance", "us-east-1", "m3.medium", 0.067},
      // A Multi-AZ database and a volume's provisioned performance are billed at their own list prices.
      {"rds_instance_multi_az", "us-east-1", "db.m5.large", 0.342},
      {"ebs_performance", "eu-west-1", "io1_iops_month", 0.072},
      {"ebs_performance", "us-east-1", "gp3_throughput_mibps_month", 0.04},
      {"rds_extended_support", "us-east-1", "any_8.0_year1_2", 0.085},  // below the 5.7 rate
      {"rds_extended_support", "eu-west-1", "mysql_5.7_year3", 0.224},
      {"redshift_node", "eu-west-1", "ra3.4xlarge", 3.606},
      {"elasticache_node", "us-east-1", "cache.r6g.large", 0.206},
      {"dynamodb", "us-east-1", "provisioned_rcu_hour", 0.00013},  // a fifth of the write price
      {"dynamodb", "us-east-1", "provisioned_wcu_hour", 0.00065},
      {"lambda", "us-east-1", "provisioned_concurrency_gb_second_x86", 4.1667e-06},
      {"secretsmanager", "eu-west-1", "secret_month", 0.4},
      {"cloudtrail", "us-east-1", "management_events_per_100k", 2.0},
      {"rds_instance", "us-east-1", "db.r5.large", 0.24},
      {"rds_instance", "sa-east-1", "db.r6i.large", 0.5},
      {"rds_instance", "ap-south-1", "db.m5.large", 0.241},
      {"rds_instance", "us-east-1", "db.t3.nano", std::nullopt},  // no such class
      {"rds_instance", "us-east-1", "db.t4g.nano", std::nullopt},
      {"nat_gateway", "ap-south-1", "_default", 0.056},
      {"nat_gateway", "af-south-1", "_default", 0.057},  // outside the old 16 regions
      {"cloudwatch_log_group", "eu-north-1", "storage_per_gb_month", 0.028},
      {"ec2_instance", "us-east-1", "m4.large", 0.1},  // old generations
      {"ec2_instance", "sa-east-1", "c4.large", 0.155},
      {"ec2_instance", "eu-west-1", "r4.large", 0.1482},
      {"ec2_instance", "us-east-1", "m3.medium", 0.067},
      {"rds_instance_multi_az", "us-east-1", "db.m5.large", 0.342},
      {"rds_instance_multi_az", "sa-east-1", "db.r6i.large", 1.0},
      {"elasticache_node", "us-east-1", "cache.r5.large", 0.216},
      {"elasticache_node", "sa-east-1", "cache.r6g.large", 0.41},  // Graviton
      {"redshift_node", "us-east-1", "ra3.large", 0.543},
      {"redshift_node", "mx-central-1", "dc2.large", std::nullopt},  // not sold there
      {"redshift_node", "us-east-1", "ds2.xlarge", std::nullopt},    // not sold on demand
      {"dynamodb", "us-east-1", "provisioned_rcu_hour", 0.00013},
      {"dynamodb", "us-east-1", "provisioned_wcu_hour", 0.00065},
      {"lambda", "eu-west-1", "provisioned_concurrency_gb_second_arm64", 3.7168e-06},
      {"ebs_performance", "us-east-1", "io1_iops_month", 0.065},
      {"rds_extended_support", "us-east-1", "mysql_5.7_year1_2", 0.1},
      {"rds_extended_support", "sa-east-1", "postgresql_11_year3", 0.419},
      {"rds_extended_support", "us-east-1", "any_8.0_year3", std::nullopt},  // no third-year price
  };
  // Compared exactly, without a tolerance: the decimals written here and in the snapshot must give
  // the same double.
  for (const auto& l : listed)
    EXPECT_EQ(loader.get_price(l.type, l.region, l.variant), l.price)
        << l.type << "/" << l.variant << "/" << l.region;
  // Only the presence of a price is checked. The model id contains colons, which must survive
  // being joined into the look-up key.
  EXPECT_TRUE(loader.get_bedrock_pt_price("anthropic.claude-v2:1:200k", "SixMonths", "us-east-1"));
  // An age exists only if the shipped Bedrock section carries a readable refresh date.
  EXPECT_TRUE(loader.bedrock_snapshot_age_days());
}

// Every price of AWS's published list (tests/data/aws-prices/reference-prices.json, carried by the
// repository) is in the shipped snapshot within 1%, and in the families that list covers the snapshot
// prices nothing the list does not: a type absent from it under a region is not sold there.
TEST(SnapshotLoader, BuiltInSnapshotAgreesWithAwsListPrices) {
  // Built from the source directory given at compile time, so the test does not depend on the
  // working directory.
  const fs::path reference_path =
      fs::path(DROSSMARK_SOURCE_DIR) / "tests" / "data" / "aws-prices" / "reference-prices.json";
  std::ifstream reference_file(reference_path);
  ASSERT_TRUE(reference_file) << "no reference prices at " << reference_path;
  const Json reference = Json::parse(reference_file);
  SnapshotLoader loader;
  const Json& data = loader.load();
  const Json& prices = data.at("prices");

  std::size_t checked = 0;
  std::vector<std::string> wrong, unsold;  // the first few of each, to name them
  // Keeps at most 20 names per list, so that a wholesale mismatch stays readable. The separate
  // counters hold the full numbers.
  auto note = [](std::vector<std::string>& list, const std::string& what) {
    if (list.size() < 20) list.push_back(what);
  };
  std::size_t wrong_count = 0, unsold_count = 0;
  // Works in both directions for a family: first the reference prices are looked up in the
  // snapshot, then the snapshot's entries are looked up in the reference.
  for (const auto& [family, regions] : reference.items()) {
    // Describes the reference list itself and holds no prices.
    if (family == "_sources") continue;
    SCOPED_TRACE(family);
    ASSERT_TRUE(prices.contains(family));
    ASSERT_TRUE(data.at("sources").contains(family));
    EXPECT_EQ(data["sources"][family].value("as_of", "").size(), 10u);
    for (const auto& [region, types] : regions.items())
      for (const auto& [type, price] : types.items()) {
        // A null in the reference means not sold, so there is no price to compare.
        if (price.is_null()) continue;
        ++checked;
        const auto ours = loader.get_price(family, region, type);
        const double listed = price.get<double>();
        // A missing price counts as wrong too. The tolerance is relative: for a listed 0.096 the
        // snapshot may be off by at most 0.00096.
        if (!ours || std::abs(*ours - listed) > 0.01 * listed) {
          ++wrong_count;
          note(wrong, family + "/" + type + "/" + region + ": " + (ours ? std::to_string(*ours) : "none") +
                          " vs " + price.dump());
        }
      }
    for (const auto& [type, by_region] : prices[family].items())
      for (const auto& [region, price] : by_region.items()) {
        const auto listed = regions.find(region);
        // The order of the tests matters: the region must be found before its iterator is
        // dereferenced, and the type must be present before it is subscripted.
        const bool sold = listed != regions.end() && listed->contains(type) && !(*listed)[type].is_null();
        // A null in the snapshot is no price, so it needs no counterpart in the reference.
        if (!price.is_null() && !sold) {
          ++unsold_count;
          note(unsold, family + "/" + type + "/" + region);
        }
      }
  }
  // A truncated or empty reference file would make both counts below zero without comparing
  // anything. This floor keeps the test from passing that way.
  EXPECT_GT(checked, 28000u);
  EXPECT_EQ(wrong_count, 0u) << ::testing::PrintToString(wrong);
  EXPECT_EQ(unsold_count, 0u) << ::testing::PrintToString(unsold);
}

// Several threads may be the first to ask for the shared loader, and they must still get the same
// object. One slot per thread, filled before the join, needs no lock.
TEST(SnapshotLoader, OneSharedLoaderUnderConcurrentFirstUse) {
  std::vector<const SnapshotLoader*> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &drossmark::pricing::snapshot::shared_loader(); });
  for (auto& t : threads) t.join();
  for (const auto* loader : seen) EXPECT_EQ(loader, seen[0]);
}
