#pragma once
// Files the commands write for the user (scan envelopes, reports, plans).
//
// A regular file (or a new name) is written to a private temporary file made beside it (created
// exclusively, mode 0600) and renamed over it, so a failed write never leaves half a file and nothing
// planted beside the target is followed. Anything else is refused, judged by lstat/stat and never
// opened: a FIFO (opening it for writing waits until something reads, so a scan would hang at its
// end), a character or block device, a socket, a directory, and a symbolic link, which is neither
// followed nor replaced.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace drossmark::scan::output_file {

// Writes the bytes as described above. Failures are CliError (exit 1) "Cannot write PATH" followed by
// the reason.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The same for a text written piece by piece (a large scan's envelope is never held whole). What
// write throws passes on after the partial file is removed.
void write_file(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

// Why the path cannot be written as an output file (a symbolic link, a FIFO, a device, a socket, a
// directory), or empty when it is a regular file or does not exist yet. The commands ask
// before a scan so a refused output is known before the work starts.
std::string refusal(const std::filesystem::path& path);

// Why the path cannot be a file the program keeps and changes in place (the findings database), or
// empty when it can (a regular file, or nothing yet). Stricter than refusal(): a symbolic link is
// refused whatever it points to, and so is anything but a regular file (a pipe or a device holds no
// database).
std::string kept_file_refusal(const std::filesystem::path& path);

// Whether we may write the file or folder. The mode bits count even for root, who could write
// anyway: a file or folder that nobody may write was made read-only on purpose.
bool writable(const std::filesystem::path& path);

// How strictly an output is judged writable before the work starts.
enum class WriteCheck {
  folder,           // its folder grants writing (access(2))
  folder_and_file,  // its folder and a file already there are writable(), mode bits included
};

// Refuses an output file the command could not write, before the work and not after it: a directory,
// a path refusal() names, a folder that is missing or not writable. UsageError, its message begun
// with the option that named the file ("--output: ...").
void check_target(const std::filesystem::path& path, const std::string& option, WriteCheck check);

// Creates the folder and its missing parents, each new one private to the user (mode 0700); the
// folders that exist already are left as they are. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace drossmark::scan::output_file
