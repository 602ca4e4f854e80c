/*
 * Looks evidence values up by key and turns them into text for proposals, with a different answer
 * to absent and unsuitable values in each function.
 */
#include "drossmark/rules/kit/evidence.hpp"

#include <stdexcept>

#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

std::string plain_text(const Json& value) {
  return value_text(value);
}

std::string evidence_text(const Json& evidence, const std::string& key, std::string_view fallback) {
  if (evidence.is_object()) {
    auto it = evidence.find(key);
    // A key that is present but null is still rendered by plain_text; the fallback is for absent
    // keys only.
    if (it != evidence.end()) return plain_text(*it);
  }
  return std::string(fallback);
}

std::string evidence_string(const Json& evidence, const std::string& key, std::string_view fallback) {
  if (!evidence.is_object() || !evidence.contains(key)) return std::string(fallback);
  return json_string(evidence, key).value_or("");
}

std::string evidence_number_text(const Json& evidence, const std::string& key, const Json& fallback) {
  // The fallback goes through the same number check as the evidence, so a text fallback such as
  // "?" throws when the key is absent.
  const Json* value = &fallback;
  if (evidence.is_object()) {
    auto it = evidence.find(key);
    if (it != evidence.end()) value = &*it;
  }
  if (!value->is_number())
    throw std::invalid_argument("evidence \"" + key +
                                "\" must be a number to be placed into a remediation, got " + value->dump());
  return plain_text(*value);
}

}  // namespace drossmark::rules::kit
