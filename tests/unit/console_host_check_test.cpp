#include "console/host_check.h"

#include <gtest/gtest.h>

namespace qaro::console {
namespace {

struct HostCase {
  const char* host;
  bool allowed;
};

TEST(HostCheck, AcceptsOnlyLoopbackNamesOfTheBoundPort) {
  // The port must match digit for digit: 878 and 87877 fail for 8787, and a missing port or a bare
  // colon fails too unless the bound port is 80.
  const HostCase cases[] = {
      {"127.0.0.1:8787", true},
      {"localhost:8787", true},
      {"LocalHost:8787", true},
      {"LOCALHOST:8787", true},
      {"[::1]:8787", true},
      {"127.0.0.1:8788", false},
      {"localhost:878", false},
      {"localhost:87877", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"[::1]", false},
      {"127.0.0.1:", false},
      {":8787", false},
      {"", false},
      {"example.com:8787", false},
      {"127.0.0.1.evil.com:8787", false},
      {"localhost.evil.com:8787", false},
      {"evil.localhost:8787", false},
      {"127.0.0.2:8787", false},
      {"0.0.0.0:8787", false},
      {"::1:8787", false},
      {"[::1]:8787:8787", false},
      {"localhost.:8787", false},
      {" localhost:8787", false},
      {"user@localhost:8787", false},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostAllowed(c.host, 8787), c.allowed);
  }
}

// Browsers leave out the port when it is the scheme's default.
TEST(HostCheck, OnPort80ANameWithoutAPortIsTheSameHost) {
  // On port 80 a bare name is accepted as well as an explicit ":80", but any other port is still
  // refused.
  EXPECT_TRUE(hostAllowed("127.0.0.1", 80));
  EXPECT_TRUE(hostAllowed("Localhost", 80));
  EXPECT_TRUE(hostAllowed("[::1]", 80));
  EXPECT_TRUE(hostAllowed("127.0.0.1:80", 80));
  EXPECT_FALSE(hostAllowed("127.0.0.1:8787", 80));
  EXPECT_FALSE(hostAllowed("evil.com", 80));
}

}  // namespace
}  // namespace qaro::console
