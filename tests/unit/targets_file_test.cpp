/*
 * Tests how engine targets are built. targetsFromDocument turns a JSON text into the five built-in
 * targets followed by the accepted entries, plus an optional error. loadTargets reads the file
 * that configPath picks, and reads it again on every call. portFromURL derives a port from a
 * loopback URL. The ids helper and kBuiltinIds let whole results be compared as id lists. Tests
 * that touch files or the environment use TempDir and ScopedEnv to point QARO_LOCAL_CONFIG
 * somewhere.
 */
#include "engines/targets_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace qaro::engines {
namespace {

namespace fs = std::filesystem;

// The ids every result starts with, in order, so adding, removing or reordering a built-in makes
// these tests fail.
const std::vector<std::string> kBuiltinIds{"ollama", "openai-8080", "openai-8081", "lmstudio", "vllm"};

// Reduces targets to their ids so a whole result compares as one vector, and gtest prints the
// differing elements when it does not match.
std::vector<std::string> ids(const std::vector<Target>& targets) {
  std::vector<std::string> out;
  for (const Target& t : targets) out.push_back(t.ID);
  return out;
}

TEST(TargetsFile, DocumentsWithoutEntriesGiveTheBuiltins) {
  // Each text is valid JSON with no usable entries (a null top level, null or empty engines, or
  // only unrelated keys), so none may raise an error.
  for (const char* doc : {"{}", "null", " {\"engines\":null} ", R"({"engines":[]})", R"({"other":[1,{}]})"}) {
    SCOPED_TRACE(doc);
    const LoadedTargets r = targetsFromDocument(doc);
    // gtest builds the streamed text only when the check fails, which here is exactly when error
    // holds a value.
    EXPECT_FALSE(r.error.has_value()) << r.error->text();
    EXPECT_EQ(ids(r.targets), kBuiltinIds);
  }
}

TEST(TargetsFile, BadDocumentsGiveTheBuiltinsAndAnError) {
  // Covers broken syntax, wrong JSON types, ports that are not plain integers within int64, and a
  // wrong top-level shape.
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"empty file", ""},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", R"({"engines":[{"id":"a","base_url":"http://x"}]} x)"},
      {"port as text", R"({"engines":[{"id":"a","base_url":"http://x","port":"8000"}]})"},
      {"fractional port", R"({"engines":[{"id":"a","base_url":"http://x","port":1.5}]})"},
      {"exponent port", R"({"engines":[{"id":"a","base_url":"http://x","port":1e3}]})"},
      {"port beyond int64", R"({"engines":[{"id":"a","base_url":"http://x","port":9223372036854775808}]})"},
      {"numeric id", R"({"engines":[{"id":5,"base_url":"http://x"}]})"},
      {"args as text", R"({"engines":[{"id":"a","base_url":"http://x","args":"x"}]})"},
      {"numeric arg", R"({"engines":[{"id":"a","base_url":"http://x","args":["x",2]}]})"},
      {"engines as object", R"({"engines":{}})"},
      {"entry as text", R"({"engines":["a"]})"},
      {"top level array", R"([{"id":"a","base_url":"http://x"}])"},
      {"bad entry after a good one",
       R"({"engines":[{"id":"good","base_url":"http://127.0.0.1:9"},{"id":"bad","base_url":"http://x","api_key":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedTargets r = targetsFromDocument(c.doc);
    // rfind with position 0 is a starts-with test: the message must carry the engines.json prefix
    // plus some detail after it.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text().rfind("engines.json: ", 0), 0u) << r.error->text();
    EXPECT_GT(r.error->text().size(), std::string("engines.json: ").size());
    // The last case shows that one bad entry discards the good entry before it as well.
    EXPECT_EQ(ids(r.targets), kBuiltinIds) << "no entry is used";
  }
}

// An entry is dropped without error when base_url is missing or only white space, Unicode spaces
// included, or when id is missing or empty. An id of one space survives, because id is only
// checked for emptiness.
TEST(TargetsFile, EntriesWithoutAddressOrIdAreDropped) {
  const LoadedTargets r = targetsFromDocument(R"({"engines":[
    {"id":"no-url"},
    {"id":"empty-url","base_url":""},
    {"id":"spaces","base_url":" \t\r\n\u000b\u000c "},
    {"id":"nbsp","base_url":"\u00a0"},
    {"id":"ideographic","base_url":"\u3000\u2003\u0085\u1680\u2028\u2029\u202f\u205f\u200a"},
    {"base_url":"http://127.0.0.1:1/no-id"},
    {"id":"","base_url":"http://127.0.0.1:2/empty-id"},
    {"id":" ","base_url":"http://127.0.0.1:3/space-id"},
    {"id":"zwsp","base_url":"\u200b"}
  ]})");
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  std::vector<std::string> want = kBuiltinIds;
  want.push_back(" ");
  want.push_back("zwsp");  // U+200B is not white space
  EXPECT_EQ(ids(r.targets), want);
}

TEST(TargetsFile, EntryDefaultsAreFilledIn) {
  const LoadedTargets r = targetsFromDocument(R"({"engines":[
    {"id":"mine","base_url":"http://127.0.0.1:8081/v1///"}
  ]})");
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  ASSERT_EQ(r.targets.size(), 6u);
  // Entries are appended after the five built-ins, so the first entry sits at index 5.
  const Target& t = r.targets[5];
  EXPECT_EQ(t.ID, "mine");
  EXPECT_EQ(t.Name, "mine");
  EXPECT_EQ(t.Kind, "custom");
  EXPECT_EQ(t.BaseURL, "http://127.0.0.1:8081/v1");
  EXPECT_EQ(t.Port, 8081);
  EXPECT_EQ(t.LaunchLabel, "");
  EXPECT_EQ(t.Command, "");
  EXPECT_TRUE(t.Args.empty());
  EXPECT_EQ(t.APIKey, "");
}

// Key names match regardless of case (ENGINES, ID, BASE_URL, Port). Unknown keys of any shape are
// skipped, as is "port2" even though it holds a string of the wrong kind. A null value keeps
// whatever the field already had.
TEST(TargetsFile, EntryFieldsAreReadWithTheDecodingRules) {
  const LoadedTargets r = targetsFromDocument(R"({"ENGINES":[
    {"ID":"ollama","Name":"Second Ollama","KIND":"ollama","BASE_URL":"http://127.0.0.1:8081/v1/","Port":8000,
     "launch_label":"start it","command":"ollama","args":["serve","--x"],"work_dir":"/tmp","api_key":"k",
     "unknown":{"deep":[1,2,{"x":null}]},"port2":"x"},
    {"id":"neg","base_url":"localhost:1","port":-7,"name":null,"args":null},
    {"id":"a","id":"b","ID":"c","name":"first","name":null,"base_url":"x"}
  ]})");
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  // Five built-ins plus all three entries, since each has a non-empty id and base_url.
  ASSERT_EQ(r.targets.size(), 8u);
  EXPECT_EQ(r.targets[0].ID, "ollama");
  EXPECT_EQ(r.targets[0].Name, "Ollama") << "built-ins stay as they are";

  const Target& t = r.targets[5];
  EXPECT_EQ(t.ID, "ollama") << "an entry may repeat a built-in id";
  EXPECT_EQ(t.Name, "Second Ollama");
  EXPECT_EQ(t.Kind, "ollama");
  EXPECT_EQ(t.BaseURL, "http://127.0.0.1:8081/v1");
  EXPECT_EQ(t.Port, 8000) << "an explicit port beats the URL";
  EXPECT_EQ(t.LaunchLabel, "start it");
  EXPECT_EQ(t.Command, "ollama");
  EXPECT_EQ(t.Args, (std::vector<std::string>{"serve", "--x"}));
  EXPECT_EQ(t.WorkDir, "/tmp");
  EXPECT_EQ(t.APIKey, "k");

  // "neg" gets its port from the explicit -7 rather than "localhost:1", its name from the id
  // because name is null, and empty Args because args is null.
  EXPECT_EQ(r.targets[6].ID, "neg");
  EXPECT_EQ(r.targets[6].Name, "neg");
  EXPECT_EQ(r.targets[6].Port, -7) << "a negative port is kept";

  EXPECT_EQ(r.targets[7].ID, "c") << "the later duplicate wins";
  EXPECT_EQ(r.targets[7].Name, "first") << "null leaves the field alone";
  // base_url "x" names no loopback host and port, so the port stays 0.
  EXPECT_EQ(r.targets[7].Port, 0);
}

TEST(TargetsFile, LaterDuplicateIdWinsAcrossCases) {
  // Keys id, ID, id in that order resolve to the last one, "c", which shows that case-folded
  // duplicates do not keep the first value.
  const LoadedTargets r = targetsFromDocument(R"({"engines":[{"id":"a","ID":"b","id":"c","base_url":"u"}]})");
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.targets.size(), 6u);
  EXPECT_EQ(r.targets[5].ID, "c");
}

struct PortCase {
  const char* url;
  std::int64_t port;
};

TEST(TargetsFile, PortFromURL) {
  const PortCase cases[] = {
      {"http://127.0.0.1:8080/v1", 8080},
      {"https://127.0.0.1:8081", 8081},
      {"http://localhost:8000/v1", 8000},
      {"127.0.0.1:1234", 1234},
      {"localhost:1234/x", 1234},
      {"http://127.0.0.1:-5/v1", -5},
      {"http://127.0.0.1/v1", 0},
      {"http://192.168.1.20:8080/v1", 0},
      {"HTTP://127.0.0.1:8080", 0},
      {"http://LOCALHOST:8080", 0},
      {"https://http://127.0.0.1:9", 0},
      {"http://https://127.0.0.1:9", 9},
      {"127.0.0.1: 42", 42},
      {"127.0.0.1:\t 42", 42},
      {"127.0.0.1:\n42", 0},
      {"127.0.0.1:4_2", 0},
      {"127.0.0.1:+7", 7},
      {"127.0.0.1:+-7", 0},
      {"127.0.0.1:0", 0},
      {"127.0.0.1:", 0},
      {"127.0.0.1:x", 0},
      {"127.0.0.1:99999999999999999999", 0},
      {"127.0.0.1:9223372036854775807", INT64_MAX},
      {"127.0.0.1:0x10", 0},
      {"", 0},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(portFromURL(c.url), c.port);
  }
}

// Makes a uniquely named directory under the system temp folder and deletes it with all its
// contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qaro-unit-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the mutable buffer of
    // pattern.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Uses the error_code overload so a failed removal cannot throw from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& content) {
  // Opening in binary mode writes the bytes unchanged, and the default mode truncates, so
  // rewriting replaces the earlier content completely.
  std::ofstream(p, std::ios::binary) << content;
}

TEST(TargetsFile, LoadTargetsReadsTheFileNamedByTheEnvironment) {
  TempDir dir;
  // The name need not be engines.json: the variable's path is used as given.
  const fs::path file = dir.path() / "my-targets.txt";
  writeFile(file, R"({"engines":[{"id":"x","base_url":"http://127.0.0.1:7/v1"}]})");
  test::ScopedEnv env;
  env.set("QARO_LOCAL_CONFIG", file.string());
  const LoadedTargets r = loadTargets();
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  ASSERT_EQ(r.targets.size(), 6u);
  EXPECT_EQ(r.targets[5].Port, 7);

  // Rewrites the same path with invalid JSON, so a cached earlier result would make the next check
  // fail.
  writeFile(file, "not json");
  const LoadedTargets again = loadTargets();
  ASSERT_TRUE(again.error.has_value()) << "the file is read afresh on every call";
  EXPECT_EQ(again.error->text().rfind("engines.json: ", 0), 0u);
  EXPECT_EQ(ids(again.targets), kBuiltinIds);
}

TEST(TargetsFile, MissingFileIsNoError) {
  TempDir dir;
  test::ScopedEnv env;
  // Neither a missing file nor a missing parent folder counts as an error.
  for (const fs::path& p : {dir.path() / "absent.json", dir.path() / "absent" / "engines.json"}) {
    SCOPED_TRACE(p.string());
    env.set("QARO_LOCAL_CONFIG", p.string());
    const LoadedTargets r = loadTargets();
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(ids(r.targets), kBuiltinIds);
  }
}

TEST(TargetsFile, UnreadableFileIsAnErrorNamingThePath) {
  TempDir dir;
  std::vector<fs::path> paths{dir.path()};  // a folder cannot be read as a file
  // A file with mode 0 is only tested for non-root users, because the permission bits do not stop
  // root.
  if (::geteuid() != 0) {  // root reads anything
    const fs::path locked = dir.path() / "locked.json";
    writeFile(locked, "{}");
    ::chmod(locked.c_str(), 0);
    paths.push_back(locked);
  }
  test::ScopedEnv env;
  for (const fs::path& p : paths) {
    SCOPED_TRACE(p.string());
    env.set("QARO_LOCAL_CONFIG", p.string());
    const LoadedTargets r = loadTargets();
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->text().find(p.string()), std::string::npos) << r.error->text();
    // Read failures name the path and lack the engines.json prefix, which keeps them apart from
    // content errors.
    EXPECT_NE(r.error->text().rfind("engines.json: ", 0), 0u) << r.error->text();
    EXPECT_EQ(ids(r.targets), kBuiltinIds);
  }
}

struct ConfigCase {
  const char* name;
  // nullopt stands for an unset variable and "" for one set to empty; the cases treat both alike.
  std::optional<std::string> explicitPath, localAppData, appData, xdg, home;
  const char* want;
};

// Cases show the order. A non-empty QARO_LOCAL_CONFIG is used verbatim. Otherwise the first
// non-empty LOCALAPPDATA, APPDATA or XDG_CONFIG_HOME gets QARO/engines.json appended. After those,
// HOME gets .config/QARO/engines.json appended, and with none of these the result is a relative
// QARO/engines.json. Derived paths are cleaned of duplicate slashes, "." and "..".
TEST(TargetsFile, ConfigPathPicksTheFirstSetBase) {
  const std::nullopt_t unset = std::nullopt;
  const ConfigCase cases[] = {
      {"explicit file unchanged", "./x//y/../engines.txt", "/l", "/a", "/x", "/h", "./x//y/../engines.txt"},
      {"local app data", "", "/l/", "/a", "/x", "/h", "/l/QARO/engines.json"},
      {"app data", unset, "", "/a//b", "/x", "/h", "/a/b/QARO/engines.json"},
      {"xdg", unset, unset, unset, "/x/./y", "/h", "/x/y/QARO/engines.json"},
      {"home", unset, unset, "", "", "/home/u", "/home/u/.config/QARO/engines.json"},
      {"relative home cleaned", unset, unset, unset, unset, "h/../u", "u/.config/QARO/engines.json"},
      {"nothing set", unset, unset, unset, unset, unset, "QARO/engines.json"},
      {"everything empty", "", "", "", "", "", "QARO/engines.json"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    // Every case sets all five variables, so no value from an earlier case carries over.
    env.set("QARO_LOCAL_CONFIG", c.explicitPath);
    env.set("LOCALAPPDATA", c.localAppData);
    env.set("APPDATA", c.appData);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(configPath(), c.want);
  }
}

}  // namespace
}  // namespace qaro::engines
