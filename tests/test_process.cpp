/*
 * Tests run and spawn: a Command holds the program, its arguments, stdin, stdout and stderr
 * redirects, and environment entries. run starts the command and waits for it, while spawn returns
 * a child with pid, try_wait and wait. The cases check the points below. Arguments reach the child
 * with no shell in between, and file redirects truncate or append. Exit codes and signals are both
 * reported. A start failure comes back as an error prefixed "start <program>: ". Given environment
 * entries replace inherited ones.
 */
#include "util/process.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Process, ArgumentsReachTheChildVerbatim) {
  testsupport::ScratchDir scratch;
  // printf reuses its format for each argument, so each comes back bracketed once. $HOME, ";" and
  // "*" come back unchanged, so no shell expands them, and the empty string still counts as an
  // argument.
  util::Command cmd{"printf", {"[%s]", "a b", "$HOME", "; rm -rf x", "*", ""}, {}, util::Redirect::file(scratch / "out"), {}, {}};
  auto status = util::run(cmd);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(slurp(scratch / "out"), "[a b][$HOME][; rm -rf x][*][]");
}

TEST(Process, StreamsFromAndToFiles) {
  testsupport::ScratchDir scratch;
  std::ofstream(scratch / "in") << "hello\n";
  util::Command cmd{"/bin/cat", {}, util::Redirect::file(scratch / "in"), util::Redirect::file(scratch / "out"), {}, {}};
  ASSERT_TRUE(util::run(cmd));
  ASSERT_TRUE(util::run(cmd));
  // Running twice into the same file leaves one copy because a plain file redirect truncates;
  // passing true as the second argument appends.
  EXPECT_EQ(slurp(scratch / "out"), "hello\n");  // truncated, not appended
  cmd.out = util::Redirect::file(scratch / "out", true);
  ASSERT_TRUE(util::run(cmd));
  EXPECT_EQ(slurp(scratch / "out"), "hello\nhello\n");
  // Standard input defaults to /dev/null: cat ends at once with nothing to copy.
  cmd.in = util::Redirect::null_device();
  cmd.out = util::Redirect::file(scratch / "empty");
  ASSERT_TRUE(util::run(cmd));
  EXPECT_EQ(slurp(scratch / "empty"), "");
}

TEST(Process, ExitCodesAndSignals) {
  util::Command fail{"false", {}, {}, {}, {}, {}};
  auto status = util::run(fail);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->describe(), "exit status 1");

  // try_wait on a running child gives a result that holds no status. After SIGKILL, wait reports
  // the signal, described by its number.
  auto child = util::spawn({"sleep", {"30"}, {}, {}, {}, {}});
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ::kill(child->pid(), SIGKILL);
  auto killed = child->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->describe(), "killed by signal 9");
  EXPECT_FALSE(child->wait());  // already reaped
}

// Each command must fail before running: an unknown program on PATH, a missing absolute path, an
// empty name, a missing input file and an output inside a missing folder.
TEST(Process, StartFailuresAreErrors) {
  testsupport::ScratchDir scratch;
  const util::Command cases[] = {
      {"no-such-program-korvane", {}, {}, {}, {}, {}},
      {(scratch / "missing").string(), {}, {}, {}, {}, {}},
      {"", {}, {}, {}, {}, {}},
      {"/bin/cat", {}, util::Redirect::file(scratch / "no-input"), {}, {}, {}},
      {"/bin/true", {}, {}, util::Redirect::file(scratch / "no-dir" / "out"), {}, {}},
  };
  for (const auto& cmd : cases) {
    auto status = util::run(cmd);
    ASSERT_FALSE(status) << cmd.program;
    EXPECT_TRUE(status.error().starts_with("start " + cmd.program + ": ")) << status.error();
  }
}

// /usr/bin/env prints its environment. Exactly one PATH line, with the given value, shows the
// entry replaced the inherited variable rather than adding a second one. Naming env by absolute
// path lets it start despite PATH=/nowhere.
TEST(Process, EnvironmentEntriesReplaceInherited) {
  testsupport::ScratchDir scratch;
  util::Command cmd{"/usr/bin/env", {}, {}, util::Redirect::file(scratch / "out"), {}, {"KORVANE_TEST_CHILD=one", "PATH=/nowhere"}};
  auto status = util::run(cmd);
  ASSERT_TRUE(status && status->success());
  std::ifstream in(scratch / "out");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> paths;
  bool child_var = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PATH=")) paths.push_back(line);
    child_var = child_var || line == "KORVANE_TEST_CHILD=one";
  }
  EXPECT_TRUE(child_var);
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/nowhere"});
}
