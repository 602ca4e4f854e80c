#pragma once
// The four answers a source of the reference map can give about a rule's candidate, on a table of two
// sources of our own (a ScopedSourceTable): one that can name the candidate's type ("refs:ListNames",
// naming by ARN under Names[].Arn) and one that names another type only ("others:ListOthers"). A rule's
// test runs its idle resource through each row and checks its level and whether it carries a command.
#include <string>
#include <vector>

#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::testing {

enum class SourceAnswer {
  NOT_USED,               // the source of the type answers, and names nothing
  USED,                   // the source of the type names the candidate
  FAILED_FOR_TYPE,        // the source of the type fails (AccessDenied)
  FAILED_FOR_OTHER_TYPE,  // only the source of another type fails
};

struct UsageRow {
  std::string name;
  SourceAnswer answer;
  // What a finding of the row must show: the rule's own level and its command, or at least MEDIUM and
  // no command.
  bool keeps_level_and_command() const {
    return answer == SourceAnswer::NOT_USED || answer == SourceAnswer::FAILED_FOR_OTHER_TYPE;
  }
};

const std::vector<UsageRow>& usage_rows();

// The two-source table for a candidate of `type` ("function", "log_group", "table", "endpoint"...).
references::SourceTable usage_table(const std::string& type);

// Scripts both sources on the fake for the row; `arn` is the candidate's ARN as the source would name it.
void script_usage_row(FakeAws& aws, SourceAnswer answer, const std::string& arn);

}  // namespace drossmark::testing
