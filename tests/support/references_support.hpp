#pragma once
// Accounts where nothing names the resources a rule judges: every source of the reference map's
// embedded table (data/reference_sources.json) answers "none" on the recording fake, so a rule test on a
// strict fake reads "not used" unless it scripts a reference.
//
// The empty answers are FakeAws::fallback() answers: whatever a test scripts for the same operation
// (on, pages, handle, fail), before or after, replaces them.
#include <string>

#include "support/fake_aws.hpp"

namespace drossmark::testing {

// Every source (and a follow's listing) answers its list members empty; SSM GetParameters answers no
// parameter; S3 Control lists no access point of either kind.
void script_no_references(FakeAws& aws);

// The source's operation fails with the service error `code` (a follow's listing or per-item read alike:
// name the operation that should fail).
void fail_reference_source(FakeAws& aws, const std::string& service, const std::string& operation,
                           const std::string& code);

}  // namespace drossmark::testing
