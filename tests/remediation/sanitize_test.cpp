#include "drossmark/remediation/sanitize.hpp"

#include <gtest/gtest.h>

namespace drossmark::remediation::sanitize {
namespace {

TEST(SanitizeShellArg, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"vol-0a1b2c3d", "vol-0a1b2c3d"},
      {"us-east-1", "us-east-1"},
      {"arn:aws:s3:::my_bucket.logs/prefix name", "arn:aws:s3:::my_bucket.logs/prefix name"},
      {"i-1;rm -rf /", "i-1rm -rf /"},
      {"a$(id)`b`|c&d\"e'f\\g", "aidbcdefg"},
      {"   ", "   "},
      {"\t\n\r\n", ""},
      {"éàü", ""},
      {"café-1", "caf-1"},
      {"x*y=z+1@h,i[0]{j}", "xyz1hi0j"},
      {"us-east-1\n", "us-east-1"},
      {std::string(300, 'a'), std::string(256, 'a')},
      {std::string(100, '$') + std::string(200, 'b'), std::string(200, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_shell_arg(c.in), c.out) << c.in;
}

// A comment line keeps what AWS wrote ("$LATEST", a path's brackets and braces, quotes) and never ends
// early: a line break, a carriage return, any other control character or a direction mark is written out
// as an escape. The command form of the same value stays sanitised.
TEST(CommentText, KeepsWhatAWSWroteAndNothingThatEndsTheLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"fn-one:$LATEST", "fn-one:$LATEST"},
      {"rule/nightly (events:ListTargetsByRule Targets[].Input)", "rule/nightly (events:ListTargetsByRule Targets[].Input)"},
      {"fn (lambda:ListFunctions Functions[].Environment.Variables{})",
       "fn (lambda:ListFunctions Functions[].Environment.Variables{})"},
      {"a$(id)`b`|c&d\"e'f\\g;h", "a$(id)`b`|c&d\"e'f\\g;h"},
      {"x\ntouch pwned", "x\\ntouch pwned"},
      {"x\r\ntouch pwned #", "x\\r\\ntouch pwned #"},
      {"tab\there", "tab\\there"},
      {"bell\x07 esc\x1b[31m", "bell\\x07 esc\\x1b[31m"},
      {"rtl\u202eexe.sh", "rtl\\u202eexe.sh"},
      {"line\u2028sep", "line\\u2028sep"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const std::string shown = comment_text(c.in);
    EXPECT_EQ(shown, c.out) << c.in;
    for (char ch : shown) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.in;
  }
  // What a command would take of the same value is unchanged.
  EXPECT_EQ(sanitize_shell_arg("fn-one:$LATEST"), "fn-one:LATEST");
}

TEST(SanitizeShellArg, AbsentValuesGiveEmptyText) {
  EXPECT_EQ(sanitize_shell_arg(std::nullopt), "");
  EXPECT_EQ(sanitize_shell_arg(std::optional<std::string>()), "");
  EXPECT_EQ(sanitize_shell_arg(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(sanitize_shell_arg(std::optional<std::string>("a;b")), "ab");
}

TEST(SanitizeShellArg, AllowedSetHasExactly68Characters) {
  int count = 0;
  for (int c = 0; c < 256; ++c) count += is_safe_char(static_cast<char>(c));
  EXPECT_EQ(count, 68);
}

TEST(PlaceShellArg, QuotesAndReportsChanges) {
  struct Case {
    std::optional<std::string> in;
    std::string text;
    std::string sanitized;
    bool changed;
    bool executable;
  };
  const Case cases[] = {
      {"i-0a1b2c3d", "i-0a1b2c3d", "i-0a1b2c3d", false, true},
      {"my log group", "'my log group'", "my log group", false, true},
      {"-rf", "'-rf'", "-rf", true, false},  // quoted or not, the AWS CLI reads it as an option
      {"a-b", "a-b", "a-b", false, true},
      {"i-0a1b$(id)", "i-0a1bid", "i-0a1bid", true, false},
      {"a b;c", "'a bc'", "a bc", true, false},
      {"--x;", "'--x'", "--x", true, false},
      {std::string(300, 'a'), std::string(256, 'a'), std::string(256, 'a'), true, false},
      {"", "", "", false, false},
      {std::nullopt, "", "", false, false},
      {"é", "", "", true, false},
      // The AWS CLI reads these as a local file or a web address, not as the name itself.
      {"file:///etc/passwd", "file:///etc/passwd", "file:///etc/passwd", true, false},
      {"fileb://key.pem", "fileb://key.pem", "fileb://key.pem", true, false},
      {"http://169.254.169.254/x", "http://169.254.169.254/x", "http://169.254.169.254/x", true, false},
      {"https://example.com/a b", "'https://example.com/a b'", "https://example.com/a b", true, false},
      {"fi'le://x", "file://x", "file://x", true, false},
      {"arn:aws:s3:::b/file://x", "arn:aws:s3:::b/file://x", "arn:aws:s3:::b/file://x", false, true},
      {"File://x", "File://x", "File://x", false, true},  // the CLI compares its prefixes in lower case
      {"file:/x", "file:/x", "file:/x", false, true},
  };
  for (const auto& c : cases) {
    PlacedArg p = place_shell_arg(c.in);
    const std::string label = c.in.value_or("<absent>");
    EXPECT_EQ(p.text, c.text) << label;
    EXPECT_EQ(p.sanitized, c.sanitized) << label;
    EXPECT_EQ(p.changed, c.changed) << label;
    EXPECT_EQ(p.executable(), c.executable) << label;
  }
}

// A value that begins with "-" may still be acted on when it is glued to its option, where the
// AWS CLI cannot take it for an option of its own; one whose characters were cut may not.
TEST(PlaceShellArg, AsOptionKeepsADashValueOneArgument) {
  struct Case {
    std::string in;
    std::string word;
    bool executable_as_option;
  };
  const Case cases[] = {
      {"-rf", "--name=-rf", true},
      {"--x y", "'--name=--x y'", true},
      {"i-0a1b", "--name=i-0a1b", true},
      {"-x;rm", "--name=-xrm", false},
      {"", "--name=", false},
      {"file://x", "--name=file://x", false},  // glued to its option the CLI still reads the file
      {"https://h/p", "--name=https://h/p", false},
  };
  for (const auto& c : cases) {
    PlacedArg p = place_shell_arg(c.in);
    EXPECT_EQ(p.as_option("name"), c.word) << c.in;
    EXPECT_EQ(p.executable_as_option(), c.executable_as_option) << c.in;
  }
}

}  // namespace
}  // namespace drossmark::remediation::sanitize
