/*
 * Parses command-line flags against the kSpecs table and builds the usage listing from that same
 * table. parseOptions starts from defaultOptions, looks each name up with findSpec, then routes
 * the value by kind: switches go through parseBool into the field switchField picks, the single
 * integer flag goes through parseInteger into port, and text goes into the field textField picks.
 * The default relay and portal addresses come from build macros, with fallbacks defined here.
 */
#include "app/options.h"

#include <algorithm>
#include <array>

#include "app/quote.h"

#ifndef QARO_DEFAULT_RELAY_URL
#define QARO_DEFAULT_RELAY_URL "wss://relay.qaro.example/ws"
#endif
#ifndef QARO_DEFAULT_PORTAL_URL
#define QARO_DEFAULT_PORTAL_URL "https://qaro.example/portal/"
#endif

namespace qaro::app {
namespace {

enum class Kind { Switch, Integer, Text };

struct Spec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Kept in ascending byte order of the names: the usage listing prints them this way.
constexpr std::array<Spec, 8> kSpecs{{
    {"local-ui", Kind::Switch, "open the loopback console instead of the public portal"},
    {"no-browser", Kind::Switch, "do not open a browser"},
    {"port", Kind::Integer, "local UI port (loopback only)"},
    {"portal-url", Kind::Text, "public portal to open"},
    {"relay-code", Kind::Text, "fixed pairing code (otherwise generated)"},
    {"relay-url", Kind::Text, "relay WebSocket URL"},
    {"scan-only", Kind::Switch, "print detected engines as JSON and exit"},
    {"version", Kind::Switch, "print version"},
}};

// Does an exact, case-sensitive scan and returns nullptr for unknown names, including "help" and
// "h", which parseOptions handles itself.
const Spec* findSpec(std::string_view name) {
  for (const Spec& s : kSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Only called with a name found as a Switch; any name other than the first three falls through to
// version, so a new switch needs its own branch here.
bool* switchField(Options& o, std::string_view name) {
  if (name == "local-ui") return &o.localUi;
  if (name == "no-browser") return &o.noBrowser;
  if (name == "scan-only") return &o.scanOnly;
  return &o.version;
}

// Likewise for text flags: any name other than the first two lands on relayUrl.
std::string* textField(Options& o, std::string_view name) {
  if (name == "portal-url") return &o.portalUrl;
  if (name == "relay-code") return &o.relayCode;
  return &o.relayUrl;
}

// Accepts exactly these spellings; anything else, such as "yes", fails and leaves out unchanged.
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view on[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view off[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(on), std::end(on), v) != std::end(on)) return out = true, true;
  if (std::find(std::begin(off), std::end(off), v) != std::end(off)) return out = false, true;
  return false;
}

// Letters map to 10 through 35 and every other character to 99, so comparing the result with the
// base rejects any digit out of range.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' otherwise. "1_000" passes; "1__0", "_1" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    // Letters a through f count as digits only after a 0x prefix.
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Options defaultOptions() {
  Options o;
  o.relayUrl = QARO_DEFAULT_RELAY_URL;
  o.portalUrl = QARO_DEFAULT_PORTAL_URL;
  return o;
}

bool parseInteger(std::string_view text, std::int64_t& out, std::string& error) {
  // Preset so that every plain return false reports a parse error; the range failures overwrite
  // it.
  error = "parse error";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;

  std::uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it, so "0x" alone takes the octal path and fails
    // on 'x'; "0" becomes octal with nothing left, giving 0.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 with no letter means octal: "010" is 8.
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Once n reaches cutoff, n*base cannot fit in 64 bits. In base 10, cutoff is
  // 1844674407370955162, and times 10 that exceeds UINT64_MAX.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (static_cast<std::uint64_t>(d) >= base) return false;
    if (n >= cutoff) return error = "value out of range", false;
    n *= base;
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // Adding the digit can still wrap; a sum smaller than n shows that it did.
    if (n1 < n) return error = "value out of range", false;
    n = n1;
  }
  // The digit loop merely skips underscores, so their placement is checked afterwards on the whole
  // text, sign included.
  if (underscores && !underscoresOk(text)) return false;

  // A positive value must stay below 2^63, while a negative one may equal it; 0 - n in unsigned
  // arithmetic then casts to INT64_MIN.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && n >= limit) return error = "value out of range", false;
  if (negative && n > limit) return error = "value out of range", false;
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  error.clear();
  return true;
}

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome r;
  r.options = defaultOptions();
  // Marks the outcome as a failure and returns a copy of r, keeping whatever options were parsed
  // before the error.
  const auto fail = [&](std::string message) {
    r.kind = ParseOutcome::Kind::Failure;
    r.message = std::move(message);
    return r;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the options and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-relay-code=a=b" gives the value "a=b"; the search can start at
    // 1 because name[0] is never '='.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }

    const Spec* spec = findSpec(name);
    if (!spec) {
      // Help is returned at once, and the arguments after it are not examined.
      if (name == "help" || name == "h") {
        r.kind = ParseOutcome::Kind::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (spec->kind == Kind::Switch) {
      bool on = true;
      // A switch never takes the next argument: "-no-browser false" leaves "false" as a non-option
      // that ends parsing.
      if (hasValue && !parseBool(value, on)) {
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      *switchField(r.options, name) = on;
      continue;
    }

    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken even when it starts with a dash, so "-relay-code -x" sets the
      // code to "-x".
      value = args[i++];
    }
    if (spec->kind == Kind::Integer) {
      std::string why;
      // port is the only Integer flag in the table, so the value goes straight there; on failure
      // port keeps its earlier value.
      if (!parseInteger(value, r.options.port, why)) {
        return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + why);
      }
    } else {
      *textField(r.options, name) = value;
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string usage(std::string_view program) {
  const Options defaults = defaultOptions();
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Spec& s : kSpecs) {
    out += "  -";
    out += s.name;
    if (s.kind == Kind::Integer) out += " int";
    if (s.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += s.help;
    // Defaults appear only for port, portal-url and relay-url, and only when non-zero or
    // non-empty; with port 8787 the line ends in " (default 8787)".
    if (s.name == "port" && defaults.port != 0) {
      out += " (default " + std::to_string(defaults.port) + ")";
    } else if (s.name == "portal-url" && !defaults.portalUrl.empty()) {
      out += " (default " + quote(defaults.portalUrl) + ")";
    } else if (s.name == "relay-url" && !defaults.relayUrl.empty()) {
      out += " (default " + quote(defaults.relayUrl) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qaro::app
