#include "drossmark/util/file_read.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace drossmark {
namespace {
namespace fs = std::filesystem;

std::string refusal(const fs::path& path, std::size_t cap) {
  try {
    read_capped_file(path, cap);
  } catch (const FileTooLarge& e) {
    return std::string("too large: ") + e.what();
  } catch (const FileReadError& e) {
    return e.what();
  }
  return "";
}

// A file the user names is read within a cap: a device such as /dev/zero is refused unread, a larger
// regular file before it is read, a pipe as soon as it passes the cap.
TEST(ReadCappedFile, ReadsFilesAndPipesWithinTheCapAndNothingElse) {
  const fs::path dir = fs::temp_directory_path() / ("drossmark-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path small = dir / "small.json", fifo = dir / "fifo";
  std::ofstream(small) << "{\"a\": 1}";
  EXPECT_EQ(read_capped_file(small, 8), "{\"a\": 1}");

  EXPECT_EQ(refusal(small, 7), "too large: is larger than 7 bytes");
  EXPECT_EQ(refusal("/dev/zero", 1 << 20), "is a character device, not a file");
  EXPECT_EQ(refusal(dir, 1 << 20), "is a directory, not a file");
  EXPECT_EQ(refusal(dir / "missing", 1 << 20), "cannot be read: No such file or directory");

  // A pipe that never ends is cut at the cap (its writer then meets a closed pipe, not a signal).
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1024 && out; ++i) out << block;
  });
  EXPECT_EQ(refusal(fifo, std::size_t{1} << 20), "too large: is larger than 1 MiB");
  writer.join();
  ::sigaction(SIGPIPE, &old, nullptr);
  fs::remove_all(dir);
  EXPECT_EQ(byte_size_text(std::size_t{1} << 30), "1 GiB");
  EXPECT_EQ(byte_size_text(std::size_t{64} << 20), "64 MiB");
}

}  // namespace
}  // namespace drossmark
