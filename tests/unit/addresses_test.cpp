/*
 * Checks the two address builders: localConsoleAddress formats a loopback URL from a port, and
 * portalLink appends local, pair and relay query parameters to a portal address. The table states
 * the rules by example.
 */
#include "app/addresses.h"

#include <gtest/gtest.h>

namespace qaro::app {
namespace {

TEST(Addresses, LocalConsoleAddress) {
  EXPECT_EQ(localConsoleAddress(8787), "http://127.0.0.1:8787/");
  EXPECT_EQ(localConsoleAddress(8788), "http://127.0.0.1:8788/");
  EXPECT_EQ(localConsoleAddress(1), "http://127.0.0.1:1/");
}

// One portalLink case: its inputs and the exact link expected.
struct LinkCase {
  const char* name;
  const char* portal;
  const char* pairCode;
  const char* relay;
  const char* link;
};

TEST(Addresses, PortalLink) {
  // With both pair code and relay empty the portal comes back untouched; otherwise '&' joins onto
  // an existing query, even a bare '?', and '?' starts one. Only the relay is percent-encoded
  // (space as '+', the unreserved -~_. kept, UTF-8 bytes escaped); the pair code goes in as given.
  const LinkCase cases[] = {
      {"no relay link", "https://qaro.example/portal/", "", "", "https://qaro.example/portal/"},
      {"with a pair code", "https://qaro.example/portal/", "K3X9QZ", "ws://127.0.0.1:9000/ws",
       "https://qaro.example/portal/?local=1&pair=K3X9QZ&relay=ws%3A%2F%2F127.0.0.1%3A9000%2Fws"},
      {"portal with a query", "https://qaro.example/portal/?lang=en", "K3X9QZ", "wss://r.example/ws",
       "https://qaro.example/portal/?lang=en&local=1&pair=K3X9QZ&relay=wss%3A%2F%2Fr.example%2Fws"},
      {"question mark anywhere", "https://p.example/?", "AB", "ws://r",
       "https://p.example/?&local=1&pair=AB&relay=ws%3A%2F%2Fr"},
      {"relay escaped as a query component", "https://p/", "AB", "wss://r/ws?a=b c&d~e_f-g.h/\xC3\xA9",
       "https://p/?local=1&pair=AB&relay=wss%3A%2F%2Fr%2Fws%3Fa%3Db+c%26d~e_f-g.h%2F%C3%A9"},
      {"pair code not escaped", "https://p/", "A B&C/", "ws://r",
       "https://p/?local=1&pair=A B&C/&relay=ws%3A%2F%2Fr"},
      {"empty portal address", "", "AB", "ws://r", "?local=1&pair=AB&relay=ws%3A%2F%2Fr"},
  };
  for (const LinkCase& c : cases) {
    // SCOPED_TRACE adds the case name to any failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portalLink(c.portal, c.pairCode, c.relay), c.link);
  }
}

}  // namespace
}  // namespace qaro::app
