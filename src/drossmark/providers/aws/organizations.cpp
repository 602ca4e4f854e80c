#include "drossmark/providers/aws/organizations.hpp"

#include <set>
#include <stdexcept>

#include "aws/credentials.hpp"
#include "aws/session.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::providers::aws::organizations {
namespace {
// IAM role names ([\w+=,.@-]) with an optional path ("team/ScanRole").
bool is_role_name(const std::string& name) {
  if (name.empty() || name.size() > 512 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '+' || c == '=' || c == ',' || c == '.' || c == '@' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool is_active(const Json& account) {
  // "State" replaces the older "Status"; either says ACTIVE for a usable account.
  if (auto state = json_string(account, "State")) return *state == "ACTIVE";
  return json_string(account, "Status").value_or("") == "ACTIVE";
}
}  // namespace

std::vector<AccountInfo> discover_accounts(::aws::Session& management_session) {
  auto org = management_session.client("organizations");
  std::vector<AccountInfo> accounts;
  std::set<std::string> seen;
  org->paginate("ListAccounts", Json::object(), [&](const Json& page) {
    if (const Json* list = json_array(page, "Accounts")) {
      for (const auto& a : *list) {
        auto id = json_string(a, "Id");
        if (!id || !is_active(a) || !seen.insert(*id).second) continue;
        accounts.push_back({.account_id = *id,
                            .account_name = json_string(a, "Name").value_or(""),
                            .email = json_string(a, "Email").value_or(""),
                            .status = "ACTIVE"});
      }
    }
    return true;
  });
  return accounts;
}

std::string partition_for_region(const std::optional<std::string>& region) {
  // The partitions AWS publishes, by the prefix of their region codes.
  static const std::pair<const char*, const char*> PREFIXES[] = {
      {"cn-", "aws-cn"},          {"us-gov-", "aws-us-gov"}, {"us-iso-", "aws-iso"},  {"us-isob-", "aws-iso-b"},
      {"eu-isoe-", "aws-iso-e"}, {"us-isof-", "aws-iso-f"}, {"eusc-", "aws-eusc"},
  };
  if (region)
    for (const auto& [prefix, partition] : PREFIXES)
      if (region->rfind(prefix, 0) == 0) return partition;
  return "aws";
}

std::shared_ptr<::aws::Session> assume_role_session(std::shared_ptr<::aws::Session> management_session,
                                                    const std::string& account_id,
                                                    const std::string& role_name,
                                                    const std::optional<std::string>& external_id) {
  if (!management_session) throw std::invalid_argument("Assuming a role needs the management session");
  if (!session::is_account_id(account_id)) throw std::invalid_argument("Invalid AWS account id '" + account_id + "'");
  if (!is_role_name(role_name)) throw std::invalid_argument("Invalid IAM role name '" + role_name + "'");
  ::aws::AssumeRoleParams params{
      .role_arn = "arn:" + partition_for_region(management_session->region_name()) + ":iam::" + account_id +
                  ":role/" + role_name,
      .role_session_name = "drossmark-" + account_id,
      .external_id = external_id,
      .duration_seconds = std::nullopt};

  ::aws::SessionOptions options;
  options.region = management_session->region_name();
  // The member session talks to the same endpoint with the same attempts as the management session
  // (a local emulator stays in use); its settings are read, its requests still go through the guard.
  ::aws::Session* base = management_session.get();
  if (auto* guarded = dynamic_cast<session::ReadOnlySession*>(base)) base = guarded->raw().get();
  if (auto* aws_base = dynamic_cast<::aws::AwsSession*>(base)) {
    options.endpoint_url = aws_base->options().endpoint_url;
    options.max_attempts = aws_base->options().max_attempts;
    options.profile = aws_base->profile_name();
  }
  // The role is assumed now (an error here is the account's failure) through the management
  // session's STS client, and renewed before it expires; the provider serialises renewals.
  options.credentials = ::aws::assume_role_credentials(management_session, std::move(params));
  return session::read_only(std::make_shared<::aws::AwsSession>(std::move(options)));
}

}  // namespace drossmark::providers::aws::organizations
