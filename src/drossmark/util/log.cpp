#include "drossmark/util/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "drossmark/util/screen_text.hpp"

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

}  // namespace

struct FoldRepeats::State {
  std::mutex mu;
  std::size_t warnings = 0;
  struct Kind {
    std::string logger, first;
    std::size_t more = 0;
  };
  std::vector<Kind> kinds;  // in order of first appearance
  std::map<std::string, std::size_t> index;

  // True when the warning is to be printed: the first of its kind.
  bool admit(std::string_view logger, std::string_view message) {
    std::string key(logger);
    key += '\0';
    // Words with a digit (regions, ids, counts, times) vary within one kind.
    std::size_t i = 0;
    while (i < message.size()) {
      const std::size_t end = std::min(message.find(' ', i), message.size());
      const std::string_view word = message.substr(i, end - i);
      key += word.find_first_of("0123456789") == std::string_view::npos ? std::string(word) : std::string("#");
      key += ' ';
      i = end + 1;
    }
    std::lock_guard lock(mu);
    ++warnings;
    auto [it, fresh] = index.emplace(key, kinds.size());
    if (fresh) {
      kinds.push_back({std::string(logger), std::string(message)});
      return true;
    }
    ++kinds[it->second].more;
    return false;
  }
};

namespace {

// Plain "LEVEL name: message" lines on stderr, with the control and direction characters outside text
// in a message may carry (AWS error bodies, resource names) written out.
std::string stderr_line(std::string_view level, std::string_view logger, std::string_view message) {
  std::string line;
  line.reserve(message.size() + logger.size() + 16);
  line.append(level);
  line += ' ';
  line.append(logger);
  line += ": ";
  // One record, one line: outside text in a message (a name, a tag value, an error body) shows its
  // line breaks and controls as escapes, so it can never begin a line that reads as a log line or a
  // table row of its own. A failure's details attached under its summary show as "\n" too.
  line += screen_line(message);
  line += '\n';
  return line;
}

class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_fold(std::shared_ptr<FoldRepeats::State> fold) {
    std::lock_guard lock(mutex_);
    fold_ = std::move(fold);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view message(msg.payload.data(), msg.payload.size());
    if (fold_ && msg.level == spdlog::level::warn && level() > spdlog::level::debug &&
        !fold_->admit(logger, message))
      return;
    const std::string line = stderr_line(level_name(msg.level), logger, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  std::shared_ptr<FoldRepeats::State> fold_;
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

FoldRepeats::FoldRepeats() : state_(std::make_shared<State>()) {
  hub().stderr_sink->set_fold(state_);
}

FoldRepeats::~FoldRepeats() {
  end();
}

void FoldRepeats::end() {
  if (ended_) return;
  ended_ = true;
  hub().stderr_sink->set_fold(nullptr);
  std::lock_guard lock(state_->mu);
  for (const auto& k : state_->kinds) {
    if (k.more == 0) continue;
    const std::string line = stderr_line(level_name(spdlog::level::warn), k.logger,
                                         std::to_string(k.more) + " more like this one: " + k.first);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
}

std::size_t FoldRepeats::warnings() const {
  std::lock_guard lock(state_->mu);
  return state_->warnings;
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
