/*
 * Tests for command-line parsing, where parseOptions returns a ParseOutcome holding a kind (Ok,
 * Help or Failure), the parsed options, the arguments left after the options end, and an error
 * message. Ok cases build their expected options by editing a fresh copy of defaultOptions(), so
 * each case states only what differs. Failure cases pin the exact message text. Separate tests fix
 * the usage text and the integer notation accepted by parseInteger.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qaro::app {
namespace {

using Args = std::vector<std::string>;
using Kind = ParseOutcome::Kind;

TEST(Options, DefaultsWithoutArguments) {
  // An empty argument list must give the built-in defaults and leave nothing in rest.
  const ParseOutcome r = parseOptions({});
  ASSERT_EQ(r.kind, Kind::Ok);
  EXPECT_EQ(r.options.port, 8787);
  EXPECT_FALSE(r.options.noBrowser);
  EXPECT_FALSE(r.options.scanOnly);
  EXPECT_EQ(r.options.relayUrl, "wss://relay.qaro.example/ws");
  EXPECT_EQ(r.options.relayCode, "");
  EXPECT_EQ(r.options.portalUrl, "https://qaro.example/portal/");
  EXPECT_FALSE(r.options.localUi);
  EXPECT_FALSE(r.options.version);
  EXPECT_TRUE(r.rest.empty());
}

// Cases that parse successfully; the expected options start from the defaults.
struct OkCase {
  const char* name;
  Args args;
  // Applied to a copy of defaultOptions(), so a lambda with an empty body means "all defaults".
  void (*expect)(Options&);
  // Arguments expected to remain once option parsing stops, in their original order.
  Args rest;
};

// Switches accept one or two dashes and take a value only when it is attached with "=". Accepted
// spellings are 1, t, T, true, True and TRUE, or 0, f, F, false, False and FALSE. Parsing stops at
// the first plain word, empty argument or lone "-", each of which stays in rest. Only the first
// "--" is consumed.
TEST(Options, ParsesValidCommandLines) {
  // The hex port case shows the number read: 0x2253 is 2*4096 + 2*256 + 5*16 + 3, which is 8787.
  // Text and integer options always take the next argument even when it is empty, "--" or looks
  // like a flag. A later occurrence of an option overwrites an earlier one.
  const OkCase cases[] = {
      {"version then another switch", {"-version", "-scan-only"},
       [](Options& o) { o.version = true; o.scanOnly = true; }, {}},
      {"two dashes", {"--version"}, [](Options& o) { o.version = true; }, {}},
      {"switch turned off by value", {"-version=false", "-scan-only"},
       [](Options& o) { o.scanOnly = true; }, {}},
      {"switch off by 0", {"-scan-only=0"}, [](Options&) {}, {}},
      {"switch values on", {"-version=1", "-scan-only=t", "-local-ui=T", "-no-browser=TRUE"},
       [](Options& o) { o.version = o.scanOnly = o.localUi = o.noBrowser = true; }, {}},
      {"switch values true/True", {"-version=true", "-scan-only=True"},
       [](Options& o) { o.version = o.scanOnly = true; }, {}},
      {"switch values off", {"-version", "-version=f", "-scan-only", "-scan-only=F", "-local-ui",
                             "-local-ui=FALSE", "-no-browser", "-no-browser=False"},
       [](Options&) {}, {}},
      {"switch never takes the next argument", {"-local-ui", "false"},
       [](Options& o) { o.localUi = true; }, {"false"}},
      {"no-browser", {"-no-browser"}, [](Options& o) { o.noBrowser = true; }, {}},
      {"word ends options", {"list", "-version"}, [](Options&) {}, {"list", "-version"}},
      {"empty argument ends options", {"", "-version"}, [](Options&) {}, {"", "-version"}},
      {"lone dash ends options", {"-scan-only", "-", "-version"},
       [](Options& o) { o.scanOnly = true; }, {"-", "-version"}},
      {"double dash is consumed", {"-scan-only", "--", "-version"},
       [](Options& o) { o.scanOnly = true; }, {"-version"}},
      {"only the first double dash is consumed", {"--", "--"}, [](Options&) {}, {"--"}},
      {"hex port", {"-port", "0x2253"}, [](Options& o) { o.port = 8787; }, {}},
      {"attached port", {"--port=9000"}, [](Options& o) { o.port = 9000; }, {}},
      {"negative port", {"-port", "-1"}, [](Options& o) { o.port = -1; }, {}},
      {"empty attached text", {"-relay-url="}, [](Options& o) { o.relayUrl = ""; }, {}},
      {"attached text keeps later equals", {"-relay-code=a=b"}, [](Options& o) { o.relayCode = "a=b"; }, {}},
      {"text takes a dash argument", {"-relay-url", "-local-ui"},
       [](Options& o) { o.relayUrl = "-local-ui"; }, {}},
      {"text takes an empty argument", {"-portal-url", "", "x"},
       [](Options& o) { o.portalUrl = ""; }, {"x"}},
      {"text takes a double dash", {"-relay-code", "--"}, [](Options& o) { o.relayCode = "--"; }, {}},
      {"last occurrence wins", {"-relay-code", "one", "-relay-code=two"},
       [](Options& o) { o.relayCode = "two"; }, {}},
      {"last port wins", {"-port=1", "-port", "2"}, [](Options& o) { o.port = 2; }, {}},
      {"everything", {"-port", "1", "-no-browser", "-scan-only", "-relay-url", "ws://r", "-relay-code", "c",
                      "-portal-url", "https://p/", "-local-ui", "-version", "tail"},
       [](Options& o) {
         o.port = 1;
         o.noBrowser = o.scanOnly = o.localUi = o.version = true;
         o.relayUrl = "ws://r";
         o.relayCode = "c";
         o.portalUrl = "https://p/";
       },
       {"tail"}},
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome r = parseOptions(c.args);
    // ASSERT returns from the whole test, so a case that does not parse skips every case after it.
    // The streamed message shows why it failed.
    ASSERT_EQ(r.kind, Kind::Ok) << r.message;
    // A fresh copy per case, so one case's edits never leak into the next.
    Options want = defaultOptions();
    c.expect(want);
    // Each field is compared on its own so a mismatch reports which option differs.
    EXPECT_EQ(r.options.port, want.port);
    EXPECT_EQ(r.options.noBrowser, want.noBrowser);
    EXPECT_EQ(r.options.scanOnly, want.scanOnly);
    EXPECT_EQ(r.options.relayUrl, want.relayUrl);
    EXPECT_EQ(r.options.relayCode, want.relayCode);
    EXPECT_EQ(r.options.portalUrl, want.portalUrl);
    EXPECT_EQ(r.options.localUi, want.localUi);
    EXPECT_EQ(r.options.version, want.version);
    EXPECT_EQ(r.rest, c.rest);
  }
}

struct FailCase {
  const char* name;
  Args args;
  // The exact text the Failure outcome must carry.
  const char* message;
};

// Arguments are read left to right and the first error ends parsing. Unknown names are reported
// with a single dash, even when given as --bogus=1, and names are case-sensitive. Three dashes, or
// a name that starts with "=", is a syntax error.
TEST(Options, ReportsFailures) {
  // Bad values are echoed in escaped, quoted form: a quote becomes \" and a NUL byte becomes \x00.
  // The control-byte case builds its string with an explicit length of 11 so the trailing NUL
  // after "-local-ui=" is kept. A too-large port reports "value out of range" rather than a parse
  // error.
  const FailCase cases[] = {
      {"unknown after a known switch", {"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      {"unknown with value", {"--bogus=1"}, "flag provided but not defined: -bogus"},
      {"near miss", {"-nobrowser"}, "flag provided but not defined: -nobrowser"},
      {"names are case-sensitive", {"-Version"}, "flag provided but not defined: -Version"},
      {"three dashes", {"---version"}, "bad flag syntax: ---version"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"double dash then equals", {"--=1"}, "bad flag syntax: --=1"},
      {"missing integer value", {"-port"}, "flag needs an argument: -port"},
      {"missing text value", {"-scan-only", "-relay-code"}, "flag needs an argument: -relay-code"},
      {"bad integer", {"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {"empty attached integer", {"-port="}, "invalid value \"\" for flag -port: parse error"},
      {"integer out of range", {"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {"quoted value is escaped", {"-port", "a\"b"}, "invalid value \"a\\\"b\" for flag -port: parse error"},
      {"bad boolean", {"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {"empty boolean", {"-scan-only="}, "invalid boolean value \"\" for -scan-only: parse error"},
      {"boolean with control byte", {std::string("-local-ui=\0", 11)},
       "invalid boolean value \"\\x00\" for -local-ui: parse error"},
      {"first failure stops parsing", {"-bogus", "-port"}, "flag provided but not defined: -bogus"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome r = parseOptions(c.args);
    EXPECT_EQ(r.kind, Kind::Failure);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Options, HelpNamesAskForHelp) {
  // -h and -help ask for help with one or two dashes, and even with an attached value. The last
  // case shows that help is reported as soon as it is reached, so the unknown flag after it never
  // causes a Failure.
  const Args cases[] = {{"-h"}, {"--help"}, {"-help=x"}, {"-version", "-h", "-bogus"}};
  for (const Args& args : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(parseOptions(args).kind, Kind::Help);
  }
}

TEST(Options, UsageListsEveryOptionExactly) {
  // Options are listed alphabetically, and valued ones show their type word (int or string).
  // Defaults are appended only when non-empty, with string defaults in quotes. That is why
  // -relay-code and the switches show none.
  EXPECT_EQ(usage("qaro-connect"),
            "Usage of qaro-connect:\n"
            "  -local-ui\n"
            "    \topen the loopback console instead of the public portal\n"
            "  -no-browser\n"
            "    \tdo not open a browser\n"
            "  -port int\n"
            "    \tlocal UI port (loopback only) (default 8787)\n"
            "  -portal-url string\n"
            "    \tpublic portal to open (default \"https://qaro.example/portal/\")\n"
            "  -relay-code string\n"
            "    \tfixed pairing code (otherwise generated)\n"
            "  -relay-url string\n"
            "    \trelay WebSocket URL (default \"wss://relay.qaro.example/ws\")\n"
            "  -scan-only\n"
            "    \tprint detected engines as JSON and exit\n"
            "  -version\n"
            "    \tprint version\n");
}

struct IntegerCase {
  const char* text;
  bool ok;
  std::int64_t value;     // when ok
  const char* error;      // when not ok
};

// Accepted notation includes an optional sign and the prefixes 0x, 0o and 0b in either case, with
// a bare leading 0 meaning octal. Underscores may appear only between digits or right after a
// prefix. For example "0_7" is octal 7, "0x_1f" is 31 and "08" fails because 8 is not an octal
// digit. Whitespace and exponents are rejected, and values outside the int64 range report "value
// out of range".
TEST(Options, ParseIntegerReadsEveryNotation) {
  const IntegerCase cases[] = {
      {"0", true, 0, ""},
      {"-0", true, 0, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"010", true, 8, ""},
      {"0o17", true, 15, ""},
      {"0O17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"0B101", true, 5, ""},
      {"0X1f", true, 31, ""},
      {"0xFF", true, 255, ""},
      {"-0x10", true, -16, ""},
      {"1_000", true, 1000, ""},
      {"0x_1f", true, 31, ""},
      {"0_7", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"0x7fffffffffffffff", true, INT64_MAX, ""},
      {"1__0", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"0x1_", false, 0, "parse error"},
      {"", false, 0, "parse error"},
      {"+", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"0b", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"1e3", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1 ", false, 0, "parse error"},
      {"+-1", false, 0, "parse error"},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"18446744073709551616", false, 0, "value out of range"},
      {"0x8000000000000000", false, 0, "value out of range"},
      {"99999999999999999999999", false, 0, "value out of range"},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // A sentinel value, so the test can prove a failed parse never writes to out.
    std::int64_t out = 12345;
    std::string error;
    const bool ok = parseInteger(c.text, out, error);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(out, 12345) << "a failure leaves the output alone";
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace qaro::app
