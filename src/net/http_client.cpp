/*
 * Implements send and HttpResponse. send parses the URL, runs exchange on a new connection for
 * each hop, and follows redirects until a reply is not a redirect or the limit is reached; it
 * rewrites the method and headers between hops. exchange dials directly or through a proxy,
 * tunnelling when the target is https. It then performs TLS, writes the request and reads reply
 * headers into the Impl's parser, passing over interim replies. The returned HttpResponse owns
 * that Impl (connection, buffer and parser). status, header, readSome and readBody all read from
 * the state exchange left behind, under the one deadline send set.
 */
#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "app/version.h"
#include "net/dial.h"
#include "net/tls_context.h"

namespace qaro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

}  // namespace

// tls borrows the tcp_stream by reference. Members are destroyed in reverse order, so tls goes
// before the stream it uses.
struct Connection {
  beast::tcp_stream tcp;
  std::unique_ptr<ssl::stream<beast::tcp_stream&>> tls;
  explicit Connection(const asio::any_io_executor& ex) : tcp(ex) {}
};

class HttpResponse::Impl {
 public:
  explicit Impl(const asio::any_io_executor& ex) : conn(std::make_unique<Connection>(ex)) {
    buffer.reserve(64 * 1024);  // read in large pieces, not 512-byte ones
  }

  std::unique_ptr<Connection> conn;
  beast::flat_buffer buffer;
  // A buffer_body parser lets readSome point the body at caller memory. exchange emplaces a fresh
  // one for each reply header it reads.
  std::optional<http::response_parser<http::buffer_body>> parser;
  Clock::time_point deadline;
  std::string method;
  std::string url;

  // Error text has the form "METHOD URL: why"; url is the URL of the current hop.
  Error fail(const std::string& why) const { return Error(method + " " + url + ": " + why); }
};

namespace {

// Each of these helpers runs one Beast operation on either the TLS stream or the plain tcp_stream
// and returns only the error code.
template <class Stream>
asio::awaitable<error_code> writeOn(Stream& stream, http::request<http::string_body>& req) {
  auto [ec, n] = co_await http::async_write(stream, req, kUseTuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> readHeaderOn(Stream& stream, HttpResponse::Impl& impl) {
  auto [ec, n] = co_await http::async_read_header(stream, impl.buffer, *impl.parser, kUseTuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> readSomeOn(Stream& stream, HttpResponse::Impl& impl) {
  auto [ec, n] = co_await http::async_read_some(stream, impl.buffer, *impl.parser, kUseTuple);
  co_return ec;
}

// One request/reply on a fresh connection, up to the reply's headers.
asio::awaitable<Status> exchange(HttpResponse::Impl& impl, const HttpRequest& req, const Url& url,
                                 const ProxySettings& proxies) {
  // An empty optional from proxyFor means connect directly to the URL's host.
  auto proxy = proxyFor(proxies, url);
  if (!proxy) co_return proxy.error();
  const std::optional<Url>& via = proxy.value();
  const bool secure = url.scheme == "https";

  Connection& conn = *impl.conn;
  const Url& dial = via ? *via : url;
  if (Status s = co_await connectTcp(conn.tcp, dial, impl.deadline); !s) {
    if (via) co_return s.error().wrap("proxy " + via->hostPort() + ": ");
    co_return s;
  }
  // For https through a proxy, TCP reaches the proxy first and a CONNECT tunnel is opened, so TLS
  // runs end to end with the target. Plain http instead talks HTTP to the proxy itself.
  if (secure && via) {
    if (Status s = co_await openTunnel(conn.tcp, *via, url, impl.deadline); !s) co_return s;
  }
  if (secure) {
    // The handshake verifies the target URL, not the proxy.
    conn.tls = std::make_unique<ssl::stream<beast::tcp_stream&>>(conn.tcp, tlsClientContext());
    if (Status s = co_await tlsHandshake(*conn.tls, url, impl.deadline); !s) co_return s;
  }

  http::request<http::string_body> out;
  out.method_string(req.method);
  // A plain-http request through a proxy names the whole URL.
  out.target(via && !secure ? url.absolute() : url.target);
  out.version(11);
  out.set(http::field::host, url.authority());
  out.set(http::field::user_agent, std::string("QARO-Connect/") + std::string(kVersion));
  // Proxy credentials ride on the request itself only for plain http; for https they were already
  // sent in the CONNECT.
  if (via && !secure && !via->userinfo.empty()) {
    out.set(http::field::proxy_authorization, basicCredentials(via->userinfo));
  }
  // Caller headers are set after the defaults, and set replaces every field of the same name. A
  // caller's Host or User-Agent therefore overrides the default, and repeated names keep only the
  // last one.
  for (const Header& h : req.headers) out.set(h.name, h.value);
  out.body() = req.body;
  out.prepare_payload();

  conn.tcp.expires_at(impl.deadline);
  error_code ec;
  if (conn.tls) {
    ec = co_await writeOn(*conn.tls, out);
  } else {
    ec = co_await writeOn(conn.tcp, out);
  }
  if (ec) co_return Error(describeNetError(ec));

  // Interim 1xx replies are skipped; the final one is kept.
  for (int interim = 0; interim < 8; ++interim) {
    // Each reply needs a fresh parser, and its limits and skip flag must be set before reading.
    // The body limit is lifted because readBody caps length itself. A HEAD reply carries no body
    // whatever its Content-Length says.
    impl.parser.emplace();
    impl.parser->header_limit(64 * 1024);
    impl.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (req.method == "HEAD") impl.parser->skip(true);
    conn.tcp.expires_at(impl.deadline);
    if (conn.tls) {
      ec = co_await readHeaderOn(*conn.tls, impl);
    } else {
      ec = co_await readHeaderOn(conn.tcp, impl);
    }
    if (ec) co_return Error(describeNetError(ec));
    const unsigned status = impl.parser->get().result_int();
    // impl.buffer survives across passes, so bytes of the final reply that arrived with an interim
    // one are kept. For example, a 100 then a 200 returns on the second pass with the 200 in the
    // parser. A 101 is final at once.
    if (status >= 200 || status == 101) co_return Status();
  }
  co_return Error("too many interim replies");
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// send compares against the first URL of the chain, not the previous hop.
bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return static_cast<int>(impl_->parser->get().result_int()); }

// Fields are scanned in arrival order, so the first of repeated headers wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& field : impl_->parser->get()) {
    if (sameName(field.name_string(), name)) return std::string(field.value());
  }
  return std::nullopt;
}

const std::string& HttpResponse::url() const { return impl_->url; }

// buffer_body writes straight into the caller's buffer: data and size mark the free space, and the
// parser shrinks size as it fills it, so the bytes read are the original size minus what remains.
// need_buffer only means the buffer filled. Reads that produce no body bytes, such as chunk
// framing, are repeated until a byte arrives or the body ends. An end of stream mid-body is
// reported as an unexpected EOF.
asio::awaitable<ReadResult> HttpResponse::readSome(std::span<char> buffer) {
  ReadResult r;
  auto& parser = *impl_->parser;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    impl_->conn->tcp.expires_at(impl_->deadline);
    error_code ec;
    if (impl_->conn->tls) {
      ec = co_await readSomeOn(*impl_->conn->tls, *impl_);
    } else {
      ec = co_await readSomeOn(impl_->conn->tcp, *impl_);
    }
    if (ec == http::error::need_buffer) ec = {};
    r.size = buffer.size() - body.size;
    if (ec) {
      r.error = impl_->fail(describeNetError(ec == http::error::end_of_stream ? http::error::partial_message : ec));
      co_return r;
    }
    if (r.size > 0) break;
  }
  r.done = parser.is_done();
  co_return r;
}

asio::awaitable<BodyRead> HttpResponse::readBody(std::size_t limit) {
  BodyRead out;
  while (out.bytes.size() < limit) {
    const std::size_t have = out.bytes.size();
    // Each piece doubles what has been read so far, starting at 64 KiB and never passing the
    // limit. With limit 200000 and full reads, the pieces are 65536, 65536, then 68928. A limit of
    // 0 returns empty without reading.
    const std::size_t want = std::min<std::size_t>(limit - have, std::max<std::size_t>(have, 64 * 1024));
    out.bytes.resize(have + want);
    ReadResult r = co_await readSome(std::span<char>(out.bytes.data() + have, want));
    // The string is trimmed back to the bytes actually received, so a short read leaves no zero
    // padding.
    out.bytes.resize(have + r.size);
    if (r.error) {
      out.error = std::move(r.error);
      break;
    }
    if (r.done) break;
  }
  co_return out;
}

asio::awaitable<Result<HttpResponse>> send(HttpRequest req, ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The deadline is fixed once, so redirects and later body reads all share it.
  const Clock::time_point deadline = Clock::now() + options.timeout;
  const std::shared_ptr<const ProxySettings> proxies =
      options.proxy ? options.proxy : std::make_shared<ProxySettings>(ProxySettings::fromEnvironment());
  // Each hop filters from the original headers, so a later hop back to the first origin gets
  // Authorization again.
  const std::vector<Header> originalHeaders = req.headers;
  std::optional<Url> origin;

  for (int redirects = 0;; ++redirects) {
    auto impl = std::make_unique<HttpResponse::Impl>(ex);
    impl->deadline = deadline;
    impl->method = req.method;
    impl->url = req.url;

    auto url = parseUrl(req.url);
    if (!url) co_return impl->fail(url.error().text());
    if (url.value().scheme != "http" && url.value().scheme != "https") {
      co_return impl->fail("unsupported protocol scheme \"" + url.value().scheme + "\"");
    }
    if (!origin) origin = url.value();

    if (Status s = co_await exchange(*impl, req, url.value(), *proxies); !s) co_return impl->fail(s.error().text());

    const unsigned status = impl->parser->get().result_int();
    std::string location;
    if (auto it = impl->parser->get().find(http::field::location); it != impl->parser->get().end()) {
      location = std::string(it->value());
    }
    // A redirect status without a Location header is returned as the final reply.
    if (!isRedirect(status) || location.empty()) co_return HttpResponse(std::move(impl));

    // redirects counts hops already followed. With maxRedirects 10, ten redirects are followed and
    // the eleventh fails; with 0, the first redirect fails.
    if (redirects >= options.maxRedirects) {
      co_return impl->fail("stopped after " + std::to_string(options.maxRedirects) + " redirects");
    }
    auto next = resolveUrl(req.url, location);
    if (!next) co_return impl->fail(next.error().text());
    // If the resolved URL does not parse, trusted is false and the next loop pass reports the
    // parse error.
    auto nextUrl = parseUrl(next.value());

    // 301/302/303 turn into a GET without body; 307/308 repeat the request as it was.
    if (status != 307 && status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
    }
    // Content headers are dropped whenever the body is empty, whether the rewrite above emptied it
    // or it started empty.
    const bool keepBody = !req.body.empty();
    // Credentials go only where they were meant to go.
    const bool trusted = nextUrl && sameOrigin(*origin, nextUrl.value());
    req.headers.clear();
    for (const Header& h : originalHeaders) {
      if (!trusted && sameName(h.name, "Authorization")) continue;
      if (!keepBody && (sameName(h.name, "Content-Type") || sameName(h.name, "Content-Length"))) continue;
      req.headers.push_back(h);
    }
    // impl goes out of scope at the end of this pass, closing the redirect's connection before the
    // next hop dials.
    req.url = std::move(next.value());
  }
}

}  // namespace qaro::net
