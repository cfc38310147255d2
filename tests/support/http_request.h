#pragma once
// Requests as a fixture sees them, and a reader that takes them off a connection one
// after another (keep-alive), with Content-Length bodies.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qaro::test {

struct SeenRequest {
  std::string method, target, version, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Case-insensitive, first value.
  std::optional<std::string> header(std::string_view name) const;
  // "METHOD target VERSION"
  std::string requestLine() const { return method + " " + target + " " + version; }
  // The path of the target without the query (absolute-form targets included).
  std::string path() const;
  // The client asked to close, or speaks HTTP/1.0 without keep-alive.
  bool wantsClose() const;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class RequestReader {
 public:
  // Reads up to n bytes into p; 0 at the end of the stream, negative on failure.
  using Read = std::function<long(char* p, std::size_t n)>;
  explicit RequestReader(Read read) : read_(std::move(read)) {}

  // The next request line and headers; none when the stream ends or is malformed.
  std::optional<SeenRequest> head();
  // head() plus its Content-Length body.
  std::optional<SeenRequest> next();
  // Bytes received beyond what has been consumed.
  std::string takeBuffered();

 private:
  bool fill();

  Read read_;
  std::string buffer_;
};

}  // namespace qaro::test
