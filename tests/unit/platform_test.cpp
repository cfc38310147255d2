/*
 * Tests for the platform helpers: lexical path cleaning and joining, environment lookup that tells
 * unset from empty, PATH-based executable lookup, and file reads that sort errors into outcomes.
 * The executable tests share a fixture that builds a temporary folder with one runnable file, one
 * plain file and one subfolder, and makes it the current folder. Environment changes go through
 * test::ScopedEnv so each test sets PATH or other variables on its own.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scoped_env.h"

namespace qaro::platform {
namespace {

namespace fs = std::filesystem;

// Cleaning is purely textual. It collapses repeated slashes, drops "." elements, and lets ".."
// cancel the element before it. A ".." at the root is dropped, while leading ".." elements in a
// relative path are kept. An empty result becomes ".". For example "../../a/.." loses "a" and
// becomes "../..".
TEST(Platform, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/..", "/"},
      {"a/./b/../../c", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

TEST(Platform, JoinPathSkipsEmptyParts) {
  // Empty parts are skipped and the joined text is then cleaned. For example {"/x/","../y","z"}
  // becomes "/x/../y/z" and then "/y/z". When every part is empty the result is "" rather than
  // ".".
  EXPECT_EQ(joinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/x/", "../y", "z"}), "/y/z");
  EXPECT_EQ(joinPath({"", "QARO", "engines.json"}), "QARO/engines.json");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(pathSeparator(), '/');
}

TEST(Platform, GetEnvTellsUnsetFromEmpty) {
  // set with nullopt removes the variable, while set with "" keeps it defined but empty. getEnv
  // keeps that difference and envText folds both cases to "".
  test::ScopedEnv env;
  env.set("QARO_UNIT_VAR", std::nullopt);
  EXPECT_EQ(getEnv("QARO_UNIT_VAR"), std::nullopt);
  EXPECT_EQ(envText("QARO_UNIT_VAR"), "");
  env.set("QARO_UNIT_VAR", "");
  EXPECT_EQ(getEnv("QARO_UNIT_VAR"), std::optional<std::string>(""));
  env.set("QARO_UNIT_VAR", "v");
  EXPECT_EQ(envText("QARO_UNIT_VAR"), "v");
}

// A temporary folder holding an executable "qaro-tool" and a plain file "qaro-plain",
// made the current folder for the test's lifetime.
class ExecutableLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = (fs::temp_directory_path() / "qaro-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    write("qaro-tool", 0755);
    write("qaro-plain", 0644);
    fs::create_directory(dir_ / "qaro-folder");
    // The old folder is saved before switching, so TearDown can return to it.
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the temporary folder before deleting it. The error_code overload of remove_all
    // reports failures without throwing.
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const char* name, mode_t mode) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // content before chmod runs.
    std::ofstream(p) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  fs::path dir_;
  fs::path oldCwd_;
  test::ScopedEnv env_;
};

TEST_F(ExecutableLookup, FindsOnAbsolutePathEntries) {
  // Absolute PATH entries are searched in order and a missing folder is passed over. In the second
  // PATH the empty entry is skipped, and the trailing slash does not appear in the returned path.
  env_.set("PATH", "/nonexistent:/bin");
  auto sh = findExecutable("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_EQ(sh.value(), "/bin/sh");

  env_.set("PATH", "/nonexistent::" + dir_.string() + "/");
  auto tool = findExecutable("qaro-tool");
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(tool.value(), (dir_ / "qaro-tool").string());
}

// Relative PATH entries, such as an empty entry, ".", "./" or a "../" path, are never searched. So
// "qaro-tool" in the current folder is not found, and the error text is the same in each case. An
// unset PATH also finds nothing.
TEST_F(ExecutableLookup, NeverTakesTheCurrentFolder) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"empty PATH", ""},
      {"dot", "."},
      {"empty entry", "/nonexistent:"},
      {"leading empty entry", ":/nonexistent"},
      {"relative entry", "./"},
      {"relative entry via parent", "../qaro-unit-nowhere:."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("PATH", c.path);
    auto r = findExecutable("qaro-tool");
    ASSERT_FALSE(r) << r.value();
    EXPECT_EQ(r.error().text(), "exec: \"qaro-tool\": executable file not found in $PATH");
  }
  env_.set("PATH", std::nullopt);
  EXPECT_FALSE(findExecutable("qaro-tool"));
}

TEST_F(ExecutableLookup, SkipsFilesThatCannotRun) {
  // A match must be a runnable file: the 0644 file, the subfolder and an empty name are all
  // rejected even though the folder is on PATH.
  env_.set("PATH", dir_.string());
  EXPECT_FALSE(findExecutable("qaro-plain"));
  EXPECT_FALSE(findExecutable("qaro-folder"));
  EXPECT_FALSE(findExecutable(""));
}

TEST_F(ExecutableLookup, CommandsWithASlashAreCheckedAsGiven) {
  // A name containing a slash bypasses PATH and is checked directly, and it is returned exactly as
  // given rather than made absolute.
  env_.set("PATH", "");
  auto rel = findExecutable("./qaro-tool");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel.value(), "./qaro-tool");
  auto abs = findExecutable((dir_ / "qaro-tool").string());
  ASSERT_TRUE(abs) << abs.error().text();
  EXPECT_EQ(abs.value(), (dir_ / "qaro-tool").string());
  EXPECT_FALSE(findExecutable("./qaro-plain"));
  EXPECT_FALSE(findExecutable("./qaro-folder"));
  EXPECT_FALSE(findExecutable("./absent"));
}

// readFile returns content byte for byte on success. A missing file, a missing parent, or a path
// below a regular file all count as NotFound. Reading a folder is Failed, with an error that
// starts with "read <path>: ", which rfind(..., 0) == 0 checks as a prefix.
TEST(Platform, ReadFileOutcomes) {
  std::string pattern = (fs::temp_directory_path() / "qaro-unit-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path file = dir / "f.bin";
  // The explicit length keeps the embedded NUL, and binary mode keeps "\n" unchanged.
  const std::string content("a\0b\n", 4);
  std::ofstream(file, std::ios::binary) << content;

  FileRead r = readFile(file.string());
  EXPECT_EQ(r.outcome, FileRead::Outcome::Ok);
  EXPECT_EQ(r.content, content);

  EXPECT_EQ(readFile((dir / "absent").string()).outcome, FileRead::Outcome::NotFound);
  EXPECT_EQ(readFile((dir / "absent" / "x").string()).outcome, FileRead::Outcome::NotFound);
  EXPECT_EQ(readFile((file / "x").string()).outcome, FileRead::Outcome::NotFound);

  r = readFile(dir.string());
  EXPECT_EQ(r.outcome, FileRead::Outcome::Failed);
  EXPECT_EQ(r.error.rfind("read " + dir.string() + ": ", 0), 0u) << r.error;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qaro::platform
