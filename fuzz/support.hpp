#pragma once
// What every harness shares: quiet logs, the input as text, and a hard stop when a property that must
// hold for any input is broken (libFuzzer then keeps the input as a crash).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "drossmark/util/log.hpp"

namespace fuzz {

// Module loggers would print a warning per malformed input; the harnesses check results instead.
inline void quiet_logs() {
  drossmark::log::set_level(spdlog::level::off);
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Text before and after the first occurrence of sep (everything is "before" when sep is absent).
inline std::pair<std::string, std::string> split_once(const std::string& text, std::string_view sep) {
  const auto at = text.find(sep);
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

}  // namespace fuzz
