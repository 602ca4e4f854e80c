#pragma once
// One logger per module, named by its dotted path ("drossmark.providers.aws.cloudwatch").
// Messages are formatted by the caller (fmt) so texts stay exactly as written.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace drossmark::log {
std::shared_ptr<spdlog::logger> get(const std::string& module_name);

// Global level for every module logger (default: warn; the CLI's --verbose lowers it).
// Records at or above it go to stderr as "LEVEL name: message", LEVEL being one of TRACE, DEBUG,
// INFO, WARNING, ERROR, CRITICAL.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// While alive, repeated warnings of one kind are folded on standard error (a scan of every region
// would otherwise print the same warning once per region): the first of each kind is printed as it
// comes, the others are counted, and the end of the fold prints one line per repeated kind with its
// count. A kind is the logger and the message with every word that holds a digit (region, id, count,
// time) set aside. Errors are never folded, and nothing is at -vv (debug), where every line is wanted.
// Captures (tests) still see every record. One fold at a time.
class FoldRepeats {
 public:
  FoldRepeats();
  ~FoldRepeats();  // prints the folded counts (as end() does), once
  FoldRepeats(const FoldRepeats&) = delete;
  FoldRepeats& operator=(const FoldRepeats&) = delete;

  // Ends the fold now: prints "WARNING name: N more like this one: <first message>" per repeated kind.
  void end();
  // Warnings logged while the fold was alive, printed or folded.
  std::size_t warnings() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool ended_ = false;
};

struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

// Captures every record of every module logger while alive (tests). Records at all levels are kept,
// whatever the global level.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  bool contains(const std::string& text) const;  // substring of any message
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};
}  // namespace drossmark::log
