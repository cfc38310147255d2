// Path joining and cleaning, shared by both platforms.
#include <vector>

#include "platform/platform.h"

namespace qaro::platform {

// Works on the text alone, never touching the file system. A relative a/../../b becomes ../b,
// while on a rooted path surplus .. parts are dropped, so /../x becomes /x.
std::string cleanPath(std::string_view in) {
  const char sep = pathSeparator();
  std::string path(in);
  if (sep == '\\') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  if (path.empty()) return ".";

  // A Windows volume ("C:") stays in front of everything else.
  std::string volume;
  // On Windows a drive prefix is split off first, so the root test and the .. handling only see
  // what follows it; C: alone comes back as C:.
  if (sep == '\\' && path.size() >= 2 && path[1] == ':') {
    volume = path.substr(0, 2);
    path.erase(0, 2);
  }
  const bool rooted = !path.empty() && path[0] == sep;

  std::vector<std::string_view> kept;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto cut = rest.find(sep);
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }

  std::string out = volume;
  if (rooted) out.push_back(sep);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(sep);
    out.append(kept[i]);
  }
  if (out.empty() || out == volume) out += ".";
  return out;
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back(pathSeparator());
    joined.append(p);
  }
  // Empty parts are skipped, and when every part is empty the result is an empty string rather
  // than the "." that cleanPath gives.
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string envText(const std::string& name) { return getEnv(name).value_or(""); }

}  // namespace qaro::platform
