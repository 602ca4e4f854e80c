#pragma once
// HTTP over libcurl: TLS verification on (AWS_CA_BUNDLE honoured), proxy variables honoured, the path
// sent exactly as given, connect and read timeouts, response headers with lower-case names.
// Thread-safe: every request runs on its own easy handle taken from a shared pool, so connections
// are reused across requests and clients.
#include <string>
#include <utility>
#include <vector>

#include "aws/wire.hpp"

namespace aws::http {

struct Options {
  double connect_timeout_seconds = 10;
  // The request fails when no byte arrives for this long (slow-read guard, not a total limit).
  double read_timeout_seconds = 60;
  // A limit on the whole exchange (0: none); the credential endpoints use short ones.
  double total_timeout_seconds = 0;
  // Link-local metadata endpoints are never reached through a proxy.
  bool bypass_proxy = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request to `url` (scheme://host[:port]/path?query). Headers are sent as given (a "Host"
// header replaces the one curl would make). Any status is returned; a request without an answer
// (refused, timed out, TLS failure, truncated body) throws TransportError. The URL's query is never
// part of an error message (it may hold a presigned signature).
HttpResponse send(const std::string& method, const std::string& url, const Headers& headers,
                  const std::string& body, const Options& options = {});

// "scheme://host[:port]" without path, query or user info, for messages.
std::string url_origin(const std::string& url);

}  // namespace aws::http
