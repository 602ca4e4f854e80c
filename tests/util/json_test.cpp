#include "drossmark/util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drossmark/util/hash.hpp"
#include "drossmark/util/utf8.hpp"

using drossmark::Json;
using drossmark::json_text;
using drossmark::JsonStyle;

TEST(JsonText, NonAsciiIsEscapedAndChecksumIsStable) {
  Json v = Json::array({"é"});
  std::string text = json_text(v, JsonStyle::Compact);
  EXPECT_EQ(text, R"(["\u00e9"])");
  // The checksum other documents rely on: computed independently from the same bytes.
  EXPECT_EQ(drossmark::sha256_hex(text), "d8f81e7a2fa1455720e881bd1d164699bdc9bd7dd91641754a2ead7107c1ea0a");
}

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"\xf0\x9d\x84\x9e", R"("\ud834\udd1e")"},  // beyond the basic plane: surrogate pair
      {"\xe2\x80\x94", R"("\u2014")"},
      {std::string("\xff", 1), R"("\ufffd")"},  // malformed UTF-8 never leaks raw bytes
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(Json(c.in), JsonStyle::Compact), c.want);
}

// Strings are scanned a block (16 or 8 bytes) at a time: a byte that needs an escape is found at every
// place in a block and across blocks, and the bytes next to the plain range (space, "~") stay as they are.
TEST(JsonText, EscapesFoundAtEveryPlaceInALongText) {
  struct Special {
    std::string in;
    std::string out;
  };
  const Special specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"},
      {"\xc3\xa9", "\\u00e9"},
      {"\xff", "\\ufffd"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
      {" ", " "},
      {"~", "~"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123";
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string in = plain.substr(0, at) + special.in + plain.substr(at);
      const std::string want = "\"" + plain.substr(0, at) + special.out + plain.substr(at) + "\"";
      EXPECT_EQ(json_text(Json(in)), want) << "at " << at;
    }
  }
}

// The same reading of bytes as the writer: what it would write unchanged, and the text with each
// malformed byte as the U+FFFD it would write.
TEST(JsonText, Utf8CheckAndReplacementFollowTheWriter) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"plain/name-1", true, "plain/name-1"},
      {"\xe2\x80\x94 \xf0\x9d\x84\x9e \xef\xbf\xbd", true, "\xe2\x80\x94 \xf0\x9d\x84\x9e \xef\xbf\xbd"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"end\xc3", false, "end\xef\xbf\xbd"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong "/"
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drossmark::is_utf8(c.in), c.valid) << c.replaced;
    EXPECT_EQ(drossmark::utf8_replacing_invalid(c.in), c.replaced);
    // The size a reader counts before the copy is made is the copy's.
    EXPECT_EQ(drossmark::utf8_replaced_size(c.in), c.replaced.size()) << c.replaced;
    EXPECT_TRUE(drossmark::is_utf8(drossmark::utf8_replacing_invalid(c.in)));
    EXPECT_EQ(json_text(Json(c.in)), json_text(Json(drossmark::utf8_replacing_invalid(c.in))));
  }
}

TEST(JsonText, StylesAndSortKeys) {
  Json v = Json::parse(R"({"c":"x","b":[1,2.5,{}],"a":{"z":null,"y":[]}})");
  EXPECT_EQ(json_text(v, JsonStyle::Compact), R"({"c":"x","b":[1,2.5,{}],"a":{"z":null,"y":[]}})");
  EXPECT_EQ(json_text(v, JsonStyle::Spaced), R"({"c": "x", "b": [1, 2.5, {}], "a": {"z": null, "y": []}})");
  EXPECT_EQ(json_text(v, JsonStyle::Indent2, true),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": [],\n"
            "    \"z\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"x\"\n"
            "}");
  // Code-point order, not locale order: "Z" < "a" < "é".
  EXPECT_EQ(json_text(Json::parse(R"({"é":1,"a":2,"Z":3})"), JsonStyle::Compact, true),
            R"({"Z":3,"a":2,"\u00e9":1})");
}

TEST(JsonText, Numbers) {
  Json v = Json::array({40.0, 1e16, 5e-05, 0.1 + 0.2, 7, -7, 18446744073709551615ULL, true, nullptr,
                        std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(json_text(v, JsonStyle::Compact),
            "[40.0,1e+16,5e-05,0.30000000000000004,7,-7,18446744073709551615,true,null,null,null,null]");
}

TEST(JsonReaders, TellAbsentFromNullFromWrongType) {
  Json o = Json::parse(R"({"s":"x","i":3,"f":2.5,"b":true,"n":null,"o":{},"a":[]})");
  EXPECT_EQ(drossmark::json_string(o, "s"), "x");
  EXPECT_FALSE(drossmark::json_string(o, "i"));
  EXPECT_FALSE(drossmark::json_string(o, "n"));
  EXPECT_FALSE(drossmark::json_string(o, "missing"));
  EXPECT_EQ(drossmark::json_number(o, "i"), 3.0);
  EXPECT_EQ(drossmark::json_number(o, "f"), 2.5);
  EXPECT_FALSE(drossmark::json_number(o, "b"));
  EXPECT_EQ(drossmark::json_int(o, "i"), 3);
  EXPECT_FALSE(drossmark::json_int(o, "f"));
  EXPECT_EQ(drossmark::json_bool(o, "b"), true);
  EXPECT_FALSE(drossmark::json_bool(o, "i"));
  EXPECT_NE(drossmark::json_object(o, "o"), nullptr);
  EXPECT_EQ(drossmark::json_object(o, "a"), nullptr);
  EXPECT_NE(drossmark::json_array(o, "a"), nullptr);
  EXPECT_EQ(drossmark::json_array(o, "n"), nullptr);
  EXPECT_FALSE(drossmark::json_string(Json::array({1}), "s"));  // not an object
}
