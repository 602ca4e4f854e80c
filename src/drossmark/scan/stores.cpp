// Opening the stores before the scan, storing it (or saving its envelope elsewhere) and writing its outputs
// (stores.hpp).
#include "drossmark/scan/stores.hpp"

#include <system_error>

#include "drossmark/scan/errors.hpp"
#include "drossmark/scan/output_file.hpp"
#include "drossmark/util/hash.hpp"

namespace drossmark::scan::stores {
namespace {
using errors::CliError;
using errors::ExitCode;
using output_file::write_file;

using EnvelopeText = std::function<void(std::ostream&)>;

// The envelope's text goes straight into its files: for a large scan it is as big as the findings.
EnvelopeText envelope_text(const output::manifest::ScanEnvelope& envelope) {
  return [&envelope](std::ostream& out) {
    envelope.write_json_text(out);
    out << '\n';
  };
}

void open_s3_store(const ScanRequest& req, const identity::Identity& id,
                   std::optional<store::bucket_vault::S3ScanStore>& s3) {
  if (!req.s3_bucket) return;
  try {
    // The named owner (else the scanning account) must own the bucket: S3 refuses a same-named bucket
    // of anyone else.
    s3.emplace(id.raw, *req.s3_bucket, req.s3_bucket_owner.value_or(id.account_id));
    s3->check_bucket();
  } catch (const std::exception& e) {
    const auto report = errors::classify(std::current_exception());
    throw CliError(report.code == ExitCode::ACCESS ? ExitCode::ACCESS : ExitCode::ERROR,
                   "The S3 scan store bucket " + *req.s3_bucket + " cannot be reached: " + report.message,
                   "Nothing was scanned. Check the bucket name and the identity's access to it" +
                       std::string(req.s3_bucket_owner ? ", and that account " + *req.s3_bucket_owner + " owns it."
                                                       : "; a bucket another account owns needs "
                                                         "--s3-bucket-owner ACCOUNT_ID."));
  }
}

std::unique_ptr<store::database::FindingsStore> open_findings_store(const ScanRequest& req) {
  std::error_code ec;
  const auto dir = req.db_path.parent_path();
  if (req.db_path_is_default) {
    // The default database lives under the user's data folder, made on first use.
    // Private: the findings name the account's resources and what they cost.
    try {
      output_file::create_private_directories(dir);
    } catch (const std::filesystem::filesystem_error& e) {
      throw CliError(ExitCode::ERROR,
                     "Cannot create " + dir.string() + " for the findings database: " + e.code().message(),
                     "Name another database with --db PATH.");
    }
  } else if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    throw CliError(ExitCode::ERROR, "Cannot open the findings database " + req.db_path.string() +
                                        ": the folder " + dir.string() + " does not exist");
  }
  if (std::filesystem::is_directory(req.db_path, ec))
    throw CliError(ExitCode::ERROR,
                   "Cannot open the findings database " + req.db_path.string() + ": it is a directory");
  auto store = std::make_unique<store::database::FindingsStore>(req.db_path);
  try {
    store->init_db();
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR,
                   "Cannot open the findings database " + req.db_path.string() + ": " + e.what(),
                   "Name another database with --db PATH.");
  }
  return store;
}

// A finished scan is never lost: when it cannot be stored, the envelope goes to --output or, without
// one, to a file in the working folder (or the temporary folder).
std::filesystem::path rescue_envelope(const ScanRequest& req, const EnvelopeText& text,
                                      const Timestamp& scan_time) {
  // Standard output gets the envelope only once the scan is stored: a rescued one goes to a file.
  if (req.output && !req.output_to_stdout()) {
    write_file(*req.output, text);
    return *req.output;
  }
  const std::string name = "drossmark-scan-" + scan_time.to_utc().strftime("%Y%m%dT%H%M%SZ") + "-" +
                           uuid4().substr(0, 8) + ".json";
  std::error_code ec;
  for (const std::filesystem::path& dir :
       {std::filesystem::current_path(ec), std::filesystem::temp_directory_path(ec)}) {
    if (dir.empty()) continue;
    try {
      write_file(dir / name, text);
      return dir / name;
    } catch (const std::exception&) {
    }
  }
  throw CliError(ExitCode::ERROR, "Cannot write the scan anywhere: neither the store, nor " + name +
                                      " in the working or temporary folder took it");
}

// Every failure of the scan as the store keeps it.
std::vector<store::database::ScanFailure> failures_of(const ScanResult& result) {
  std::vector<store::database::ScanFailure> failures;
  for (const auto& f : result.failed_rules)
    failures.push_back({.kind = "rule",
                        .rule_id = f.rule_id,
                        .region = f.region,
                        .account_id = f.account_id,
                        .error = f.error});
  for (const auto& a : result.failed_accounts)
    failures.push_back(
        {.kind = "account", .account_id = a.account_id, .account_name = a.account_name, .error = a.error});
  for (const auto& i : result.failed_imports)
    failures.push_back({.kind = "import", .rule_id = i.source, .region = i.region, .error = i.error});
  for (const auto& l : result.failed_lookups)
    failures.push_back({.kind = "lookup",
                        .rule_id = l.rule_id,
                        .region = l.region,
                        .account_id = l.account_id,
                        .account_name = "",
                        .error = l.denied_by,  // a look-up's error is why AWS refused it, when it said
                        .operation = l.operation,
                        .error_code = l.error_code,
                        .unjudged = l.unjudged});
  for (const auto& r : result.unscanned_regions)
    failures.push_back({.kind = "region", .region = r.region, .account_id = r.account_id, .error = r.reason});
  return failures;
}
}  // namespace

Stores open_stores(const ScanRequest& req, const identity::Identity& id) {
  Stores stores;
  open_s3_store(req, id, stores.s3);
  stores.findings = open_findings_store(req);
  return stores;
}

void store_scan(const ScanRequest& req, Stores& stores, const Timestamp& scan_time, ScanResult& result,
                Observer& observer) {
  observer.storing_begins();
  try {
    result.scan_id = stores.findings->store_scan(*result.envelope, failures_of(result),
                                                 {.accounts = result.accounts, .skipped = result.skipped});
    result.db_path = req.db_path.string();
    stores.findings->close();
  } catch (const std::exception& e) {
    result.rescued_to = rescue_envelope(req, envelope_text(*result.envelope), scan_time);
    result.store_error = e.what();
  }
}

void write_outputs(const ScanRequest& req, Stores& stores, ScanResult& result) {
  // "-": the command writes the envelope to standard output itself (write_envelope).
  if (req.output && !req.output_to_stdout()) {
    try {
      write_file(*req.output, envelope_text(*result.envelope));
      result.output_path = req.output->string();
    } catch (const std::exception& e) {
      result.output_errors.push_back(e.what());
    }
  }
  if (stores.s3) {
    try {
      result.s3_key =
          stores.s3->save(result.envelope->to_dict(), req.tenant_id, std::nullopt, result.scan_id);
    } catch (const std::exception& e) {
      const auto report = errors::classify(std::current_exception());
      result.output_errors.push_back("Saving to s3://" + *req.s3_bucket + " failed: " + report.message);
    }
  }
}

void write_envelope(const output::manifest::ScanEnvelope& envelope, std::ostream& out) {
  envelope_text(envelope)(out);
  out.flush();
  if (!out) throw CliError(ExitCode::ERROR, "Cannot write the scan envelope to standard output");
}

}  // namespace drossmark::scan::stores
