#pragma once
// Accounts where nothing else uses the resources a rule judges: every place the rule reads for what
// depends on a log group, and every source of the reference map (script_no_references) with a bucket's own
// versioning (never enabled), policy, website and ACL, answers "none" on the recording fake. Tests of one
// dependency script that place on top (FakeAws::on/handle/fail replace these answers).
#include "support/fake_aws.hpp"

namespace drossmark::testing {

void script_no_log_group_users(FakeAws& aws);
void script_no_bucket_users(FakeAws& aws);
void script_no_warehouse_users(FakeAws& aws);
void script_no_database_users(FakeAws& aws);

// The evidence without the two dependency keys, each checked to be an empty list (nothing uses the
// resource, every place was read) by the caller's EXPECTs on the return.
Json without_dependency_checks(Json evidence);

}  // namespace drossmark::testing
