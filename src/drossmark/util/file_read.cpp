#include "drossmark/util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drossmark {
namespace {

// What a path that is neither a regular file nor a pipe is, as the rest of a sentence.
std::string not_a_file(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISCHR(mode)) return "is a character device, not a file";
  if (S_ISBLK(mode)) return "is a block device, not a file";
  if (S_ISSOCK(mode)) return "is a socket, not a file";
  return "is not a file";
}

[[noreturn]] void cannot_read(int error) {
  throw FileReadError(std::string("cannot be read: ") + std::strerror(error));
}

}  // namespace

std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t MIB = std::size_t{1} << 20, GIB = std::size_t{1} << 30;
  if (bytes >= GIB && bytes % GIB == 0) return std::to_string(bytes / GIB) + " GiB";
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string read_capped_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto too_large = [&] { throw FileTooLarge("is larger than " + byte_size_text(max_bytes)); };
  // Judged before it is opened: opening a device can already do something, and a FIFO opened for
  // reading waits for its writer as the user expects.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) cannot_read(errno);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw FileReadError(not_a_file(st.st_mode));
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes) too_large();

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) cannot_read(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) cannot_read(errno);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw FileReadError(not_a_file(st.st_mode));

  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      cannot_read(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read, or a pipe, stops at the cap.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) too_large();
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace drossmark
