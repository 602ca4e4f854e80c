#pragma once
// Declared AWS calls of each rule, and the dry-run planner that lists them before a scan.
#include <optional>
#include <string>
#include <tuple>

namespace drossmark::core::rehearsal {

// One kind of AWS call a rule's scan makes. Immutable; compared and hashed by value.
// operation is the snake_case SDK name ("describe_volumes").
class ApiCallDescriptor {
 public:
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = "fixed",
                    std::optional<int> fixed_count = 1, std::string note = "")
      : service_(std::move(service)),
        operation_(std::move(operation)),
        call_pattern_(std::move(call_pattern)),
        fixed_count_(fixed_count),
        note_(std::move(note)) {}

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  const std::string& call_pattern() const { return call_pattern_; }
  const std::optional<int>& fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  bool operator==(const ApiCallDescriptor& o) const {
    return std::tie(service_, operation_, call_pattern_, fixed_count_, note_) ==
           std::tie(o.service_, o.operation_, o.call_pattern_, o.fixed_count_, o.note_);
  }
  bool operator<(const ApiCallDescriptor& o) const {
    return std::tie(service_, operation_, call_pattern_, fixed_count_, note_) <
           std::tie(o.service_, o.operation_, o.call_pattern_, o.fixed_count_, o.note_);
  }

 private:
  std::string service_, operation_, call_pattern_;
  std::optional<int> fixed_count_;
  std::string note_;
};

}  // namespace drossmark::core::rehearsal

template <>
struct std::hash<drossmark::core::rehearsal::ApiCallDescriptor> {
  std::size_t operator()(const drossmark::core::rehearsal::ApiCallDescriptor& d) const noexcept {
    std::size_t h = std::hash<std::string>{}(d.service());
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(d.operation()));
    mix(std::hash<std::string>{}(d.call_pattern()));
    mix(d.fixed_count() ? std::hash<int>{}(*d.fixed_count()) : 0x51ed);
    mix(std::hash<std::string>{}(d.note()));
    return h;
  }
};
