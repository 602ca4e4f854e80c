#pragma once
// The accounts of an AWS Organization, and sessions in its member accounts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"

namespace drossmark::providers::aws::organizations {

struct AccountInfo {
  std::string account_id;  // 12 digits
  std::string account_name;
  std::string email;
  std::string status;  // "ACTIVE"
};

// Every ACTIVE account of the organization (every page of ListAccounts), in listing order, each
// account once. Errors pass to the caller.
std::vector<AccountInfo> discover_accounts(::aws::Session& management_session);

// The partition of a region: "aws", "aws-cn", "aws-us-gov", or one of the isolated ones ("aws-iso",
// "aws-iso-b", "aws-iso-e", "aws-iso-f", "aws-eusc"); "aws" when none.
std::string partition_for_region(const std::optional<std::string>& region);

// The session of a member account: role_name assumed in account_id through the management
// session's STS client (role ARN in the management region's partition, session name
// "drossmark-<account id>", the external id when given), renewed before it expires and wrapped
// read-only. Safe to call from several threads with one management session. Raises when the role
// cannot be assumed (the error's text is the account's failure) or when the account id or role
// name is malformed.
std::shared_ptr<::aws::Session> assume_role_session(
    std::shared_ptr<::aws::Session> management_session, const std::string& account_id,
    const std::string& role_name, const std::optional<std::string>& external_id = std::nullopt);

}  // namespace drossmark::providers::aws::organizations
