// drossmark: the command-line front end. Everything but the process boundary lives in cli/app.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "drossmark/cli/app.hpp"
#include "term/term.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  drossmark::cli::app::Context context{
      .out = std::cout,
      .err = std::cerr,
      .services = drossmark::scan::services::default_services(),
      .out_is_terminal = ::isatty(::fileno(stdout)) == 1 && term::color_enabled(stdout),
  };
  // A name without a slash was found on PATH; a path (build/drossmark) is how to run it again.
  if (argc > 0 && std::string(argv[0]).find('/') != std::string::npos) context.program = argv[0];
  return drossmark::cli::app::run(args, context);
}
