// Files at paths a user controls: what is refused, and that nothing blocks.
#include "platform/userfile/user_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;

class UserFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps test processes running at the same time apart, and
    // remove_all before create_directories clears whatever an earlier run left behind if it died
    // before TearDown.
    dir = fs::temp_directory_path() / ("kvr-user-file-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(UserFileTest, OnlyRegularFilesWithinTheLimitAreRead) {
  std::ofstream(dir / "small") << "twelve bytes";
  std::ofstream(dir / "empty");
  fs::create_symlink("small", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Eight gigabytes that take no space: refused by its size, not by reading it.
  {
    int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 8LL makes the shift a long long, so 8 << 30 cannot overflow an int; the 1 GiB limit of the
    // sparse case below is far under this size.
    ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);
    ::close(fd);
  }
  // The first field of rules is a byte limit and the second says whether a symbolic link may be
  // followed, as the two link cases show (false gives ELOOP, true reads the target). A refused
  // file has no content and a set error; a read one has a default, empty error.
  struct Case {
    const char* what;
    fs::path path;
    UserFileRules rules;
    std::optional<std::string> content;
    std::error_code error;
  };
  const auto tooLarge = std::make_error_code(std::errc::file_too_large);
  const auto notRegular = std::make_error_code(std::errc::invalid_argument);
  // The limit is inclusive: "twelve bytes" is 12 bytes, so a limit of 12 reads it and 11 refuses
  // it. An empty file with limit 0 still yields "" rather than nothing. The FIFO, folder and
  // /dev/zero are all refused as not regular, and the loop must return for the FIFO even though no
  // writer ever opens it.
  const Case cases[] = {
      {"a small file", dir / "small", {64, false}, "twelve bytes", {}},
      {"exactly at the limit", dir / "small", {12, false}, "twelve bytes", {}},
      {"one byte over", dir / "small", {11, false}, std::nullopt, tooLarge},
      {"an empty file", dir / "empty", {0, false}, "", {}},
      {"a link where none is expected", dir / "link", {64, false}, std::nullopt, std::error_code(ELOOP, std::generic_category())},
      {"a link that may be followed", dir / "link", {64, true}, "twelve bytes", {}},
      {"a folder", dir / "folder", {64, false}, std::nullopt, notRegular},
      {"a FIFO nobody writes to", dir / "fifo", {64, false}, std::nullopt, notRegular},
      {"a sparse 8 GiB file", dir / "sparse", {1u << 30, false}, std::nullopt, tooLarge},
      {"a device that never ends", "/dev/zero", {1u << 20, true}, std::nullopt, notRegular},
      {"a missing file", dir / "missing", {64, false}, std::nullopt, std::error_code(ENOENT, std::generic_category())},
  };
  for (const auto& c : cases) {
    std::error_code error;
    // A fresh error_code per case keeps one case's error from carrying into the next.
    auto content = readUserFile(c.path.string(), c.rules, error);
    EXPECT_EQ(content, c.content) << c.what;
    EXPECT_EQ(error, c.error) << c.what << ": " << error.message();
  }
}

TEST_F(UserFileTest, FilesThatSayTheyAreEmptyAreReadToTheLimit) {
  // /proc's files report no size; their content is still read, and bounded.
  std::error_code error;
  // The limit of 1 MiB is far above what the status file holds, so this read must succeed although
  // its reported size is zero.
  auto status = readUserFile("/proc/self/status", {1u << 20, false}, error);
  ASSERT_TRUE(status) << error.message();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // With a 16-byte limit the content read exceeds the bound, so the call refuses; error is reused
  // and must now carry file_too_large.
  EXPECT_FALSE(readUserFile("/proc/self/status", {16, false}, error));
  EXPECT_EQ(error, std::errc::file_too_large);
}

}  // namespace
}  // namespace kvr::platform
