#include <gtest/gtest.h>

#include "llm/messages.hpp"

namespace {

// The API key goes in a header: a base address the key may be sent to in clear text is refused.
TEST(MessagesBaseUrl, HttpsEverywhereHttpOnlyToThisMachine) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://api.anthropic.com", true},
      {"https://gateway.example.com:8443/anthropic", true},
      {"HTTPS://API.EXAMPLE.COM", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.8.9.10", true},
      {"http://localhost:9000/", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080", true},
      {"http://api.anthropic.com", false},
      {"http://10.0.0.5:8080", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"api.anthropic.com", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    const std::string why = llm::base_url_problem(c.url);
    EXPECT_EQ(why.empty(), c.accepted) << c.url << ": " << why;
    if (!c.accepted) {
      EXPECT_NE(why.find("ANTHROPIC_BASE_URL"), std::string::npos) << why;
    }
  }
  // The client refuses the same addresses before anything is sent.
  EXPECT_THROW(llm::HttpMessagesClient({.api_key = "k", .base_url = "http://api.example.com"}),
               std::invalid_argument);
  EXPECT_NO_THROW(llm::HttpMessagesClient({.api_key = "k", .base_url = "http://127.0.0.1:1"}));
}
}  // namespace
