// The scan envelope reader with verification: a stored map gives an envelope or one of the documented
// errors (std::out_of_range, std::invalid_argument, IntegrityError); an envelope it accepts writes back
// to a map that the reader accepts again, checksum included.
#include <stdexcept>

#include "drossmark/output/manifest.hpp"
#include "support.hpp"

using drossmark::Json;
using drossmark::output::manifest::ScanEnvelope;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json doc;
  try {
    doc = Json::parse(fuzz::text(data, size));
  } catch (const Json::exception&) {
    return 0;
  }
  Json written;
  try {
    written = ScanEnvelope::from_dict(doc).to_dict();
  } catch (const std::out_of_range&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  try {
    const ScanEnvelope again = ScanEnvelope::from_dict(written);
    fuzz::require(again.to_dict() == written, "an envelope read back differs from the one written");
  } catch (const std::exception& e) {
    fuzz::broken(std::string("an envelope written from an accepted map is refused: ") + e.what());
  }
  return 0;
}
