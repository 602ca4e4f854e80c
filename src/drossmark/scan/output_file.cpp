#include "drossmark/scan/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <system_error>

#include "drossmark/scan/errors.hpp"
#include "drossmark/util/hash.hpp"

namespace drossmark::scan::output_file {
using errors::CliError;
using errors::ExitCode;

namespace {

// An output stream over a file descriptor that keeps the first write error.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!flush_buffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush_buffer() ? 0 : -1; }

 private:
  bool flush_buffer() {
    if (error_) return false;
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buf_, buf_ + sizeof buf_);
    return true;
  }

  int fd_;
  int error_ = 0;
  char buf_[1 << 16];
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw CliError(ExitCode::ERROR, "Cannot write " + path.string() + ": " + why);
}

const char* const LINK_REFUSAL = "is a symbolic link; name the file it points to instead";

// What a file system entry is, for a refusal: "a FIFO (a named pipe)", "a character device", ...
const char* kind_of(mode_t mode) {
  return S_ISFIFO(mode)   ? "a FIFO (a named pipe)"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISDIR(mode)  ? "a directory"
                          : "neither file nor folder";
}

// What stops the path from being written, as the rest of a sentence "PATH ...", or empty. Judged on
// lstat (and stat for a link) alone: nothing is opened to find out, since opening a FIFO for writing
// waits for a reader (a scan would hang at its end) and a device may act on being opened.
std::string refusal_of(const struct stat& link, const std::filesystem::path& path) {
  if (S_ISLNK(link.st_mode)) {
    struct stat target {};
    // A link to a pipe or a device is refused as they are; a link to a file is not followed, whoever
    // planted it.
    if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
      return std::string("is a symbolic link to ") + kind_of(target.st_mode) + ", not a regular file";
    return LINK_REFUSAL;
  }
  if (S_ISREG(link.st_mode)) return {};
  if (S_ISDIR(link.st_mode)) return "is a directory";
  return std::string("is ") + kind_of(link.st_mode) + ", not a regular file";
}

// Runs the writer into the stream over fd and flushes it; false (with errno_out) on a write error.
void write_through(int fd, const std::function<void(std::ostream&)>& write, int& error) {
  FdBuf buf(fd);
  std::ostream out(&buf);
  write(out);
  out.flush();
  error = buf.error();
  if (!error && !out) error = EIO;
}

void write_replacing(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  std::filesystem::path tmp;
  int raw = -1;
  // Private and new: O_EXCL never opens what someone else put there, whatever its name.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = dir / ("." + name + "." + uuid4().substr(0, 8) + ".tmp");
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) fail(path, std::strerror(errno));
  }
  if (raw < 0) fail(path, "no temporary file could be made beside it");
  Fd fd(raw);
  auto discard = [&] {
    fd.close();
    ::unlink(tmp.c_str());
  };
  int error = 0;
  try {
    write_through(fd.get(), write, error);
  } catch (...) {
    discard();
    throw;
  }
  if (!error && ::fsync(fd.get()) != 0 && errno != EINVAL) error = errno;
  if (!error && fd.close() != 0) error = errno;
  if (error) {
    discard();
    fail(path, std::strerror(error));
  }
  // Looked at again just before the rename: only a regular file (or nothing) is replaced.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    discard();
    const std::string why = refusal_of(st, path);
    fail(path, why.empty() ? "it is no longer a regular file" : "it " + why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    discard();
    fail(path, std::strerror(e));
  }
}

// Makes a private new file in the folder, as write_replacing does, and removes it: empty when that
// worked, else the reason.
std::string probe_folder(const std::filesystem::path& dir, const std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path tmp = dir / ("." + name + "." + uuid4().substr(0, 8) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return {};
    }
    if (errno != EEXIST) return std::strerror(errno);
  }
  return "no temporary file could be made there";
}
}  // namespace

std::string refusal(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return refusal_of(st, path);
}

std::string kept_file_refusal(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return LINK_REFUSAL;
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "is a directory";
  const char* kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                     : S_ISCHR(st.st_mode) ? "a character device"
                     : S_ISBLK(st.st_mode) ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "neither file nor folder";
  return std::string("is not a regular file (") + kind + ")";
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  write_file(path,
             [&](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void write_file(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (const std::string why = refusal_of(st, path); !why.empty()) fail(path, "it " + why);
  } else if (errno != ENOENT) {
    fail(path, std::strerror(errno));
  }
  write_replacing(path, write);
}

bool writable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::access(path.c_str(), W_OK) == 0 && (st.st_mode & 0222) != 0;
}

void check_target(const std::filesystem::path& path, const std::string& option, WriteCheck check) {
  using errors::UsageError;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw UsageError(option + ": " + path.string() + " is a directory");
  if (const std::string why = refusal(path); !why.empty())
    throw UsageError(option + ": " + path.string() + " " + why);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (!std::filesystem::is_directory(dir, ec))
    throw UsageError(option + ": the folder " + dir.string() + " does not exist");
  const bool folder_ok = check == WriteCheck::folder ? ::access(dir.c_str(), W_OK) == 0 : writable(dir);
  if (!folder_ok) throw UsageError(option + ": the folder " + dir.string() + " is not writable");
  // The permission bits do not tell everything (a folder without search permission, one made
  // immutable, a file system mounted read-only, an access-control list): a file is made there as the
  // write will make it, and removed, so a folder that refuses it is known before the work starts.
  if (const std::string why = probe_folder(dir, path.filename().string()); !why.empty())
    throw UsageError(option + ": nothing can be written into the folder " + dir.string() + " (" + why + ")");
  if (check == WriteCheck::folder_and_file && std::filesystem::exists(path, ec) && !writable(path))
    throw UsageError(option + ": " + path.string() + " is not writable");
}

void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  create_private_directories(dir.parent_path() == dir ? std::filesystem::path() : dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::filesystem::filesystem_error("cannot create the folder", dir,
                                            std::error_code(errno, std::generic_category()));
  if (!std::filesystem::is_directory(dir, ec))
    throw std::filesystem::filesystem_error("cannot create the folder", dir,
                                            std::make_error_code(std::errc::not_a_directory));
}

}  // namespace drossmark::scan::output_file
