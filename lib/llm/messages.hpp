#pragma once
// A small client of the Anthropic Messages API: one create-message request over HTTPS (libcurl, TLS
// verification on, proxy variables honoured) with a time-out on the whole exchange. It makes no
// retry of its own: the caller decides what to retry.
//
//   llm::HttpMessagesClient client({.api_key = key, .timeout_seconds = 30});
//   llm::MessageReply reply = client.create({.model = "...", .max_tokens = 2000, .temperature = 0.3,
//                                            .system = system, .messages = {{"user", prompt}}});
//
// The API key is sent in its header only: it never appears in an error message or a log line.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace llm {

// Every failure of a request. The subclasses tell the cases a caller handles apart.
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class AuthenticationError : public ApiError {  // HTTP 401
 public:
  using ApiError::ApiError;
};
class RateLimitError : public ApiError {  // HTTP 429
 public:
  using ApiError::ApiError;
};
class ApiTimeoutError : public ApiError {  // no complete answer within the time-out
 public:
  using ApiError::ApiError;
};
class ApiConnectionError : public ApiError {  // no answer: refused, unresolved, TLS failure, cut off
 public:
  using ApiError::ApiError;
};
class ApiStatusError : public ApiError {  // any other HTTP error status
 public:
  ApiStatusError(int status, const std::string& message) : ApiError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};
class MalformedReplyError : public ApiError {  // an answer of status 200 that is not a message
 public:
  using ApiError::ApiError;
};

struct Message {
  std::string role;
  std::string content;  // plain text
};

struct MessageRequest {
  std::string model;
  int max_tokens = 0;
  double temperature = 1.0;
  std::string system;
  std::vector<Message> messages;
};

struct ContentBlock {
  std::string type;
  std::optional<std::string> text;  // absent for blocks that carry no text
};

struct MessageReply {
  std::vector<ContentBlock> content;
};

class MessagesClient {
 public:
  virtual ~MessagesClient() = default;
  virtual MessageReply create(const MessageRequest& request) = 0;
};

struct ClientOptions {
  std::string api_key;
  double timeout_seconds = 30.0;
  // Base address; none: ANTHROPIC_BASE_URL, else https://api.anthropic.com.
  std::optional<std::string> base_url;
};

class HttpMessagesClient : public MessagesClient {
 public:
  // std::invalid_argument for a key with control characters (it would end the header early) or a base
  // address that base_url_problem refuses.
  explicit HttpMessagesClient(ClientOptions options);
  MessageReply create(const MessageRequest& request) override;
  const std::string& base_url() const { return base_url_; }

 private:
  ClientOptions options_;
  std::string base_url_;
};

// Why `url` cannot be the Messages API base address ("" when it can): it must be https://, or
// http:// to a loopback host (a local test server), so the API key never crosses a network in clear.
std::string base_url_problem(const std::string& url);

// The request body as sent (JSON).
std::string request_body(const MessageRequest& request);
// An answer body of status 200 as a reply (MalformedReplyError when it is not a message).
MessageReply parse_reply(const std::string& body);

}  // namespace llm
