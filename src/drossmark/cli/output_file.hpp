#pragma once
// Files the commands write for the user (scan envelopes, reports, plans).
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace drossmark::cli::output_file {

// Writes the bytes beside the target and renames them over it, so a failed write never leaves half a
// file. Failures are CliError (exit 1) "Cannot write PATH".
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The same for a text written piece by piece (a large scan's envelope is never held whole). What
// write throws passes on after the partial file is removed.
void write_file(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

}  // namespace drossmark::cli::output_file
