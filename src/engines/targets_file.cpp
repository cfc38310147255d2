/*
 * Builds the list of engine targets: the built-in ones first, then the entries of a JSON file
 * whose path comes from configPath. loadTargets reads that file and passes its bytes to
 * targetsFromDocument. targetsFromDocument parses them and decodes the top-level "engines" array
 * one entry at a time through readEntry. It then drops entries with no id or a blank base URL and
 * fills defaults into the rest. A missing file is not an error; a read, parse or decoding failure
 * is returned beside the built-in list alone, so no custom entry is appended in that case.
 */
#include "engines/targets_file.h"

#include <charconv>

#include "net/json_decode.h"
#include "platform/platform.h"

namespace qaro::engines {
namespace {

// Fills one Target from one element of the "engines" array. Keys match without regard to ASCII
// case and unknown keys are ignored. json::read returns success on a JSON null without assigning,
// so a null leaves the field as it was. Each member's Status is handed back to forEachMember.
Status readEntry(const json::Value& v, Target& t) {
  using json::keyMatches;
  return json::forEachMember(v, "engines", [&](std::string_view key, const json::Value& m) -> Status {
    if (keyMatches(key, "id")) return json::read(m, t.ID, "id");
    if (keyMatches(key, "name")) return json::read(m, t.Name, "name");
    if (keyMatches(key, "kind")) return json::read(m, t.Kind, "kind");
    if (keyMatches(key, "base_url")) return json::read(m, t.BaseURL, "base_url");
    if (keyMatches(key, "port")) return json::read(m, t.Port, "port");
    if (keyMatches(key, "launch_label")) return json::read(m, t.LaunchLabel, "launch_label");
    if (keyMatches(key, "command")) return json::read(m, t.Command, "command");
    if (keyMatches(key, "work_dir")) return json::read(m, t.WorkDir, "work_dir");
    if (keyMatches(key, "api_key")) return json::read(m, t.APIKey, "api_key");
    if (keyMatches(key, "args")) {
      std::optional<std::vector<std::string>> args;
      if (!t.Args.empty()) args = t.Args;
      Status s = json::readList(m, args, "args", [](const json::Value& item, std::string& out) {
        return json::read(item, out, "args");
      });
      // t.Args is replaced only when readList succeeded and left a list in the optional.
      if (s && args) t.Args = std::move(*args);
      return s;
    }
    return {};
  });
}

// Unicode white space, as UTF-8, that a blank base URL may consist of.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0"}) {
    if (is(seq)) return 2;
  }
  for (std::string_view seq : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (is(seq)) return 3;
  }
  // is() has already checked that the two lead bytes are present; the size check keeps s[i + 2]
  // inside the string before the third byte is tested against the range.
  if (is("\xE2\x80") && s.size() > i + 2) {
    const unsigned char t = static_cast<unsigned char>(s[i + 2]);
    if (t >= 0x80 && t <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// True for the empty string and for any text made only of what spaceAt recognises; a single
// unrecognised byte makes it false. For example, " \t" is blank but " a" is not.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = spaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// "%d" after a fixed prefix: spaces (not line breaks) skipped, optional sign, a run of
// digits and underscores read as a base-10 int64. Returns 0 when nothing is read.
std::int64_t scanPort(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return 0;
  s.remove_prefix(prefix.size());
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) ++i;
  std::string_view number = s.substr(i);
  std::size_t j = 0;
  if (j < number.size() && (number[j] == '+' || number[j] == '-')) ++j;
  const std::size_t digitsStart = j;
  while (j < number.size() && ((number[j] >= '0' && number[j] <= '9') || number[j] == '_')) ++j;
  const std::string_view run = number.substr(digitsStart, j - digitsStart);
  if (run.empty() || run.find('_') != std::string_view::npos) return 0;
  std::int64_t n = 0;
  // from_chars accepts a leading '-' but not '+', so a '+' is stepped over. A '-' stays in place,
  // and "localhost:-5" yields -5.
  const char* first = number.data() + (digitsStart == 1 && number[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, number.data() + j, n);
  if (ec != std::errc() || end != number.data() + j) return 0;
  return n;
}

}  // namespace

// An empty QARO_LOCAL_CONFIG counts as unset.
std::string configPath() {
  if (std::string explicitPath = platform::envText("QARO_LOCAL_CONFIG"); !explicitPath.empty()) {
    return explicitPath;
  }
  return platform::joinPath({platform::configBaseDir(), "QARO", "engines.json"});
}

std::int64_t portFromURL(std::string_view url) {
  if (url.substr(0, 7) == "http://") url.remove_prefix(7);
  if (url.substr(0, 8) == "https://") url.remove_prefix(8);
  if (std::int64_t p = scanPort(url, "127.0.0.1:"); p != 0) return p;
  return scanPort(url, "localhost:");
}

LoadedTargets targetsFromDocument(std::string_view document) {
  LoadedTargets out;
  out.targets = builtinTargets();

  auto parsed = json::parse(document);
  if (!parsed) {
    // Both failure paths keep the built-in list already placed in out.targets and prefix the error
    // with the file name.
    out.error = parsed.error().wrap("engines.json: ");
    return out;
  }
  std::optional<std::vector<Target>> entries;
  Status s = json::forEachMember(parsed.value(), "", [&](std::string_view key, const json::Value& m) -> Status {
    if (!json::keyMatches(key, "engines")) return {};
    return json::readList(m, entries, "engines", readEntry);
  });
  if (!s) {
    out.error = s.error().wrap("engines.json: ");
    return out;
  }
  // When the document has no "engines" member, entries stays empty and the built-in list is
  // returned with no error.
  if (!entries) return out;

  for (Target& t : *entries) {
    if (blank(t.BaseURL) || t.ID.empty()) continue;
    while (!t.BaseURL.empty() && t.BaseURL.back() == '/') t.BaseURL.pop_back();
    if (t.Name.empty()) t.Name = t.ID;
    if (t.Kind.empty()) t.Kind = "custom";
    if (t.Port == 0) t.Port = portFromURL(t.BaseURL);
    out.targets.push_back(std::move(t));
  }
  return out;
}

LoadedTargets loadTargets() {
  const std::string path = configPath();
  platform::FileRead file = platform::readFile(path);
  // A missing file yields the built-ins with no error; a failed read yields the built-ins plus the
  // read error.
  if (file.outcome == platform::FileRead::Outcome::NotFound) return {builtinTargets(), std::nullopt};
  if (file.outcome == platform::FileRead::Outcome::Failed) return {builtinTargets(), Error(file.error)};
  return targetsFromDocument(file.content);
}

}  // namespace qaro::engines
