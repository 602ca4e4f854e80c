#include "drossmark/util/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace drossmark::log {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

// Plain "LEVEL name: message" lines on stderr; the text is exactly what the caller formatted.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    line.reserve(msg.payload.size() + msg.logger_name.size() + 16);
    line.append(level_name(msg.level));
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// Hands every record to the live Capture objects. One instance is attached to every module logger,
// so loggers made before and after a Capture all reach it.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(const std::shared_ptr<Capture::State>& s) {
    std::lock_guard lock(captures_mu_);
    captures_.push_back(s);
  }
  void remove(const std::shared_ptr<Capture::State>& s) {
    std::lock_guard lock(captures_mu_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), s), captures_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(captures_mu_);
    for (const auto& s : captures_) {
      std::lock_guard slock(s->mu);
      s->records.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                  std::string(msg.payload.data(), msg.payload.size())});
    }
  }
  void flush_() override {}

 private:
  std::mutex captures_mu_;
  std::vector<std::shared_ptr<Capture::State>> captures_;
};

struct Hub {
  std::mutex mu;  // guards loggers, level and capture_count
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::warn;
  int capture_count = 0;
  std::shared_ptr<StderrSink> stderr_sink = std::make_shared<StderrSink>();
  std::shared_ptr<CaptureSink> capture_sink = std::make_shared<CaptureSink>();

  Hub() { stderr_sink->set_level(level); }

  // While a Capture is alive the loggers pass everything on; the stderr sink still filters by level.
  spdlog::level::level_enum logger_level() const { return capture_count > 0 ? spdlog::level::trace : level; }

  void apply_levels() {
    stderr_sink->set_level(level);
    for (auto& [name, logger] : loggers) logger->set_level(logger_level());
  }
};

// Never destroyed: loggers may be used from static destructors and detached threads.
Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& module_name) {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  auto it = h.loggers.find(module_name);
  if (it != h.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(module_name, spdlog::sinks_init_list{h.stderr_sink, h.capture_sink});
  logger->set_level(h.logger_level());
  h.loggers.emplace(module_name, logger);
  return logger;
}

void set_level(spdlog::level::level_enum level) {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.level = level;
  h.apply_levels();
}

spdlog::level::level_enum level() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  return h.level;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.capture_sink->add(state_);
  ++h.capture_count;
  h.apply_levels();
}

Capture::~Capture() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.capture_sink->remove(state_);
  --h.capture_count;
  h.apply_levels();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> Capture::messages(spdlog::level::level_enum level) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->records)
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool Capture::contains(const std::string& text) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace drossmark::log
