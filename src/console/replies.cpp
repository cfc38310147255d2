/*
 * Builds the console's Reply values: plain-text and JSON errors, JSON documents written through a
 * caller's callback, the health answer, the console page with its placeholders filled, and a 301
 * redirect. Every builder starts from a default Reply, so the status stays 200 unless it is set,
 * and each sets its own header list outright. The health and page bodies embed kVersion, and the
 * page is filled through replaceAll.
 */
#include "console/replies.h"

#include "app/version.h"
#include "console/page.h"
#include "net/json_writer.h"

namespace qaro::console {
namespace {

// Builds the result in a fresh string rather than editing in place, so text inserted for one hit
// is never searched again; e.g. "a{{X}}b{{X}}" with "1" gives "a1b1".
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

Reply textError(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

Reply jsonReply(int status, const std::function<void(json::Writer&)>& fill) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  json::Writer w(r.body);
  fill(w);
  r.body.push_back('\n');
  return r;
}

Reply jsonError(int status, std::string_view text) {
  return jsonReply(status, [&](json::Writer& w) {
    w.beginObject().key("error").string(text).key("ok").boolean(false).endObject();
  });
}

Reply healthReply() {
  Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"ok":true,"version":")" + std::string(kVersion) + R"("})";
  return r;
}

// Each replacement runs over the result of the one before, so their order matters if a substituted
// value held a later placeholder.
Reply pageReply(std::string_view token, std::int64_t port) {
  Reply r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = std::string(pageTemplate());
  replaceAll(r.body, "{{TOKEN}}", token);
  replaceAll(r.body, "{{PORT}}", std::to_string(port));
  replaceAll(r.body, "{{VERSION}}", kVersion);
  return r;
}

Reply redirectReply(std::string_view location) {
  Reply r;
  r.status = 301;
  // The Location header carries the location unchanged; only the HTML body built below is escaped.
  r.headers = {{"Location", std::string(location)}, {"Content-Type", "text/html; charset=utf-8"}};
  // HTML escaping: a JSON-style \" would not keep a quote from ending the attribute.
  std::string href;
  for (char c : location) {
    switch (c) {
      case '&': href += "&amp;"; break;
      case '<': href += "&lt;"; break;
      case '>': href += "&gt;"; break;
      case '"': href += "&#34;"; break;
      case '\'': href += "&#39;"; break;
      default: href.push_back(c);
    }
  }
  r.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  return r;
}

}  // namespace qaro::console
