/*
 * Builds shell text for proposed scripts: confirmation prompts that end the script unless the
 * answer is exactly YES, and a helper that adds passages to a script's list.
 */
#include "drossmark/rules/kit/scripts.hpp"

namespace drossmark::rules::kit {

std::string approval_gate() {
  return "read -p \"Type YES to confirm: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
         "  echo \"Aborted.\"\n"
         "  exit 0\n"
         "fi";
}

std::string confirm_or_stop(std::string_view question) {
  return "read -p \"" + std::string(question) +
         " Type YES: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi";
}

void append(std::vector<std::string>& script, std::initializer_list<std::string_view> texts) {
  // Each view is copied into an owned string, so the passages may be temporaries.
  for (std::string_view text : texts) script.emplace_back(text);
}

}  // namespace drossmark::rules::kit
