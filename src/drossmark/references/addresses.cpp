// Addresses: an IP address names the instance (or interface) that carries it, in any of its written
// forms; a private one only within the VPC a source places it in.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "drossmark/references/matching_parts.hpp"

namespace drossmark::references {

using namespace parts;

namespace {

bool dotted_quad(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i || j - i > 3 || std::stoi(text.substr(i, j - i)) > 255) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

// An IPv4 address ("10.0.0.12", a record's value may end with a dot), or an IPv6 address in any case
// and any of its written forms, as its short lower-case form ("2600:1F18:0:0::5" -> "2600:1f18::5").
std::optional<std::string> parts::ip_address(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (dotted_quad(text)) return text;
  if (std::count(text.begin(), text.end(), ':') < 2) return std::nullopt;
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  char written[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &address, written, sizeof written)) return std::nullopt;
  return std::string(written);
}

// "10.0.3.7:5432", "[2600:1f18::5]:443": an address with a port, as connection settings write them.
bool parts::host_and_port(const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return false;
  if (!std::all_of(value.begin() + static_cast<long>(colon) + 1, value.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  return value.front() == '[' ? value[colon - 1] == ']' : value.find(':') == colon;
}

// The keys of an address: "I<address>" (in_vpc places a private one in its VPC).
std::string parts::address_key(const std::string& address) {
  return "I" + address;
}

bool private_address(const std::string& address) {
  const auto ip = ip_address(address);
  if (!ip) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, ip->c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    auto within = [a](std::uint32_t base, int bits) { return (a >> (32 - bits)) == (base >> (32 - bits)); };
    return within(0x0A000000u, 8) || within(0xAC100000u, 12) || within(0xC0A80000u, 16) ||
           within(0x64400000u, 10) || within(0xC6120000u, 15) || within(0xA9FE0000u, 16);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip->c_str(), &v6) != 1) return false;
  return (v6.s6_addr[0] & 0xFE) == 0xFC || (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80);
}

std::vector<std::string> in_vpc(std::vector<std::string> keys, const std::string& vpc_id) {
  if (vpc_id.empty()) return keys;
  for (auto& k : keys)
    if (k.size() > 1 && k[0] == 'I' && k.find('|') == std::string::npos && private_address(k.substr(1)))
      k = "I" + vpc_id + "|" + k.substr(1);
  return keys;
}

}  // namespace drossmark::references
