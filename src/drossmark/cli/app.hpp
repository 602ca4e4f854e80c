#pragma once
// The drossmark command line: its commands, their options, and the exit codes they end with
// (scan/errors.hpp). main() only hands it the arguments; tests call run() with their own streams and a
// fake AWS.
#include <iosfwd>
#include <string>
#include <vector>

#include "drossmark/scan/services.hpp"

namespace drossmark::cli::app {

struct Context {
  std::ostream& out;  // results: tables, JSON, the scan summary
  std::ostream& err;  // errors and notes
  scan::services::Services services;
  // Whether `out` is a terminal that takes colours (styled summary).
  bool out_is_terminal = false;
  // How the user ran this program (for the commands a hint suggests): "drossmark" when it was found
  // on PATH, else the path it was run by ("build/drossmark").
  std::string program = "drossmark";
};

// args: the arguments after the program name. Returns the exit code.
int run(const std::vector<std::string>& args, Context& context);

// The "Exit codes:" block of --help and the README.
extern const char* const EXIT_CODES_HELP;

}  // namespace drossmark::cli::app
