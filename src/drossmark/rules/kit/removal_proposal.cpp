/*
 * Builds the Terraform text that removes a resource, in a long and a short layout. Both assemble a
 * list of lines and join it with lines().
 */
#include "drossmark/rules/kit/removal_proposal.hpp"

#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {

std::string terraform_removal(std::string_view rule_id, const std::string& resource,
                              const std::string& address) {
  // The address goes in unquoted because Terraform's `from` takes a reference, not a string. With
  // `destroy = false` Terraform would only forget the resource and leave it running.
  return lines({
      remediation_header_line(rule_id),
      "# Resource: " + resource,
      "",
      "removed {",
      "  from = " + address,
      "",
      "  lifecycle {",
      "    destroy = true",
      "  }",
      "}",
  });
}

std::string terraform_removal_compact(std::string_view rule_id, const std::string& resource,
                                      const std::string& address, const std::vector<std::string>& notes) {
  std::vector<std::string> snippet = {header_line(rule_id, resource)};
  // The notes land outside the block, so a note that is not a comment line would be parsed as
  // Terraform.
  snippet.insert(snippet.end(), notes.begin(), notes.end());
  snippet.emplace_back("removed {");
  snippet.push_back("  from = " + address);
  snippet.emplace_back("  lifecycle { destroy = true }");
  snippet.emplace_back("}");
  return lines(snippet);
}

}  // namespace drossmark::rules::kit
