#pragma once
// Turns a fuzz input into an AWS answer for one operation of one of our embedded service models:
//   byte 0 picks the service among `services`, byte 1 the operation, byte 2 the HTTP status (answer
//   harnesses that pass statuses); the rest is "name: value" header lines, an empty line, then the
//   body (no empty line: all body).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aws/wire.hpp"
#include "drossmark/util/json.hpp"
#include "support.hpp"

namespace fuzz {

struct Answer {
  std::shared_ptr<const aws::ServiceModel> model;
  std::string operation;
  aws::HttpResponse response;
};

inline std::vector<std::shared_ptr<const aws::ServiceModel>> load_models(
    const std::vector<std::string>& services) {
  std::vector<std::shared_ptr<const aws::ServiceModel>> out;
  for (const auto& name : services) out.push_back(aws::ServiceModel::load(name));
  return out;
}

inline void read_headers(const std::string& block, aws::HttpResponse& response) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers[name] = value;
  }
}

// nullopt-like: an Answer without a model when the input is too short.
inline Answer make_answer(const std::vector<std::shared_ptr<const aws::ServiceModel>>& models,
                          const std::uint8_t* data, std::size_t size, const std::vector<int>& statuses) {
  Answer a;
  const std::size_t fixed = statuses.empty() ? 2 : 3;
  if (size < fixed || models.empty()) return a;
  a.model = models[data[0] % models.size()];
  const auto ops = a.model->operation_names();
  a.operation = ops[data[1] % ops.size()];
  a.response.status = statuses.empty() ? 200 : statuses[data[2] % statuses.size()];
  const std::string rest = text(data + fixed, size - fixed);
  const auto blank = rest.find("\n\n");
  if (blank == std::string::npos) {
    a.response.body = rest;
  } else {
    read_headers(rest.substr(0, blank), a.response);
    a.response.body = rest.substr(blank + 2);
  }
  return a;
}

// A successful answer read by the public parser: a typed map or aws::Error, never anything else, and
// the map can always be written as JSON.
inline void check_success_answer(const std::vector<std::shared_ptr<const aws::ServiceModel>>& models,
                                 const std::uint8_t* data, std::size_t size) {
  auto answer = make_answer(models, data, size, {200, 206});
  if (!answer.model) return;
  try {
    const drossmark::Json out = aws::parse_response(*answer.model, answer.operation, answer.response);
    require(out.is_object(), answer.operation + ": result is not a map");
    (void)drossmark::json_text(out, drossmark::JsonStyle::Compact);
  } catch (const aws::Error&) {
  }
}

}  // namespace fuzz
