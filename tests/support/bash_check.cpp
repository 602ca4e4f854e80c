/*
 * Saves the script to a temporary file, has a bash child process parse it, and returns whatever
 * the child printed.
 */
#include "support/bash_check.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace drossmark::testing {
std::string bash_syntax_errors(const std::string& script) {
  namespace fs = std::filesystem;
  std::string name = "drossmark-bash-check-XXXXXX";
  std::string path = (fs::temp_directory_path() / name).string();
  // mkstemp fills in the X's in place, so path names the created file from here on.
  int fd = mkstemp(path.data());
  if (fd < 0) return "could not make a temporary file";
  close(fd);
  {
    // The inner scope closes the stream, which flushes the script before bash reads it.
    std::ofstream out(path, std::ios::binary);
    out << script;
  }
  std::string output;
  if (FILE* p = popen(("bash -n '" + path + "' 2>&1").c_str(), "r")) {
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p)) output += buf.data();
    int status = pclose(p);
    // A silent failure must not come back as the empty string, which means success.
    if (status != 0 && output.empty()) output = "bash -n failed with status " + std::to_string(status);
  } else {
    output = "could not run bash";
  }
  fs::remove(path);
  return output;
}
}  // namespace drossmark::testing
