#pragma once
#include <string>
#include <string_view>

namespace drossmark {
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw bytes
std::string hex_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);  // throws std::invalid_argument on bad input
std::string uuid4();  // random (RAND_bytes), "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case
}  // namespace drossmark
