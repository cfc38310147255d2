#include "console/router.h"

#include <vector>

namespace qaro::console {
namespace {

struct Entry {
  std::string_view method;
  std::string_view path;
  Route route;
  bool guarded;
};

// "/" matches every path; every other path only itself.
constexpr Entry kRoutes[] = {
    {"GET", "/", Route::Index, false},
    {"GET", "/healthz", Route::Health, false},
    {"GET", "/api/status", Route::Status, true},
    {"POST", "/api/scan", Route::Status, true},
    {"POST", "/api/launch", Route::Launch, true},
    {"POST", "/api/chat", Route::Chat, true},
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a target, percent-decoded; the raw query separately.
void splitTarget(std::string_view target, std::string& path, std::string_view& query) {
  if (const auto scheme = target.find("://"); target.substr(0, 1) != "/" && scheme != std::string_view::npos) {
    // The authority ends at the path or at the query, whichever comes first.
    const auto end = target.find_first_of("/?", scheme + 3);
    if (end == std::string_view::npos || target[end] == '?') {
      const std::string_view q = end == std::string_view::npos ? std::string_view() : target.substr(end + 1);
      path = "/";
      query = q;
      return;
    }
    target = target.substr(end);
  }
  const auto q = target.find('?');
  const std::string_view raw = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  path.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else {
      path.push_back(raw[i]);
    }
  }
}

// Letters, digits and the bytes of `keep` as they are; everything else as %XX.
std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A Location must stay one clean header line: the path keeps only what a path may hold;
// the query keeps its escapes and URI punctuation, and loses controls, spaces, quotes,
// angle brackets and non-ASCII bytes.
std::string escapePath(std::string_view path) { return percentEncode(path, "-_.~$&+,/:;=@"); }
std::string escapeQuery(std::string_view query) { return percentEncode(query, "-_.~!$&'()*+,;=:@/?%"); }

bool matches(std::string_view routePath, std::string_view path) { return routePath == "/" || routePath == path; }

}  // namespace

std::string cleanRequestPath(std::string_view in) {
  std::string p = in.empty() || in[0] != '/' ? "/" + std::string(in) : std::string(in);
  std::vector<std::string_view> kept;
  std::string_view rest = std::string_view(p).substr(1);
  while (true) {
    const auto cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out.append(kept[i]);
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Routing routeRequest(std::string_view method, std::string_view target) {
  Routing r;
  std::string path;
  std::string_view query;
  splitTarget(target, path, query);
  if (const std::string clean = cleanRequestPath(path); clean != path) {
    r.kind = Routing::Kind::Redirect;
    r.location = escapePath(clean);
    if (!query.empty()) r.location += "?" + escapeQuery(query);
    return r;
  }

  // The most specific path wins: an exact path before the catch-all.
  const Entry* best = nullptr;
  bool get = false, post = false;
  for (const Entry& e : kRoutes) {
    if (!matches(e.path, path)) continue;
    (e.method == "GET" ? get : post) = true;
    const bool methodOk = e.method == method || (e.method == "GET" && method == "HEAD");
    if (methodOk && (!best || best->path == "/")) best = &e;
  }
  if (best) {
    r.route = best->route;
    r.guarded = best->guarded;
    return r;
  }
  r.kind = Routing::Kind::MethodNotAllowed;
  r.allow = get && post ? "GET, HEAD, POST" : get ? "GET, HEAD" : "POST";
  return r;
}

}  // namespace qaro::console
