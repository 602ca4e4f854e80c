#pragma once
// Files the user names for the program to read whole (a cost model, a pricing snapshot, a scan
// envelope): read within a cap, so that /dev/zero or a runaway pipe is refused instead of filling the
// memory.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace drossmark {

// Why the file cannot be read, as the rest of a sentence that names it ("'PATH' " + what()): "is a
// character device, not a file", "cannot be read: No such file or directory".
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The file is larger than the cap: "is larger than 1 MiB".
class FileTooLarge : public FileReadError {
 public:
  using FileReadError::FileReadError;
};

// The bytes of the file. A regular file larger than max_bytes is refused before anything is read, a
// pipe (process substitution, /dev/stdin fed by a pipe) is read up to the cap and refused past it, and
// anything else (a device such as /dev/zero or a terminal, a folder, a socket) is refused unread.
std::string read_capped_file(const std::filesystem::path& path, std::size_t max_bytes);

// "64 MiB" for a whole number of MiB (or "1 GiB" of GiB), else "1000 bytes".
std::string byte_size_text(std::size_t bytes);

}  // namespace drossmark
