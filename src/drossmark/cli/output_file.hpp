#pragma once
// Files the commands write for the user (scan envelopes, reports, plans).
#include <filesystem>
#include <string>

namespace drossmark::cli::output_file {

// Writes the bytes beside the target and renames them over it, so a failed write never leaves half a
// file. Failures are CliError (exit 1) "Cannot write PATH".
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace drossmark::cli::output_file
