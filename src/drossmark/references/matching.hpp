#pragma once
// How a value a service holds is compared with a candidate: both are turned into keys, and a value
// names the candidate when they share one.
//   "=<text>"                       the text exactly (an id, a name, an alias, an ARN as written);
//   "A<service>|<region>|<account>|<resource>"   an ARN's parts, the resource part in its usual form (a
//                                   function without its version or alias, a log group without ":*", a
//                                   bucket without the key, a table without its stream or index, a secret
//                                   without a JSON key or stage, a listener as its load balancer), under its
//                                   account and under "*" (for a candidate whose account is not known).
// A document (a policy, a definition, container definitions) is searched for the candidate's texts as
// whole tokens: "ami-1" is not inside "ami-12", but a function ARN is inside the same ARN with ":PROD".
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::references {

// The keys of one text a service holds (exact, ARN forms, the repository and digest of an image URI).
std::vector<std::string> value_keys(const std::string& value);
// The bucket an "s3://bucket/..." URI names, as keys; none for other text.
std::vector<std::string> s3_uri_keys(const std::string& value);

// The keys of a candidate in a region of an account ("" or "unknown" account: any account matches its
// ARN forms).
std::vector<std::string> candidate_keys(const Candidate& candidate, const std::string& region,
                                        const std::string& account_id);
// The texts to look for inside documents: id, ARN, aliases, and the usual ARN of the type.
std::vector<std::string> candidate_needles(const Candidate& candidate, const std::string& region,
                                           const std::string& account_id);

// The usual ARN of a resource of this type from its id (none where the type's ARN needs more than the
// id, or the id is an ARN already).
std::string usual_arn(ResourceType type, const std::string& id, const std::string& region,
                      const std::string& account_id);

// Every string inside a document: JSON text is parsed (within the depth limit), a JSON value walked;
// text that is not JSON is one string.
std::vector<std::string> document_strings(const Json& value);

// The strings of a document with the tokens they hold (runs_of). A dot ends a token, so a bucket named in
// a host name ("assets.s3.amazonaws.com") is found.
struct DocumentText {
  std::vector<std::string> strings;
  std::unordered_set<std::string> tokens;
  explicit DocumentText(std::vector<std::string> strings);
  // Whether the needle stands in one of the strings as a whole token (no letter, digit, "-" or "_" right
  // before or after it).
  bool holds(const std::string& needle) const;
  // The same with the needle's runs of token characters given (runs_of), for a needle looked for in
  // many documents.
  bool holds(const std::string& needle, const std::vector<std::string>& runs) const;
};

// The maximal runs of letters, digits, "-" and "_" in a text.
std::vector<std::string> runs_of(const std::string& text);

}  // namespace drossmark::references
