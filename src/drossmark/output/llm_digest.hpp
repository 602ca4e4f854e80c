#pragma once
// The executive narrative written by a language model (a Claude model through the Anthropic Messages
// API) from anonymised aggregates of a scan. Only the payload of build_prompt leaves the machine: no
// resource id, account id or name, ARN, tag, evidence or per-finding region.
//
//   try {
//     narrative = generate_llm_digest(envelope, api_key);
//   } catch (const AINarrativeError& e) {
//     narrative = narrative::generate_narrative(envelope);   // the deterministic fallback
//   }
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"
#include "drossmark/util/json.hpp"
#include "llm/messages.hpp"

namespace drossmark::output::llm_digest {

using narrative::ExecutiveNarrative;

// Any failure of the model call or of its answer; carries only its message.
class AINarrativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const char* const DEFAULT_MODEL;  // "claude-sonnet-4-20250514"
extern const std::string SYSTEM_PROMPT;  // 3,111 characters in 41 lines
inline constexpr int MAX_TOKENS = 2000;
inline constexpr double TEMPERATURE = 0.3;
inline constexpr double RETRY_WAIT_SECONDS = 2.0;

// Makes the model client for one call from the API key and the time-out in seconds.
using ClientFactory =
    std::function<std::unique_ptr<llm::MessagesClient>(const std::string& api_key, double timeout)>;

// The HTTPS client (base address from ANTHROPIC_BASE_URL when set).
ClientFactory default_client_factory();

struct LlmDigestOptions {
  std::string model = DEFAULT_MODEL;
  double timeout = 30.0;
  ClientFactory client = default_client_factory();  // empty: no model client in this build
};

// True when a model client can be made.
bool check_anthropic_available(const LlmDigestOptions& options);

// One request, one more after a fixed 2-second wait only when rate limited; the answer parsed.
// AINarrativeError on every failure of the call or of the answer; an error while the prompt is built
// reaches the caller unchanged. The wait goes through the default clock. The narrative of a partial
// scan is marked as the deterministic one is (narrative::mark_partial_scan).
ExecutiveNarrative generate_llm_digest(const manifest::ScanEnvelope& envelope, const std::string& api_key,
                                       const LlmDigestOptions& options = {});

// Maps with "label" ("Resource-1", ...), "rule_id", "category", "monthly_waste_usd" and "confidence".
Json anonymize_findings(const std::vector<const core::schemas::Finding*>& findings);
// The system prompt and the user prompt (with the payload as indented JSON).
std::pair<std::string, std::string> build_prompt(const manifest::ScanEnvelope& envelope);
// The payload map of the user prompt.
Json build_payload(const manifest::ScanEnvelope& envelope);
// The model's answer (optionally in a code fence) as a narrative. AINarrativeError for missing keys or
// recommendations that are not a list; the JSON reader's error for malformed JSON; std::invalid_argument
// for JSON that is not an object.
ExecutiveNarrative parse_response(const std::string& response_text);

}  // namespace drossmark::output::llm_digest
