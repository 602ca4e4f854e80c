// drossmark: the command-line front end.
#include <CLI/CLI.hpp>
#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Drossmark: finds cloud waste in AWS accounts (read-only)"};
  app.set_version_flag("--version", std::string("drossmark ") + DROSSMARK_VERSION);
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) std::cout << app.help();
  return 0;
}
