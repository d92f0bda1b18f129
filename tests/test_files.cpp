// The shared file writer and reader as a user meets them: devices, pipes, links, long names,
// folders the user cannot write to, and the check a long render makes before it starts.
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fifo.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Runs `body` in a child that has dropped root to "nobody", so permission checks apply even when
// the tests run as root. Returns the child's exit status.
template <class F>
int as_unprivileged(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(AtomicWrite, DeviceAndFifoAreWrittenInPlace) {
  testsupport::ScratchDir dir;
  auto dev = dir / "nulldev";
  if (::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted here";
  ASSERT_TRUE(util::write_file_atomic(dev, std::string_view("into the void")));
  EXPECT_TRUE(fs::is_character_file(dev)) << "the device node must not be replaced by a file";

  auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = slurp(fifo); });
  auto written = util::write_file_atomic(fifo, std::string_view("streamed"));
  reader.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(got, "streamed");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << "nothing else created";
}

// Writers that refuse special files (the window's snapshots, the progress file) take regular
// files, new or old, and refuse everything else at once: never a wait on a FIFO's reader.
TEST(AtomicWrite, RefusingWritersNeverWaitOnSpecialFiles) {
  testsupport::ScratchDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after "write {path}: "; empty: written
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"device-link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "/dev/null: not a regular file"},
      {"socket", [](const fs::path& p) { ASSERT_TRUE(testsupport::make_socket_file(p)); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"file", [](const fs::path& p) { std::ofstream(p) << "old"; }, ""},
      {"missing", [](const fs::path&) {}, ""},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    c.make(path);
    const auto type = fs::symlink_status(path).type();
    std::expected<void, std::string> written;
    EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(5), {path}, [&] {
      written = util::write_file_atomic(path, std::string_view("new"), util::Special::refuse);
    })) << c.name << ": the writer waited";
    if (c.error.empty()) {
      EXPECT_TRUE(written) << c.name << ": " << written.error();
      EXPECT_EQ(slurp(path), "new") << c.name;
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), fmt::format("write {}: {}", path.string(), c.error)) << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), type) << c.name << ": the path was replaced";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), std::ptrdiff_t(cases.size())) << "no temporary left";
}

// The folder a writer makes for its file: the reason it could not be made, not the later write's.
TEST(ParentFolder, MadeOrTheReasonItCannotBe) {
  testsupport::ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "ro");
  fs::permissions(dir / "ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(util::make_parent_folder("plain.png"));
  EXPECT_TRUE(util::make_parent_folder(dir / "a" / "b" / "x.png"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(util::make_parent_folder(dir / "a" / "b" / "x.png")) << "an existing folder is no error";
  EXPECT_EQ(util::make_parent_folder(dir / "file" / "sub" / "x.png").error(),
            fmt::format("create {}: Not a directory", (dir / "file" / "sub").string()));
  if (::geteuid() != 0) GTEST_SKIP() << "the locked folder needs root to drop to another user";
  int status = as_unprivileged([&] {
    auto made = util::make_parent_folder(dir / "ro" / "sub" / "x.png");
    if (made) return 1;
    return made.error() == fmt::format("create {}: Permission denied", (dir / "ro" / "sub").string()) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir / "ro" / "sub"));
}

TEST(AtomicWrite, LinksStayLinks) {
  testsupport::ScratchDir dir;
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "a.txt") << "old";
  fs::create_symlink("real/a.txt", dir / "hop2");  // relative to the link's own folder
  fs::create_symlink(dir / "hop2", dir / "hop1");
  ASSERT_TRUE(util::write_file_atomic(dir / "hop1", std::string_view("new")));
  EXPECT_TRUE(is_link(dir / "hop1"));
  EXPECT_TRUE(is_link(dir / "hop2"));
  EXPECT_EQ(slurp(dir / "real" / "a.txt"), "new");

  // A dangling link creates its target.
  fs::create_symlink("real/b.txt", dir / "dangling");
  ASSERT_TRUE(util::write_file_atomic(dir / "dangling", std::string_view("made")));
  EXPECT_TRUE(is_link(dir / "dangling"));
  EXPECT_EQ(slurp(dir / "real" / "b.txt"), "made");

  // A failure names the file asked for and the one that failed.
  fs::create_symlink("gone/c.txt", dir / "broken");
  auto bad = util::write_file_atomic(dir / "broken", std::string_view("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), fmt::format("write {}: {}: No such file or directory", (dir / "broken").string(),
                                     (dir / "gone" / "c.txt").string()));
}

TEST(AtomicWrite, LongestNamesAndKeptModes) {
  testsupport::ScratchDir dir;
  for (std::size_t length : {243u, 250u, 255u}) {
    auto path = dir / (std::string(length - 4, 'n') + ".png");
    auto written = util::write_file_atomic(path, std::string_view("ok"));
    ASSERT_TRUE(written) << length << ": " << written.error();
    EXPECT_EQ(slurp(path), "ok");
  }
  auto too_long = dir / std::string(256, 'n');
  EXPECT_EQ(util::write_file_atomic(too_long, std::string_view("x")).error(),
            fmt::format("write {}: File name too long", too_long.string()));

  auto secret = dir / "secret.txt";
  std::ofstream(secret) << "a";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(util::write_file_atomic(secret, std::string_view("b")));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto missing = dir / "no-such-dir" / "x.txt";
  EXPECT_EQ(util::write_file_atomic(missing, std::string_view("x")).error(),
            fmt::format("write {}: No such file or directory", missing.string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4) << "no temporary left behind";
}

TEST(AtomicWrite, WritableFileInLockedFolderIsWrittenInPlace) {
  testsupport::ScratchDir dir;
  auto locked = dir / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "mine.txt") << "old";
  fs::permissions(locked / "mine.txt", fs::perms::all);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  int status = as_unprivileged([&] {
    if (!util::write_file_atomic(locked / "mine.txt", std::string_view("new"))) return 1;
    if (!util::check_output(locked / "mine.txt")) return 2;
    auto other = util::write_file_atomic(locked / "other.txt", std::string_view("x"));
    auto early = util::check_output(locked / "other.txt");
    if (other || early) return 3;
    // The check before a render gives the very message the write would.
    if (other.error() != early.error()) return 4;
    if (other.error() != fmt::format("write {}: Permission denied", (locked / "other.txt").string())) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(locked / "mine.txt"), "new");
}

// The check before a long render gives the write's own message, makes no folder and leaves
// nothing behind; for a picture it also refuses a name no encoder writes.
TEST(AtomicWrite, OutputCheckMakesNothingAndSaysWhatTheWriteWould) {
  testsupport::ScratchDir dir;
  fs::create_directories(dir / "a");
  ASSERT_TRUE(util::check_output(dir / "a" / "still.png"));
  ASSERT_TRUE(util::check_png_output(dir / "a" / "STILL.PNG"));
  EXPECT_TRUE(fs::is_empty(dir / "a"));
  std::ofstream(dir / "file") << "x";
  const std::uint8_t rgb[3] = {1, 2, 3};
  for (const fs::path& bad : {dir / "b" / "c" / "still.png", dir / "file" / "still.png", dir / "a" / "still.jpg",
                              dir / "a" / "still"}) {
    auto early = util::check_png_output(bad);
    auto late = util::write_png(bad, rgb, 1, 1, 3);
    ASSERT_FALSE(early) << bad;
    ASSERT_FALSE(late) << bad;
    EXPECT_EQ(early.error(), late.error()) << bad;
  }
  EXPECT_EQ(util::check_output(dir / "b" / "still.png").error(),
            fmt::format("write {}: No such file or directory", (dir / "b" / "still.png").string()));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a"));
}

TEST(ReadFile, StreamsPipesAndDevices) {
  testsupport::ScratchDir dir;
  auto fifo = dir / "in.scene";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo) << "recipe=gem\n"; });
  auto text = util::read_file(fifo, 1024);
  writer.join();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "recipe=gem\n");

  EXPECT_EQ(util::read_file("/dev/null").value(), "");
  EXPECT_EQ(util::read_file_or_reason(dir.path()).error(), "Is a directory");
  EXPECT_EQ(util::read_file_or_reason(fifo, 1024, util::Source::regular_only).error(), "not a regular file");
  // A socket cannot even be opened; the reason says what stands there, for either kind of reader.
  const fs::path sock = dir / "s";
  ASSERT_TRUE(testsupport::make_socket_file(sock));
  EXPECT_EQ(util::read_file_or_reason(sock, 1024, util::Source::regular_only).error(), "not a regular file");
  EXPECT_EQ(util::read_file_or_reason(sock).error(), "not a regular file");
}

// Past the cap a file's own size and the cap itself are given; a stream, whose size is not
// known, is read one byte past the cap and said to be more than it.
TEST(ReadFile, TooLargeGivesTheSizeAndTheRealLimit) {
  testsupport::ScratchDir dir;
  std::ofstream(dir / "cap.txt") << std::string(5000, 'a');
  std::ofstream(dir / "over.txt") << std::string(5002, 'a');
  const std::string stream_over = "file too large (more than the limit of 5000 bytes)";
  struct Case {
    fs::path path;
    std::string fed;  // written into a FIFO at `path` when not empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir / "cap.txt", "", ""},
      {dir / "over.txt", "", "file too large (5002 bytes, limit 5000)"},
      {"/dev/zero", "", stream_over},  // never ends: the cap stops it
      {dir / "pipe-cap", std::string(5000, 'b'), ""},
      {dir / "pipe-over", std::string(5001, 'b'), stream_over},
  };
  for (const Case& c : cases) {
    std::thread writer;
    if (!c.fed.empty()) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
      writer = std::thread([&] { testsupport::feed_fifo(c.path, c.fed, std::chrono::seconds(10)); });
    }
    auto text = util::read_file_or_reason(c.path, 5000);
    if (writer.joinable()) writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.path << ": " << text.error();
      EXPECT_EQ(text->size(), 5000u) << c.path;
    } else {
      ASSERT_FALSE(text) << c.path;
      EXPECT_EQ(text.error(), c.error) << c.path;
    }
  }
}


}  // namespace

namespace {

TEST(Scratch, LeavesNoFolderBehind) {
  std::filesystem::path parent;
  {
    testsupport::ScratchDir dir;
    parent = dir.path().parent_path();
    std::ofstream(dir / "x") << "1";
  }
  EXPECT_FALSE(std::filesystem::exists(parent)) << parent;
}

}  // namespace
