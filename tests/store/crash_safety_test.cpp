// A process killed (SIGKILL) while it stores a scan must leave a sound database that holds the scan
// whole or not at all. A child process stores a large scan into a shared file and is killed after a
// random delay within the time a store takes; after each kill the file is checked by a fresh
// connection (which rolls back what the killed writer left in its journal).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "drossmark/output/manifest.hpp"
#include "drossmark/store/database.hpp"

namespace {
using drossmark::output::manifest::ScanEnvelope;
using namespace drossmark::core::schemas;
using namespace drossmark::store::database;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFindings = 300;
constexpr int kKills = 20;

std::vector<Finding> findings_of_a_scan() {
  std::vector<Finding> out;
  for (int i = 0; i < kFindings; ++i) {
    Finding f{.tenant_id = "acme",
              .account_id = "111122223333",
              .region = "eu-west-1",
              .resource_id = "vol-" + std::to_string(100000 + i),
              .resource_type = "ebs:volume",
              .rule_id = "AWS-EBS-001",
              .category = Category::ORPHANED,
              .confidence = Confidence::HIGH,
              .evidence = {{"days_unattached", i % 90}, {"size_gb", 100}, {"note", std::string(300, 'x')}}};
    f.estimated_monthly_waste_usd = 8.0;
    f.remediation = Remediation{.cli_script = "#!/bin/bash\n" + std::string(600, '#') + "\n"};
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<ScanFailure> kFailures = {
    {.kind = "rule", .rule_id = "AWS-NGW-001", .region = "eu-west-1", .error = "Throttling"},
    {.kind = "account", .account_id = "333344445555", .account_name = "dev", .error = "AccessDenied"},
};

struct StoredScan {
  std::string scan_id;
  long long finding_count = 0;
  long long finding_rows = 0;
  long long failure_rows = 0;
};

struct FileState {
  std::string integrity;
  std::vector<StoredScan> scans;
  long long orphan_rows = 0;  // findings or failures whose scan row is missing
};

// What a fresh connection finds in the file.
FileState inspect(const fs::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto rows = [&](const char* sql, auto&& on_row) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(stmt) == SQLITE_ROW) on_row(stmt);
    sqlite3_finalize(stmt);
  };
  FileState state;
  rows("PRAGMA integrity_check",
       [&](sqlite3_stmt* s) { state.integrity += reinterpret_cast<const char*>(sqlite3_column_text(s, 0)); });
  rows(
      "SELECT scan_id, finding_count, (SELECT COUNT(*) FROM findings f WHERE f.scan_id = s.scan_id), "
      "(SELECT COUNT(*) FROM scan_failures x WHERE x.scan_id = s.scan_id) FROM scans s ORDER BY rowid",
      [&](sqlite3_stmt* s) {
        state.scans.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                               sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                               sqlite3_column_int64(s, 3)});
      });
  rows(
      "SELECT (SELECT COUNT(*) FROM findings WHERE scan_id NOT IN (SELECT scan_id FROM scans)) + "
      "(SELECT COUNT(*) FROM scan_failures WHERE scan_id NOT IN (SELECT scan_id FROM scans))",
      [&](sqlite3_stmt* s) { state.orphan_rows = sqlite3_column_int64(s, 0); });
  sqlite3_close(db);
  return state;
}

// Rows one store_scan inserts: the scan, its findings, its failures.
const int kRows = 1 + kFindings + static_cast<int>(kFailures.size());

// Forks a writer that opens the store, says it is ready, and stores the scan. With kill_at_row the
// writer kills itself (SIGKILL) as it inserts that row, or just before its commit when it is kRows.
// Returns the writer's pid once it is ready.
pid_t start_writer(const fs::path& path, const ScanEnvelope& envelope, std::optional<int> kill_at_row) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int code = 0;
    try {
      FindingsStore store(path);
      store.init_db();
      int rows_left = kill_at_row.value_or(-1);
      if (kill_at_row) {
        sqlite3_update_hook(
            store.db(),
            [](void* left, int, const char*, const char*, sqlite3_int64) {
              if ((*static_cast<int*>(left))-- == 0) ::kill(::getpid(), SIGKILL);
            },
            &rows_left);
        sqlite3_commit_hook(
            store.db(),
            [](void* left) {
              if (*static_cast<int*>(left) == 0) ::kill(::getpid(), SIGKILL);
              return 0;
            },
            &rows_left);
      }
      const char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      store.store_scan(envelope, kFailures);
      store.close();
    } catch (...) {
      code = 4;
    }
    ::_exit(code);  // no test-framework teardown in the child
  }
  ::close(ready[1]);
  char byte = 0;
  const bool is_ready = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!is_ready && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

ScanEnvelope fresh_envelope(std::vector<Finding>& findings) {
  for (auto& f : findings) f.finding_id = Finding::new_finding_id();
  return ScanEnvelope({.tenant_id = "acme",
                       .provider = "aws",
                       .regions = {"eu-west-1"},
                       .scan_profile = "quick",
                       .findings = findings});
}

TEST(StoreCrashSafety, AWriterKilledAtRandomLeavesEachScanWholeOrAbsent) {
  const fs::path path = fs::temp_directory_path() / ("drossmark-crash-" + std::to_string(::getpid()) + ".db");
  fs::remove(path);
  {
    FindingsStore store(path);
    store.init_db();
  }
  std::vector<Finding> findings = findings_of_a_scan();

  // A first scan stored in full must survive every kill after it.
  const pid_t first = start_writer(path, fresh_envelope(findings), std::nullopt);
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const FileState before = inspect(path);
  ASSERT_EQ(before.scans.size(), 1u);
  const std::string kept = before.scans[0].scan_id;

  // How long a store takes here, for the kills timed from outside.
  std::chrono::microseconds store_time{};
  {
    const fs::path scratch = path.string() + ".scratch";
    FindingsStore store(scratch);
    store.init_db();
    const ScanEnvelope envelope = fresh_envelope(findings);
    const auto start = Clock::now();
    store.store_scan(envelope, kFailures);
    store_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    store.close();
    fs::remove(scratch);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_row(0, kRows);
  // Kills from outside reach any instruction, the commit's own writes included; most land inside
  // store_scan, some after it, so both outcomes are checked.
  std::uniform_int_distribution<long long> delay_us(0, store_time.count() * 6 / 5);
  std::size_t scans = 1;
  int whole = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const bool from_inside = kill % 2 == 0;
    const pid_t pid = start_writer(path, fresh_envelope(findings),
                                   from_inside ? std::optional(kill_row(rng)) : std::nullopt);
    ASSERT_GT(pid, 0);
    if (!from_inside) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      ::kill(pid, SIGKILL);
    }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the writer failed on its own";

    const FileState state = inspect(path);
    ASSERT_EQ(state.integrity, "ok") << "after kill " << kill;
    ASSERT_EQ(state.orphan_rows, 0) << "after kill " << kill;
    // The killed writer's scan is there in full or not at all (never when it died before its
    // commit); every earlier scan is untouched.
    if (from_inside)
      ASSERT_EQ(state.scans.size(), scans) << "after kill " << kill;
    else
      ASSERT_TRUE(state.scans.size() == scans || state.scans.size() == scans + 1) << "after kill " << kill;
    EXPECT_EQ(state.scans[0].scan_id, kept);
    for (const auto& scan : state.scans) {
      EXPECT_EQ(scan.finding_count, kFindings);
      EXPECT_EQ(scan.finding_rows, kFindings) << "scan " << scan.scan_id << " after kill " << kill;
      EXPECT_EQ(scan.failure_rows, static_cast<long long>(kFailures.size()));
    }
    if (state.scans.size() > scans) ++whole;
    scans = state.scans.size();
  }
  RecordProperty("stored_whole", whole);
  RecordProperty("left_out", kKills - whole);
  fs::remove(path);
  fs::remove(path.string() + "-journal");
}

}  // namespace
