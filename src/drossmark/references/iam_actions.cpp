#include "drossmark/references/iam_actions.hpp"

#include <set>

#include "drossmark/references/source_table.hpp"

namespace drossmark::references {

std::string iam_action_of(const std::string& operation) {
  const auto colon = operation.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == operation.size()) return "";
  const std::string service = operation.substr(0, colon), name = operation.substr(colon + 1);
  for (const auto& source : source_table()->sources) {
    if (source.service != service) continue;
    if (source.operation == name) return source.iam_action;
    if (source.follows && source.follows->operation == name) return source.follows->iam_action;
  }
  return default_iam_action(service, name);
}

std::vector<std::string> iam_actions_of(const std::vector<std::string>& operations) {
  std::set<std::string> out;
  for (const auto& op : operations)
    if (auto action = iam_action_of(op); !action.empty()) out.insert(std::move(action));
  return {out.begin(), out.end()};
}

}  // namespace drossmark::references
