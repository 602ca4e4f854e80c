#include "drossmark/providers/aws/session.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::providers::aws::session {
namespace {
bool has_verb_prefix(const std::string& operation, std::string_view verb) {
  // The verb must be a whole word of the PascalCase name: "ListTables" passes, "Listen" would not.
  if (operation.size() <= verb.size() || operation.compare(0, verb.size(), verb) != 0) return false;
  char next = operation[verb.size()];
  return next >= 'A' && next <= 'Z';
}

class ReadOnlyClient : public ::aws::Client {
 public:
  explicit ReadOnlyClient(std::shared_ptr<::aws::Client> wrapped) : wrapped_(std::move(wrapped)) {}
  std::string service_name() const override { return wrapped_->service_name(); }
  std::string region() const override { return wrapped_->region(); }
  Json call(const std::string& operation, const Json& params) override {
    guard(operation);
    return wrapped_->call(operation, params);
  }
  void paginate(const std::string& operation, const Json& params,
                const std::function<bool(const Json&)>& on_page) override {
    guard(operation);
    wrapped_->paginate(operation, params, on_page);
  }
  std::string presign(const std::string& operation, const Json& params, int expires_in) override {
    guard(operation);
    return wrapped_->presign(operation, params, expires_in);
  }

 private:
  void guard(const std::string& operation) const {
    const std::string service = wrapped_->service_name();
    if (!is_read_only_operation(service, operation))
      throw ::aws::ReadOnlyViolation("Refused " + service + " " + operation +
                                     ": Drossmark only reads the scanned accounts (not a read operation)");
  }
  std::shared_ptr<::aws::Client> wrapped_;
};
}  // namespace

bool is_read_only_operation(const std::string& service, const std::string& operation) {
  static constexpr std::array<std::string_view, 6> READ_VERBS = {"Describe", "List",   "Get",
                                                                 "BatchGet", "Lookup", "Head"};
  for (auto verb : READ_VERBS)
    if (has_verb_prefix(operation, verb)) return true;
  if (service == "sts") return operation == "AssumeRole" || operation == "GetCallerIdentity";
  if (service == "athena") return operation == "StartQueryExecution" || operation == "StopQueryExecution";
  return false;
}

ReadOnlySession::ReadOnlySession(std::shared_ptr<::aws::Session> wrapped) : wrapped_(std::move(wrapped)) {
  if (!wrapped_) throw std::invalid_argument("ReadOnlySession needs a session to wrap");
}

std::shared_ptr<::aws::Client> ReadOnlySession::client(const std::string& service,
                                                       const ::aws::ClientOptions& options) {
  return std::make_shared<ReadOnlyClient>(wrapped_->client(service, options));
}

std::optional<std::string> ReadOnlySession::region_name() const {
  return wrapped_->region_name();
}

std::shared_ptr<ReadOnlySession> read_only(std::shared_ptr<::aws::Session> session) {
  if (auto already = std::dynamic_pointer_cast<ReadOnlySession>(session)) return already;
  return std::make_shared<ReadOnlySession>(std::move(session));
}

bool is_account_id(std::string_view text) { return drossmark::is_account_id(text); }

std::optional<std::string> caller_account_id(const Json& identity) {
  if (!identity.is_object()) return std::nullopt;
  const auto it = identity.find("Account");
  if (it == identity.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ::aws::MalformedAnswer("STS GetCallerIdentity answered an account id that is " +
                                 std::string(it->type_name()) + ", not text");
  const std::string& account = it->get_ref<const std::string&>();
  if (account.empty()) return std::nullopt;
  if (!is_account_id(account)) {
    // What came is shown, but never whole: an answer may carry anything, of any length.
    constexpr std::size_t SHOWN = 40;
    const std::string shown = screen_line(std::string_view(account).substr(0, SHOWN)) +
                              (account.size() > SHOWN ? "..." : "");
    throw ::aws::MalformedAnswer("STS GetCallerIdentity answered the account id '" + shown +
                                 "', which is not a 12-digit AWS account id");
  }
  return account;
}

}  // namespace drossmark::providers::aws::session
