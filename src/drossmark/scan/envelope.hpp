#pragma once
// The scan as one document: the envelope over the scored findings with what failed and what ran, and
// the narrative that tells it (written by a language model when asked, else the deterministic one).
#include <functional>
#include <string>
#include <vector>

#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/scan/result.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::scan::envelope {

// The envelope takes the outcome's findings over: a large scan is held once, not twice. Every failure
// of the run and of the imports goes into it.
output::manifest::ScanEnvelope build_envelope(const ScanRequest& request, RunOutcome& outcome,
                                              const std::vector<FailedImport>& failed_imports,
                                              const std::vector<std::string>& regions,
                                              const std::string& account_id, const Timestamp& scan_time);

// A scan envelope read back from a file handed to `report`. Its checksum covers the finding hashes
// only: it tells a damaged file, it seals nothing. So what a report draws from the file is judged here.
// Every amount is checked as a scan checks its own (money is a finite amount, never negative) and the
// totals must be countable: std::invalid_argument names the finding and the reason. Each finding's
// proposal is the one this build makes for it (rules::registry::current_proposal), never the text
// the file holds: a replaced script or snippet does not pass. A finding no rule of this build made
// keeps no proposal. The checksum is verified as ScanEnvelope::from_dict does.
output::manifest::ScanEnvelope read_envelope(const Json& data);

// The narrative of a scan: with `ai`, the language-model narrative (key from ANTHROPIC_API_KEY),
// falling back to the deterministic one with a warning line to `warn` that names the reason; without,
// the deterministic one.
output::narrative::ExecutiveNarrative narrate(const output::manifest::ScanEnvelope& envelope, bool ai,
                                              const std::function<void(const std::string& line)>& warn);

}  // namespace drossmark::scan::envelope
