#pragma once
// What the proposals that delete a resource share: the Terraform snippet that takes the resource out of
// state and destroys it. The texts that name the resource stay with each rule.
#include <string>
#include <string_view>
#include <vector>

namespace drossmark::rules::kit {

// The snippet with the header of the rule's proposals, "# Resource: <resource>" and a `removed` block
// for address ("aws_ami.orphaned_ami_0abc") whose lifecycle destroys it, spread over several lines.
std::string terraform_removal(std::string_view rule_id, const std::string& resource,
                              const std::string& address);

// The same in the short layout: the header naming the resource, the notes (comment lines) as given,
// then the `removed` block with its lifecycle on one line.
std::string terraform_removal_compact(std::string_view rule_id, const std::string& resource,
                                      const std::string& address, const std::vector<std::string>& notes = {});

}  // namespace drossmark::rules::kit
