#pragma once
// The IAM action behind a read the scan made, for telling an identity which rights it lacks.
#include <string>
#include <vector>

namespace drossmark::references {

// The IAM action a read needs, from its operation as failed look-ups name it ("<service>:<Operation>"):
// the reference map's own reads take their table's action (a listing's too); any other read takes
// "<service>:<Operation>", with the S3 reads whose action is named otherwise renamed. "" when the text is
// not of that form.
std::string iam_action_of(const std::string& operation);

// The distinct actions of these operations, sorted, without the "" of malformed ones.
std::vector<std::string> iam_actions_of(const std::vector<std::string>& operations);

}  // namespace drossmark::references
