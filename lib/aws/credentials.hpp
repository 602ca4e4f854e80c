#pragma once
// AWS credentials and the providers that find them.
//
// The default chain (default_credentials_provider) looks, in order, at: environment variables,
// an assume-role profile, web identity, an IAM Identity Center (SSO) profile, the shared credentials
// file, a credential_process, the shared config file, ECS container credentials and EC2 instance
// metadata (IMDSv2). Temporary credentials are renewed a
// few minutes before they expire, so a scan that outlives a one-hour role session keeps working.
//
// Secrets, session tokens and signatures never reach a log line or an error message.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/util/time.hpp"

namespace aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<drossmark::Timestamp> expiration;  // absent: long-term credentials
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Credentials to sign with now; refreshes them when needed. Throws CredentialsError.
  virtual Credentials get() = 0;
  // Where the credentials come from ("env", "shared-credentials-file", "assume-role", ...).
  virtual std::string method() const = 0;
};

// Fixed credentials (explicit keys, tests).
std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials, std::string method = "static");

// Renews temporary credentials through `fetch` when none are held or when the held ones expire within
// `refresh_before_seconds`. Thread-safe: concurrent callers wait for one renewal. When a renewal fails
// while the held credentials are still valid, they are kept (and the failure logged, without secrets).
class RefreshingCredentials : public CredentialsProvider {
 public:
  using Fetch = std::function<Credentials()>;
  static constexpr double DEFAULT_REFRESH_BEFORE_SECONDS = 300;

  RefreshingCredentials(std::string method, Fetch fetch,
                        double refresh_before_seconds = DEFAULT_REFRESH_BEFORE_SECONDS,
                        std::optional<Credentials> initial = std::nullopt);
  Credentials get() override;
  std::string method() const override { return method_; }

 private:
  std::string method_;
  Fetch fetch_;
  double refresh_before_seconds_;
  std::mutex mu_;
  std::optional<Credentials> current_;
  std::optional<drossmark::Timestamp> fetched_at_;
};

// ---- Shared configuration files -----------------------------------------------------------------

// The profiles of ~/.aws/config and ~/.aws/credentials (AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE),
// merged per profile name; keys of the credentials file win. Missing files are empty.
struct SharedConfig {
  std::string config_path;
  std::string credentials_path;
  std::map<std::string, std::map<std::string, std::string>> config_profiles;       // "[profile x]" -> x
  std::map<std::string, std::map<std::string, std::string>> credentials_profiles;  // "[x]" -> x
  std::map<std::string, std::map<std::string, std::string>> sso_sessions;          // "[sso-session x]" -> x

  static SharedConfig load();
  bool has_profile(const std::string& name) const;
  // The merged keys of a profile (empty when it does not exist).
  std::map<std::string, std::string> profile(const std::string& name) const;
  std::optional<std::string> value(const std::string& profile, const std::string& key) const;
};

// Parses INI text as the shared files use it. `config_style`: sections "[profile x]" name profile x
// ("[default]" and "[profile default]" both name default); otherwise "[x]" names x.
std::map<std::string, std::map<std::string, std::string>> parse_shared_file(const std::string& text,
                                                                            bool config_style);

// The "[sso-session NAME]" sections of config file text, by NAME.
std::map<std::string, std::map<std::string, std::string>> parse_sso_sessions(const std::string& text);

// The profile name in use: the explicit one, else AWS_PROFILE, else "default".
std::string resolve_profile_name(const std::optional<std::string>& explicit_profile);

// ---- Providers ----------------------------------------------------------------------------------

// What a session's credentials come from. An explicit profile (the --profile option) takes precedence
// over credentials in the environment; AWS_PROFILE does not.
struct CredentialsChainOptions {
  std::optional<std::string> profile;  // explicit profile; none: AWS_PROFILE or "default"
  std::optional<std::string> region;   // for the STS calls of role profiles without their own region
};

// The standard chain. Resolution is lazy (on the first get()); a profile named explicitly or by
// AWS_PROFILE that exists in neither file raises CredentialsError at once, naming it.
std::shared_ptr<CredentialsProvider> default_credentials_provider(const CredentialsChainOptions& options = {});

struct AssumeRoleParams {
  std::string role_arn;
  std::string role_session_name;
  std::optional<std::string> external_id;
  std::optional<int> duration_seconds;  // none: the role's default (one hour)
};

// Credentials of a role assumed through STS AssumeRole on `session` (its "sts" client), renewed before
// they expire. Safe to share between threads; a failure raises CredentialsError with STS's message.
std::shared_ptr<CredentialsProvider> assume_role_credentials(std::shared_ptr<Session> session,
                                                             AssumeRoleParams params);

// The same, signing the AssumeRole call with `source` credentials (assume-role profiles).
std::shared_ptr<CredentialsProvider> assume_role_credentials(std::shared_ptr<CredentialsProvider> source,
                                                             AssumeRoleParams params,
                                                             std::optional<std::string> sts_region = std::nullopt);

// ---- External credential sources ------------------------------------------------------------------

// Splits a credential_process command line into the program and its arguments the way the AWS CLI
// does on POSIX systems (shell word rules without a shell): blanks separate words; '...' keeps its
// text as is; "..." keeps it except that \" and \\ stand for " and \; outside quotes a backslash keeps
// the next character. Nothing is expanded ($VAR, ~, globs, ;, |). Throws CredentialsError on an
// unclosed quote, a trailing backslash or an empty command.
std::vector<std::string> split_command_line(const std::string& line);

// Credentials printed by `command` (a credential_process line of profile `profile`), run without a
// shell on the first get() and again when the credentials it gave near their Expiration. The output
// is JSON with "Version": 1, "AccessKeyId", "SecretAccessKey" and optionally "SessionToken" and
// "Expiration". A non-zero exit, output that is not such a document or a wrong version raise
// CredentialsError; the output never appears in a message.
std::shared_ptr<CredentialsProvider> process_credentials(std::string command, std::string profile);

// The SHA-1 hex digest naming an SSO token cache file (~/.aws/sso/cache/<digest>.json) for a session
// name (sso_session profiles) or a start URL (legacy profiles).
std::string sso_cache_key(const std::string& session_name_or_start_url);

// Parses an ISO 8601 expiration ("2025-01-15T10:30:00Z"); throws CredentialsError naming `source`.
drossmark::Timestamp parse_expiration(const std::string& text, const std::string& source);

}  // namespace aws
