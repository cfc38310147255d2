// Redirects: where they lead, how many are followed, what the next request carries.
#include "client_harness.h"
#include "fake_server.h"

namespace qaro::test {
namespace {

using HttpClientRedirectTest = ClientTest;

// A redirect reply carries only its status and a Location header; the body is left at its default.
Reply redirect(int status, std::string location) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Each Location is resolved against /dir/start. "next" and "../dir/next" both give /dir/next, and
// the absolute path and full URL name it directly. In every case the final url() and the request
// the server saw are /dir/next?step=2.
TEST_F(HttpClientRedirectTest, FollowsLocationsRelativeToTheRequest) {
  FakeServer server;
  server.route("GET", "/dir/next", Reply{.body = "arrived"});
  const std::string locations[] = {"next?step=2", "../dir/next?step=2", "/dir/next?step=2",
                                   server.baseUrl() + "/dir/next?step=2"};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    // Routing the same path again replaces the redirect for the next location.
    server.route("GET", "/dir/start", redirect(302, location));
    auto sent = await(net::send(request("GET", server.baseUrl() + "/dir/start"), direct()));
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(sent.value().status(), 200);
    EXPECT_EQ(sent.value().url(), server.baseUrl() + "/dir/next?step=2");
    EXPECT_EQ(await(sent.value().readBody(100)).bytes, "arrived");
    EXPECT_EQ(server.requests().back().target, "/dir/next?step=2");
  }
}

TEST_F(HttpClientRedirectTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  FakeServer server;
  // /hop/N sends the client on to /hop/N-1; /hop/0 answers.
  server.route("GET", "/hop/0", Reply{.body = "landed"});
  // /hop/N redirects to /hop/N-1, so starting at /hop/10 takes ten redirects and starting at
  // /hop/11 needs eleven.
  for (int n = 1; n <= 11; ++n) server.route("GET", "/hop/" + std::to_string(n), redirect(301, "/hop/" + std::to_string(n - 1)));

  const Fetched ten = fetch(request("GET", server.baseUrl() + "/hop/10"), direct());
  EXPECT_EQ(ten.error, "");
  EXPECT_EQ(ten.body, "landed");

  const Fetched eleven = fetch(request("GET", server.baseUrl() + "/hop/11"), direct());
  EXPECT_NE(eleven.error.find("stopped after 10 redirects"), std::string::npos) << eleven.error;
  // The error text starts with the method and an address on this server.
  EXPECT_EQ(eleven.error.rfind("GET " + server.baseUrl(), 0), 0u) << eleven.error;
}

// 301, 302 and 303 turn the POST into a GET and drop the body, Content-Type and Content-Length;
// 307 and 308 resend the POST with all three. The server must see exactly two requests.
TEST_F(HttpClientRedirectTest, RedirectedPostKeepsOrDropsItsBodyByStatus) {
  struct Case {
    int status;
    const char* method;  // of the redirected request
    bool keepsBody;
  };
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server;
    server.route("POST", "/submit", redirect(c.status, "/result"));
    server.route(c.method, "/result", Reply{.body = "ok"});
    auto req = request("POST", server.baseUrl() + "/submit", "{\"n\":1}");
    req.headers.push_back({"Content-Type", "application/json"});

    const Fetched got = fetch(req, direct());
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, "ok");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.keepsBody ? "{\"n\":1}" : "");
    EXPECT_EQ(seen[1].header("Content-Type").has_value(), c.keepsBody);
    EXPECT_EQ(seen[1].header("Content-Length").has_value(), c.keepsBody);
  }
}

// Authorization is dropped when the redirect leads to another port, which is another origin. Other
// headers such as X-Trace go along in both cases.
TEST_F(HttpClientRedirectTest, AuthorizationStaysWithTheOriginalOrigin) {
  FakeServer origin;
  FakeServer elsewhere;  // another port: another origin
  origin.route("GET", "/land", Reply{.body = "here"});
  elsewhere.route("GET", "/land", Reply{.body = "there"});
  struct Case {
    const char* name;
    FakeServer& target;
    bool keepsAuthorization;
  };
  const Case cases[] = {{"same origin", origin, true}, {"other port", elsewhere, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin.route("GET", "/go", redirect(302, c.target.baseUrl() + "/land"));
    auto req = request("GET", origin.baseUrl() + "/go");
    req.headers.push_back({"Authorization", "Bearer secret"});
    req.headers.push_back({"X-Trace", "kept"});

    const Fetched got = fetch(req, direct());
    EXPECT_EQ(got.error, "");
    // back() is the latest request the target saw, which for the same-origin case is /land and not
    // the /go before it.
    const SeenRequest landed = c.target.requests().back();
    EXPECT_EQ(landed.target, "/land");
    EXPECT_EQ(landed.header("Authorization").has_value(), c.keepsAuthorization);
    EXPECT_EQ(landed.header("X-Trace"), "kept");
  }
}

}  // namespace
}  // namespace qaro::test
