/*
 * Runs routeRequest over tables of method and target pairs and checks its three outcomes: a
 * handled route with its guard flag, a method refusal with the Allow list, and a redirect to a
 * cleaned path. The target is percent-decoded, and an absolute-form URL is cut down to its path,
 * before routing. A path that cleaning would change is redirected before the method is checked.
 * Every Location is checked to hold only printable ASCII other than quote, angle brackets and
 * backslash, and cleanRequestPath is tested on its own.
 */
#include "console/router.h"

#include <gtest/gtest.h>

#include <string>

namespace qaro::console {
namespace {

using Kind = Routing::Kind;

// One expected Handle outcome; guarded is the flag routeRequest reports with the route, true here
// only for the /api routes.
struct HandleCase {
  const char* name;
  const char* method;
  const char* target;
  Route route;
  bool guarded;
};

TEST(Router, PicksTheRouteAndItsGuard) {
  const HandleCase cases[] = {
      {"page", "GET", "/", Route::Index, false},
      {"page headers", "HEAD", "/", Route::Index, false},
      {"health", "GET", "/healthz", Route::Health, false},
      {"health headers", "HEAD", "/healthz", Route::Health, false},
      {"health with a query", "GET", "/healthz?x=1", Route::Health, false},
      {"status", "GET", "/api/status", Route::Status, true},
      {"status headers", "HEAD", "/api/status", Route::Status, true},
      {"scan shares the status handler", "POST", "/api/scan", Route::Status, true},
      {"launch", "POST", "/api/launch", Route::Launch, true},
      {"chat", "POST", "/api/chat", Route::Chat, true},
      {"chat with a query", "POST", "/api/chat?stream=1", Route::Chat, true},
      // "/" takes every GET and HEAD whose path has no GET route of its own.
      {"GET of a POST route", "GET", "/api/chat", Route::Index, false},
      {"HEAD of a POST route", "HEAD", "/api/scan", Route::Index, false},
      {"GET launch", "GET", "/api/launch", Route::Index, false},
      {"unknown file", "GET", "/favicon.ico", Route::Index, false},
      {"a trailing slash is another path", "GET", "/healthz/", Route::Index, false},
      {"kept trailing slash", "GET", "/x/", Route::Index, false},
      {"letter case of a path counts", "GET", "/API/STATUS", Route::Index, false},
      {"escaped slash is a slash", "GET", "/api%2Fstatus", Route::Status, true},
      {"escaped letters", "GET", "/%68ealthz", Route::Health, false},
      {"malformed escape stays as written", "GET", "/a%zz", Route::Index, false},
      {"absolute form", "GET", "http://127.0.0.1:8787/api/status", Route::Status, true},
      {"absolute form, POST", "POST", "http://localhost:8787/api/chat?x=1", Route::Chat, true},
      {"absolute form without a path", "GET", "http://127.0.0.1:8787", Route::Index, false},
      {"absolute form with only a query", "GET", "http://127.0.0.1:8787?next=/a/../healthz", Route::Index,
       false},
  };
  for (const HandleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Routing r = routeRequest(c.method, c.target);
    // ASSERT ends the test at the first row of another kind, because route and guard mean nothing
    // for a refusal or a redirect; SCOPED_TRACE names that row.
    ASSERT_EQ(r.kind, Kind::Handle);
    EXPECT_EQ(r.route, c.route);
    EXPECT_EQ(r.guarded, c.guarded);
  }
}

// allow is the exact Allow value: a path with a POST handler lists "GET, HEAD, POST", and every
// other path, unknown ones included, lists "GET, HEAD", since the page answers GET and HEAD
// anywhere.
struct RefusedCase {
  const char* name;
  const char* method;
  const char* target;
  const char* allow;
};

TEST(Router, RefusesOtherMethodsWithTheMethodsOfThePath) {
  const RefusedCase cases[] = {
      {"POST of a GET route", "POST", "/api/status", "GET, HEAD"},
      {"POST of the health route", "POST", "/healthz", "GET, HEAD"},
      {"POST of the page", "POST", "/", "GET, HEAD"},
      {"unknown path", "DELETE", "/nothing", "GET, HEAD"},
      {"PUT of a POST route", "PUT", "/api/chat", "GET, HEAD, POST"},
      {"OPTIONS of launch", "OPTIONS", "/api/launch", "GET, HEAD, POST"},
      {"PATCH of scan", "PATCH", "/api/scan", "GET, HEAD, POST"},
      {"methods are case-sensitive", "get", "/", "GET, HEAD"},
      {"absolute form", "PUT", "http://127.0.0.1:8787/api/chat", "GET, HEAD, POST"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Routing r = routeRequest(c.method, c.target);
    ASSERT_EQ(r.kind, Kind::MethodNotAllowed);
    EXPECT_EQ(r.allow, c.allow);
  }
}

struct RedirectCase {
  const char* name;
  const char* target;
  const char* location;
};

TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  // The location is the cleaned path, percent-encoded again, followed by the query as written; an
  // empty query drops the '?'. Only a final "." drops the trailing slash, as "/x/." shows.
  const RedirectCase cases[] = {
      {"dot dot, double slash, query", "/a/../b//c?x=1", "/b/c?x=1"},
      {"dot segment", "/./healthz", "/healthz"},
      {"double slashes", "//api//status", "/api/status"},
      {"only slashes", "//", "/"},
      {"trailing dot segment keeps the slash", "/x/./", "/x/"},
      {"final dot drops it", "/x/.", "/x"},
      {"above the root", "/../../etc", "/etc"},
      {"back to the root", "/a/..", "/"},
      {"escaped dots", "/a/%2e%2E/healthz", "/healthz"},
      {"escaped double slash", "/api%2F%2Fstatus", "/api/status"},
      {"empty query dropped", "/a/../b?", "/b"},
      {"query kept as written", "/a/../b?x=%2F&y=a/../b", "/b?x=%2F&y=a/../b"},
      {"absolute form", "http://127.0.0.1:8787//healthz?x", "/healthz?x"},
      // The path was decoded, so it is encoded again on the way out.
      {"decoded space", "/%20a/./b", "/%20a/b"},
      {"decoded question mark stays in the path", "/%3F/./x", "/%3F/x"},
      {"decoded percent", "/%25/./x", "/%25/x"},
      {"decoded CR LF", "/%0D%0A/./x", "/%0D%0A/x"},
      {"decoded quote and angle brackets", "/%22%3C%3E/./x", "/%22%3C%3E/x"},
      {"bytes above ASCII", "/\xC3\xA9/./x", "/%C3%A9/x"},
      // A query can carry bytes a header must not, and quotes that would end an attribute.
      {"unsafe query bytes", "/./x?a b\r\nc\"<>`", "/x?a%20b%0D%0Ac%22%3C%3E%60"},
      {"query above ASCII", "/./x?q=\xC3\xA9", "/x?q=%C3%A9"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row uses GET, because the method plays no part once a redirect is due, as the next
    // test shows.
    const Routing r = routeRequest("GET", c.target);
    ASSERT_EQ(r.kind, Kind::Redirect);
    EXPECT_EQ(r.location, c.location);
  }
}

TEST(Router, RedirectComesBeforeTheMethodCheck) {
  // DELETE would be refused at /api/chat, yet the unclean path wins, so the client is redirected
  // before it hears about the method.
  const Routing r = routeRequest("DELETE", "/api/../api/chat");
  ASSERT_EQ(r.kind, Kind::Redirect);
  EXPECT_EQ(r.location, "/api/chat");
}

TEST(Router, LocationIsAlwaysAPlainHeaderValue) {
  // The leading "/./" makes every target unclean, so routeRequest must redirect; all 256 byte
  // values follow, including NUL, CR, LF and bytes above 0x7F.
  std::string nasty = "/./";
  for (int c = 0; c < 256; ++c) nasty.push_back(static_cast<char>(c));
  // The second target repeats those bytes in the query; the third mixes escaped control bytes with
  // raw ones.
  const std::string targets[] = {nasty, nasty + "?" + nasty, "/%00%0a%0d%20%7f%ff/./?%0a" + nasty};
  for (const std::string& target : targets) {
    const Routing r = routeRequest("GET", target);
    ASSERT_EQ(r.kind, Kind::Redirect);
    for (char ch : r.location) {
      const auto u = static_cast<unsigned char>(ch);
      // The allowed range leaves out space (0x20) and DEL (0x7F); any other byte must arrive
      // percent-encoded.
      EXPECT_TRUE(u > 0x20 && u < 0x7F && ch != '"' && ch != '<' && ch != '>' && ch != '\\')
          << "byte " << int(u) << " in " << r.location;
    }
  }
}

TEST(Router, CleansPaths) {
  // The empty path becomes "/", a missing leading slash is added, ".." stops at the root and a
  // trailing slash is kept. Only segments that are exactly "." or ".." count as dots, so "/..."
  // and "..x" stay.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/../../..", "/"},
      {"/a/../", "/"},
      {"/a/./b/", "/a/b/"},
      {"/a//b///", "/a/b/"},
      {"/...", "/..."},
      {"/.hidden/..x", "/.hidden/..x"},
      {"/x/", "/x/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanRequestPath(in), out);
  }
}

}  // namespace
}  // namespace qaro::console
