/*
 * The string overload wraps its bytes in a callback for the streaming one, which fills a temporary
 * file, checks it and only then renames it onto the target.
 */
#include "drossmark/cli/output_file.hpp"

#include <fstream>
#include <system_error>

#include "drossmark/cli/errors.hpp"

namespace drossmark::cli::output_file {
using errors::CliError;
using errors::ExitCode;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  write_file(path,
             [&](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void write_file(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write) {
  // Kept in the target's own directory because a rename cannot cross filesystems: out/plan.json is
  // written as out/plan.json.tmp.
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw CliError(ExitCode::ERROR, "Cannot write " + path.string());
    try {
      write(out);
    } catch (...) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw;
    }
    // Buffered bytes can still fail on their way out, as on a full disk, so flush before testing
    // the stream.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw CliError(ExitCode::ERROR, "Cannot write " + path.string());
    }
  }
  // The block above has closed the stream, so the rename acts on a finished file.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw CliError(ExitCode::ERROR, "Cannot write " + path.string() + ": " + ec.message());
  }
}

}  // namespace drossmark::cli::output_file
