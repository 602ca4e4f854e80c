/*
 * Builds the fixtures for the usage-row tests: the rows, the source table that a candidate is
 * looked up in, and the fake's answers for a row. The service and operation names in the table and
 * in the script must match, or a row would script a call that the table doesn't name.
 */
#include "rules/usage_rows.hpp"

namespace drossmark::testing {

const std::vector<UsageRow>& usage_rows() {
  static const std::vector<UsageRow> rows = {
      {"not used: the source that could name it names nothing", SourceAnswer::NOT_USED},
      {"used: the source names it", SourceAnswer::USED},
      {"unknown: the source that could name it failed", SourceAnswer::FAILED_FOR_TYPE},
      {"a source that names another type only failed", SourceAnswer::FAILED_FOR_OTHER_TYPE},
  };
  return rows;
}

references::SourceTable usage_table(const std::string& type) {
  // The second source must never name the candidate's type: "bucket" gets "table", and "function"
  // gets "bucket".
  const std::string other = type == "bucket" ? "table" : "bucket";
  return references::SourceTable::parse(Json::parse(R"({"sources": [
    {"service": "refs", "operation": "ListNames", "referrer": "Names[].Name",
     "fields": [{"path": "Names[].Arn", "types": [")" + type + R"("], "kind": "arn", "outcome": "blocks"}]},
    {"service": "others", "operation": "ListOthers",
     "fields": [{"path": "Others[].Arn", "types": [")" + other + R"("], "kind": "arn", "outcome": "blocks"}]}
  ]})"));
}

void script_usage_row(FakeAws& aws, SourceAnswer answer, const std::string& arn) {
  switch (answer) {
    case SourceAnswer::USED:
      aws.on("refs", "ListNames", {{"Names", {{{"Name", "consumer"}, {"Arn", arn}}}}});
      break;
    case SourceAnswer::FAILED_FOR_TYPE:
      aws.fail("refs", "ListNames", "AccessDenied", "denied by policy", 403);
      break;
    case SourceAnswer::FAILED_FOR_OTHER_TYPE:
      // An empty answer here leaves the other type's source as the row's only failure.
      aws.on("refs", "ListNames", {{"Names", Json::array()}});
      aws.fail("others", "ListOthers", "AccessDenied", "denied by policy", 403);
      break;
    case SourceAnswer::NOT_USED:
      aws.on("refs", "ListNames", {{"Names", Json::array()}});
      break;
  }
}

}  // namespace drossmark::testing
