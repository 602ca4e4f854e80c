// Output files on a real file system: what is replaced, what is refused unopened, and
// that nothing planted beside the target is followed.
#include "drossmark/scan/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drossmark/scan/errors.hpp"

namespace {
namespace fs = std::filesystem;
using drossmark::scan::errors::CliError;
using drossmark::scan::output_file::create_private_directories;
using drossmark::scan::output_file::refusal;
using drossmark::scan::output_file::write_file;

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drossmark-output-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // The folder's entries other than those named: a temporary file left behind shows up here.
  std::vector<std::string> others(std::initializer_list<std::string> known) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }
  std::string error_of(const fs::path& p, const std::string& bytes = "new") const {
    try {
      write_file(p, bytes);
    } catch (const CliError& e) {
      return e.what();
    }
    return "written";
  }
  fs::path dir;
};

TEST_F(OutputFile, NewAndExistingFilesArePrivateWholeAndLeaveNothingBeside) {
  const mode_t old_umask = ::umask(0);  // the loosest a user may have: the file is private anyway
  write_file(dir / "new.json", std::string("{}\n"));
  put(dir / "old.json", "old contents that are longer");
  ::chmod((dir / "old.json").c_str(), 0644);
  write_file(dir / "old.json", std::string("replaced"));
  ::umask(old_umask);

  EXPECT_EQ(read(dir / "new.json"), "{}\n");
  EXPECT_EQ(mode_of(dir / "new.json") & 0777, 0600u);
  EXPECT_EQ(read(dir / "old.json"), "replaced");
  EXPECT_EQ(mode_of(dir / "old.json") & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(mode_of(dir / "old.json")));

  // A failing writer leaves the old file as it was and no partial file beside it.
  EXPECT_THROW(write_file(dir / "old.json",
                          [](std::ostream& out) {
                            out << "half";
                            throw std::runtime_error("writer failed");
                          }),
               std::runtime_error);
  EXPECT_EQ(read(dir / "old.json"), "replaced");
  EXPECT_TRUE(others({"new.json", "old.json"}).empty());
}

// The temporary name once was FILE.tmp: a link planted there sent the scan to the link's target.
TEST_F(OutputFile, APlantedTemporaryNameIsNeverFollowed) {
  put(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "out.json.tmp");
  fs::create_symlink(dir / "victim", dir / ".out.json.tmp");
  write_file(dir / "out.json", std::string("scan"));
  EXPECT_EQ(read(dir / "victim"), "keep");
  EXPECT_EQ(read(dir / "out.json"), "scan");
  EXPECT_TRUE(fs::is_symlink(dir / "out.json.tmp"));
}

// Only a regular file or a new name is written. Everything else is refused on what lstat/stat say,
// never opened: a FIFO opened for writing waits for a reader (a scan once hung at its end on one),
// and a device may act on being opened. A link is neither followed nor replaced.
TEST_F(OutputFile, LinksPipesDevicesAndOtherNonFilesAreRefusedUnopenedAndLeftAlone) {
  put(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory(dir / "folder");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "to-fifo");  // as /dev/stdout or /dev/fd/N may lead to a pipe
  fs::create_symlink("/dev/null", dir / "to-null");
  const fs::path socket_path = dir / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    std::string why;
  };
  for (const Case& c : {Case{dir / "link", "is a symbolic link; name the file it points to instead"},
                        Case{dir / "dangling", "is a symbolic link; name the file it points to instead"},
                        Case{dir / "folder", "is a directory"},
                        Case{fifo, "is a FIFO (a named pipe), not a regular file"},
                        Case{dir / "to-fifo", "is a symbolic link to a FIFO (a named pipe), not a regular file"},
                        Case{"/dev/null", "is a character device, not a regular file"},
                        Case{dir / "to-null", "is a symbolic link to a character device, not a regular file"},
                        Case{socket_path, "is a socket, not a regular file"}}) {
    EXPECT_EQ(refusal(c.path), c.why) << c.path;
    // No reader waits on the FIFO: had it been opened for writing, this would never return.
    EXPECT_EQ(error_of(c.path), "Cannot write " + c.path.string() + ": it " + c.why);
  }
  ::close(sock);
  EXPECT_EQ(read(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(refusal(dir / "not-yet"), "");
  EXPECT_EQ(refusal(dir / "victim"), "");
  EXPECT_TRUE(others({"victim", "link", "dangling", "folder", "fifo", "to-fifo", "to-null", "sock"}).empty());
}

TEST_F(OutputFile, NewFoldersArePrivateAndExistingOnesKeepTheirMode) {
  const mode_t old_umask = ::umask(0);
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  create_private_directories(dir / "shared" / "a" / "b");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "shared") & 0777, 0755u);
  EXPECT_EQ(mode_of(dir / "shared" / "a") & 0777, 0700u);
  EXPECT_EQ(mode_of(dir / "shared" / "a" / "b") & 0777, 0700u);
  put(dir / "file", "x");
  EXPECT_THROW(create_private_directories(dir / "file" / "sub"), fs::filesystem_error);
}

// An output the write would fail on is refused before the work, not after it: also where the folder's
// permission bits say yes (a name too long to make, a folder that cannot be searched), and nothing is
// left in the folder by the check.
TEST_F(OutputFile, AnOutputTheWriteWouldFailOnIsRefusedBeforeTheWork) {
  using drossmark::scan::errors::UsageError;
  using drossmark::scan::output_file::check_target;
  using drossmark::scan::output_file::WriteCheck;
  auto refusal_of = [](const fs::path& p) -> std::string {
    try {
      check_target(p, "--output", WriteCheck::folder_and_file);
    } catch (const UsageError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(refusal_of(dir / "scan.json"), "");
  EXPECT_EQ(others({}), std::vector<std::string>{});
  const std::string long_name(250, 'a');
  EXPECT_EQ(refusal_of(dir / (long_name + ".json")),
            "--output: nothing can be written into the folder " + dir.string() + " (File name too long)");
  // The name fits, the temporary file beside it does not: the write would have failed at the end.
  EXPECT_NE(error_of(dir / (long_name + ".json")).find("File name too long"), std::string::npos);
  // Writable by its bits, not searchable: no file can be made in it (root may search any folder).
  fs::create_directory(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0600);
  if (::geteuid() != 0) {
    EXPECT_NE(refusal_of(dir / "closed" / "scan.json").find("nothing can be written into the folder"),
              std::string::npos);
  }
  ::chmod((dir / "closed").c_str(), 0700);
}

}  // namespace
