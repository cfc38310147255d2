/*
 * Parses HTTP/1.x requests from a byte stream. RequestReader keeps the bytes it has not consumed
 * in buffer_, and fill() appends whatever the Read callback returns. head() waits for the blank
 * line that ends a head and parses it with parseHead(), and next() then takes Content-Length bytes
 * as the body. Bytes beyond one request stay buffered for the next call or for takeBuffered().
 */
#include "http_request.h"

#include <charconv>

namespace qaro::test {
namespace {

// A head that grows past this size without its blank line fails, so the buffer cannot grow without
// bound.
constexpr std::size_t kMaxHead = 64 * 1024;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line is split at its first and last spaces: "GET /a?b HTTP/1.1" gives GET, /a?b and
// HTTP/1.1; a line with one space or none fails.
std::optional<SeenRequest> parseHead(std::string_view head) {
  SeenRequest req;
  auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));

  // Each round starts after the previous CRLF; the last field runs to the end of head, since the
  // caller cuts off the blank line.
  while (lineEnd != std::string_view::npos) {
    const auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view field = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    if (field.empty()) continue;
    const auto colon = field.find(':');
    // A header line without a colon makes the whole head malformed.
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1))));
  }
  return req;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::string SeenRequest::path() const {
  std::string_view t = target;
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    const auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

bool SeenRequest::wantsClose() const {
  const auto connection = header("Connection");
  if (connection && equalsIgnoreCase(*connection, "close")) return true;
  // HTTP/1.0 closes unless it asks for keep-alive, and other versions close only on "close". The
  // whole header value is compared, so a list such as "keep-alive, close" is not split.
  return version == "HTTP/1.0" && !(connection && equalsIgnoreCase(*connection, "keep-alive"));
}

bool RequestReader::fill() {
  char chunk[16 * 1024];
  const long n = read_(chunk, sizeof chunk);
  // End of stream and read failure both return false, and callers treat either as no request.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<SeenRequest> RequestReader::head() {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so the buffer can pass kMaxHead by at most one 16 KiB
    // chunk.
    if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
  }
  auto req = parseHead(std::string_view(buffer_).substr(0, end));
  buffer_.erase(0, end + 4);
  return req;
}

std::optional<SeenRequest> RequestReader::next() {
  auto req = head();
  if (!req) return std::nullopt;
  std::size_t length = 0;
  if (const auto cl = req->header("Content-Length")) {
    const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    // Trailing text, a sign or a value too large for size_t makes next() return nothing.
    if (ec != std::errc() || ptr != cl->data() + cl->size()) return std::nullopt;
  }
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  req->body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return req;
}

std::string RequestReader::takeBuffered() { return std::exchange(buffer_, std::string()); }

}  // namespace qaro::test
