// What a store's file is, and opening it as no other file (database.hpp).
#include "drossmark/store/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "drossmark/store/database_internal.hpp"

namespace drossmark::store::database {
using core::schemas::Finding;
using namespace detail;

std::string file_kind_text(const std::filesystem::path& path) {
  struct stat st {};
  // lstat: a symbolic link is named as such, never judged by what it points to.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a file";
}

namespace detail {
[[noreturn]] void refuse_kind(const std::string& path) {
  throw DatabaseError("Opening " + path + ": it is " + file_kind_text(path) + ", not a regular file");
}

namespace {
// The path SQLite is given: the folder resolved (a linked folder such as a home on another disk is
// fine) and the file's own name kept. With SQLITE_OPEN_NOFOLLOW SQLite then refuses the file when a
// symbolic link has taken its place since we looked, instead of opening what the link points to.
std::string sqlite_path(const std::string& path) {
  const std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) throw DatabaseError("Opening " + path + ": " + std::strerror(errno));
  std::string out = (std::filesystem::path(resolved) / p.filename()).string();
  std::free(resolved);
  return out;
}
}  // namespace

// Whether the file the descriptor holds is still the one at the path (the same inode, not a link).
bool same_file(int fd, const std::string& path) {
  struct stat held {}, now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// SQLite's handle on the file, or a DatabaseError naming the path.
sqlite3* open_sqlite(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(sqlite_path(path).c_str(), &handle, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    const bool link = handle && sqlite3_extended_errcode(handle) == SQLITE_CANTOPEN_SYMLINK;
    std::string msg = link ? "it became a symbolic link while it was being opened"
                           : handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close_v2(handle);
    throw DatabaseError("Opening " + path + ": " + msg);
  }
  return handle;
}
}  // namespace detail

StoreFileKind inspect_store_file(const std::filesystem::path& db_path) {
  const std::string path = db_path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return StoreFileKind::Missing;
    throw DatabaseError("Opening " + path + ": " + std::strerror(errno));
  }
  // SQLite would block on a FIFO and read a device: neither is a store. A symbolic link is not
  // followed: whoever planted it chose what it points to.
  if (!S_ISREG(st.st_mode)) refuse_kind(path);
  if (st.st_size == 0) return StoreFileKind::Empty;
  // Read-only: judging a file never changes it, whatever it turns out to be.
  sqlite3* handle = open_sqlite(path, SQLITE_OPEN_READONLY);
  sqlite3_busy_timeout(handle, FindingsStore::BUSY_TIMEOUT_MS);
  std::set<std::string> tables;
  try {
    for (const auto& row : Statement(handle, "SELECT name FROM sqlite_master WHERE type = 'table'", {}).all())
      tables.insert(row.at("name").get<std::string>());
  } catch (const DatabaseError&) {
    const int code = sqlite3_errcode(handle);
    sqlite3_close_v2(handle);
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return StoreFileKind::NotDatabase;
    throw;
  }
  sqlite3_close_v2(handle);
  if (tables.empty()) return StoreFileKind::Empty;
  if (tables.count("scans") && tables.count("findings")) return StoreFileKind::Ours;
  return StoreFileKind::Foreign;
}

}  // namespace drossmark::store::database
