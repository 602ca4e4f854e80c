// Tenant ids, scan keys, key timestamps and bucket names: whatever is accepted can name nothing but
// its own folder of the scan store ("scans/<tenant>/<name>.json"), and the CLI check and the store
// check of a tenant id agree.
#include <stdexcept>

#include "drossmark/scan/errors.hpp"
#include "drossmark/cli/options.hpp"
#include "drossmark/store/bucket_vault.hpp"
#include "support.hpp"

namespace vault = drossmark::store::bucket_vault;
namespace options = drossmark::cli::options;

namespace {

// A letter or digit must come first, so "." and ".." can never pass as a folder name; '/' is
// refused at every position. Explicit ASCII ranges keep the answer independent of the locale.
bool id_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return first ? alnum : alnum || c == '.' || c == '_' || c == '-';
}

bool plain_id(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!id_char(s[i], i == 0)) return false;
  return true;
}

// Only these two exception types count as a refusal; anything else escapes and ends the run as a
// crash. A failed fuzz::require inside check aborts rather than throws, so it can't be mistaken
// for a refusal.
template <typename F>
bool accepted(F&& check) {
  try {
    check();
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const drossmark::scan::errors::UsageError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s = fuzz::text(data, size);

  const bool tenant_ok =
      accepted([&] { fuzz::require(vault::validate_tenant_id(s) == s, "tenant id changed"); });
  // Equality catches both directions: an id wrongly let through and one wrongly refused.
  fuzz::require(tenant_ok == plain_id(s, 128), "tenant id check disagrees with its pattern: " + s);
  const bool cli_tenant_ok = accepted([&] { (void)options::check_tenant_id(s); });
  fuzz::require(tenant_ok == cli_tenant_ok, "CLI and store disagree on tenant id: " + s);

  if (accepted([&] { fuzz::require(vault::validate_scan_key(s) == s, "scan key changed"); })) {
    const std::string prefix = "scans/";
    fuzz::require(s.rfind(prefix, 0) == 0, "scan key outside scans/: " + s);
    // Searching from index 6 skips the prefix's own slash: in "scans/acme/a.json" it finds index
    // 10, giving tenant "acme" and name "a.json".
    const auto slash = s.find('/', prefix.size());
    fuzz::require(slash != std::string::npos, "scan key without a tenant folder: " + s);
    fuzz::require(plain_id(s.substr(prefix.size(), slash - prefix.size()), 128), "scan key tenant: " + s);
    const std::string name = s.substr(slash + 1);
    // The size test comes first, as size() - 5 would wrap on a shorter name; it also refuses a
    // bare ".json".
    fuzz::require(name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0, "scan key name: " + s);
    // With the name's own size as the maximum, only its characters are tested, which rules out a
    // further '/'.
    fuzz::require(plain_id(name, name.size()), "scan key name: " + s);
  }

  if (accepted([&] { (void)vault::validate_timestamp(s); })) {
    // Checking the size first keeps s[8] and s[15] in range.
    fuzz::require(s.size() == 16 && s[8] == 'T' && s[15] == 'Z', "key timestamp form: " + s);
  }

  if (accepted([&] { fuzz::require(options::check_bucket_name(s) == s, "bucket name changed"); })) {
    fuzz::require(s.size() >= 3 && s.size() <= 63, "bucket name length: " + s);
    for (char c : s)
      fuzz::require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-',
                    "bucket char: " + s);
  }

  (void)accepted([&] { (void)options::check_s3_location(s, "--athena-output"); });
  (void)accepted([&] { (void)options::check_account_id(s, "--account"); });
  return 0;
}
