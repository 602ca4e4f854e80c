#pragma once
// Where a scan is kept: the findings database and, when asked, the S3 scan store, opened before the
// scan so a store that cannot take it is known first; then storing the finished scan whole (or, when
// the database refuses it, saving its envelope elsewhere) and writing the outputs asked for.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "drossmark/scan/identity.hpp"
#include "drossmark/scan/observer.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/scan/result.hpp"
#include "drossmark/store/bucket_vault.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::scan::stores {

struct Stores {
  std::unique_ptr<store::database::FindingsStore> findings;
  std::optional<store::bucket_vault::S3ScanStore> s3;
};

// The S3 bucket is checked first (the scanning account must own it), then the database is opened:
// only once the credentials work, so a failed start leaves no database behind.
Stores open_stores(const ScanRequest& request, const identity::Identity& identity);

// Stores the scan in one transaction. When the database refuses it the envelope is saved to --output
// or, without one, to a file in the working (or the temporary) folder, and the result says where;
// nothing else is written then. Sets result.scan_id, or result.store_error and result.rescued_to.
void store_scan(const ScanRequest& request, Stores& stores, const Timestamp& scan_time, ScanResult& result,
                Observer& observer);

// The outputs asked for on top of the stored scan: the envelope file and the S3 copy. Their failures
// are kept in result.output_errors; the stored scan stands.
void write_outputs(const ScanRequest& request, Stores& stores, ScanResult& result);

// The envelope's JSON text on a stream (--output -: standard output). CliError when the stream fails
// (a closed pipe).
void write_envelope(const output::manifest::ScanEnvelope& envelope, std::ostream& out);

}  // namespace drossmark::scan::stores
