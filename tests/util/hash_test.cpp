/*
 * Checks the digest, Base64 and UUID helpers: fixed vectors where the result is determined, shape
 * and uniqueness where it is random.
 */
#include "drossmark/util/hash.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Hash, KnownDigests) {
  EXPECT_EQ(drossmark::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(drossmark::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(drossmark::hex_encode(drossmark::hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Hash, Base64RoundTripAndErrors) {
  struct Case {
    std::string raw;
    const char* text;
  };
  // One, two and three bytes cover two, one and no padding signs; the last input holds a NUL, so
  // its length is given explicitly.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(drossmark::base64_encode(c.raw), c.text);
    EXPECT_EQ(drossmark::base64_decode(c.text), c.raw);
  }
  EXPECT_EQ(drossmark::base64_decode("Zm9v\nZm8="), "foofo");
  // In turn: missing padding, a character outside the alphabet, too much padding, data after
  // padding.
  for (const char* bad : {"Zm9", "Zm9$", "Z===", "Zg==Zm9v"}) EXPECT_THROW(drossmark::base64_decode(bad), std::invalid_argument) << bad;
}

TEST(Hash, Uuid4Shape) {
  // The fixed 4 is the version digit, and [89ab] the variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = drossmark::uuid4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}
