#include "app/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace qaro::app {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  const char* quoted;
};

TEST(Quote, EscapesLikeGoQuotedStrings) {
  const QuoteCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string("\0", 1), R"("\x00")"},
      {"other control and DEL", "\x1b\x7f", R"("\x1b\x7f")"},
      {"printable UTF-8 kept", "h\xC3\xA9llo \xE4\xB8\x96", "\"h\xC3\xA9llo \xE4\xB8\x96\""},
      {"invalid bytes", "\xff\xC3", R"("\xff\xc3")"},
      {"overlong encoding", "\xC0\xAF", R"("\xc0\xaf")"},
      {"surrogate encoding", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"C1 control", "\xC2\x80", R"("\u0080")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use beyond BMP", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace qaro::app
