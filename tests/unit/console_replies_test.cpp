/*
 * Checks the builders that turn an error message, a JSON writer callback, the health probe, the
 * page template or a redirect target into a Reply with a status, a body and an ordered header
 * list. Header lists are compared whole and in order, so reordering headers in a builder fails
 * these tests. The page tests read the raw template through pageTemplate() and compare counts
 * against it, so they keep holding when the template text changes.
 */
#include "console/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console/page.h"
#include "net/json_writer.h"

namespace qaro::console {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Flattens the reply headers into name/value pairs, so one EXPECT_EQ can check every header and
// their order.
Headers headersOf(const Reply& r) {
  Headers out;
  for (const net::Header& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// Counts occurrences that do not overlap: after a hit the search resumes past its end, so "aaaa"
// holds "aa" twice, not three times.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(Replies, TextErrorIsTheMessageAndANewline) {
  const Reply r = textError(405, "Method Not Allowed");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(headersOf(r), (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                   {"X-Content-Type-Options", "nosniff"}}));
}

TEST(Replies, JsonErrorHasErrorBeforeOkAndANewline) {
  const Reply r = jsonError(409, "selected engine is not running");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"selected engine is not running\",\"ok\":false}\n");
  EXPECT_EQ(headersOf(r), (Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
}

TEST(Replies, JsonErrorEscapesMarkup) {
  EXPECT_EQ(jsonError(500, "a<b> & \"c\"").body,
            "{\"error\":\"a\\u003cb\\u003e \\u0026 \\\"c\\\"\",\"ok\":false}\n");
}

TEST(Replies, JsonReplyEndsWithOneNewline) {
  // The callback writes "[1]" into the body and jsonReply appends the single newline after it.
  const Reply r = jsonReply(201, [](json::Writer& w) { w.beginArray().integer(1).endArray(); });
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "[1]\n");
}

TEST(Replies, HealthIsThirtySixBytesWithoutCacheControl) {
  const Reply r = healthReply();
  EXPECT_EQ(r.status, 200);
  // Unlike the other JSON replies, the health body has no trailing newline; the size check pins it
  // at exactly 36 bytes.
  EXPECT_EQ(r.body, R"({"ok":true,"version":"0.1.0-phase1"})");
  EXPECT_EQ(r.body.size(), 36u);
  EXPECT_EQ(headersOf(r), (Headers{{"Content-Type", "application/json"}}));
}

TEST(Replies, PageFillsEveryPlaceholder) {
  // Uses 48 characters, the length newToken produces.
  const std::string token(48, 'a');
  const std::string_view page = pageTemplate();
  const Reply r = pageReply(token, 65001);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(headersOf(r), (Headers{{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ(r.body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(r.body.find("{{PORT}}"), std::string::npos);
  EXPECT_EQ(r.body.find("{{VERSION}}"), std::string::npos);
  const std::string templ(page);
  EXPECT_GE(count(templ, "{{TOKEN}}"), 1u);
  // Each template placeholder must yield one copy of the token; the token's letters appear nowhere
  // else in the template.
  EXPECT_EQ(count(r.body, token), count(templ, "{{TOKEN}}"));
  // Literal "65001" text already in the template is added to the count, so a template with two
  // {{PORT}} and no literal must give exactly two.
  EXPECT_EQ(count(r.body, "65001"), count(templ, "{{PORT}}") + count(templ, "65001"));
  EXPECT_EQ(count(r.body, "0.1.0-phase1"), count(templ, "{{VERSION}}") + count(templ, "0.1.0-phase1"));
}

// The token goes in first and the port and version after it, over the whole result.
TEST(Replies, PagePlaceholdersAreReplacedInOrder) {
  // With the plain token "T0KEN" the body marks every spot a token lands. The loop then builds the
  // body that the token "[{{PORT}}{{VERSION}}]" should give if the port and version passes run
  // over the text after the token went in: each spot becomes "[9" + version + "]".
  const std::string plain = pageReply("T0KEN", 9).body;
  std::string expected;
  for (std::size_t at = 0;;) {
    const auto hit = plain.find("T0KEN", at);
    // Copies the text between hits; npos as the length copies the rest of the body.
    expected.append(plain, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    expected += "[90.1.0-phase1]";
    // Skips the five characters of "T0KEN".
    at = hit + 5;
  }
  EXPECT_EQ(pageReply("[{{PORT}}{{VERSION}}]", 9).body, expected);
  // A token holding a token placeholder is not expanded again.
  EXPECT_NE(pageReply("{{TOKEN}}", 9).body.find("{{TOKEN}}"), std::string::npos);
}

TEST(Replies, RedirectIsA301WithAnEscapedLink) {
  // The Location header carries the target as given, while the body link is HTML-escaped: &
  // becomes &amp; and ' becomes &#39;.
  const Reply r = redirectReply("/b/c?x=1&y='2'");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(headersOf(r), (Headers{{"Location", "/b/c?x=1&y='2'"}, {"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_EQ(r.body, "<a href=\"/b/c?x=1&amp;y=&#39;2&#39;\">Moved Permanently</a>.\n\n");
  // The double quote becomes the numeric form &#34; rather than a named entity.
  EXPECT_EQ(redirectReply("/\"<>").body, "<a href=\"/&#34;&lt;&gt;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace qaro::console
