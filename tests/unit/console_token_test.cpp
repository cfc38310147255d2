/*
 * Checks that newToken gives 48 lowercase hex characters that differ between calls, and that
 * tokenMatches accepts only a byte-for-byte equal, non-empty token.
 */
#include "console/token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

namespace qaro::console {
namespace {

TEST(Token, IsFortyEightLowerCaseHexCharacters) {
  const std::string token = newToken();
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

// Catches only a generator that returns the same value twice in a row.
TEST(Token, EachTokenIsNew) { EXPECT_NE(newToken(), newToken()); }

TEST(Token, OnlyTheExactTokenMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lastDiffers = token;
  // Changes the final 'f' to 'e', so only the last byte differs and the length stays the same.
  lastDiffers.back() = 'e';

  EXPECT_TRUE(tokenMatches(token, token));
  const std::pair<const char*, std::string> refused[] = {
      {"missing header", ""},
      {"upper case", upper},
      {"prefix", token.substr(0, 47)},
      {"longer", token + "0"},
      {"last byte differs", lastDiffers},
      {"surrounded by space", " " + token + " "},
  };
  // The given value comes first and the expected token second; each row differs from the token in
  // one way: case, length, content or padding.
  for (const auto& [name, given] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tokenMatches(given, token));
  }
}

// A service whose token was never set must not let the empty header through.
TEST(Token, EmptyTokenMatchesNothing) { EXPECT_FALSE(tokenMatches("", "")); }

}  // namespace
}  // namespace qaro::console
