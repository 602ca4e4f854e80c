/*
 * Builds a Terraform snippet as a list of lines, with the fixed text first, the caller's rule body
 * in the middle and the closing braces last, and joins the lines once at the end.
 */
#include "drossmark/rules/kit/lifecycle_proposal.hpp"

#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {

std::string lifecycle_configuration_terraform(std::string_view rule_id, const std::string& bucket,
                                              const std::string& resource_label,
                                              const std::string& lifecycle_rule_id,
                                              const std::vector<std::string>& rule_body) {
  std::vector<std::string> snippet = {
      remediation_header_line(rule_id),
      "# Bucket: " + bucket,
      "# WARNING: this resource declares the bucket's whole lifecycle configuration. Applying it",
      "# replaces every lifecycle rule the bucket has now: copy those rules into it first.",
      "",
      "resource \"aws_s3_bucket_lifecycle_configuration\" \"" + resource_label + "\" {",
      "  bucket = \"" + bucket + "\"",
      "",
      "  rule {",
      "    id     = \"" + lifecycle_rule_id + "\"",
      "    status = \"Enabled\"",
      "",
  };
  // The body goes in line for line, so the caller supplies its indentation and balanced braces.
  // The two lines after it close the rule block and then the resource.
  snippet.insert(snippet.end(), rule_body.begin(), rule_body.end());
  snippet.emplace_back("  }");
  snippet.emplace_back("}");
  return lines(snippet);
}

}  // namespace drossmark::rules::kit
