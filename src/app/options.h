#pragma once
// The command line: a fixed option table, its parser and the usage listing.
// Syntax: -name, --name, -name=value, -name value (not for switches); "--" ends the
// options; the first argument that is not an option ends them too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qaro::app {

struct Options {
  std::int64_t port = 8787;
  bool noBrowser = false;
  bool scanOnly = false;
  std::string relayUrl;   // default: the build's relay address
  std::string relayCode;
  std::string portalUrl;  // default: the build's portal address
  bool localUi = false;
  bool version = false;
};

Options defaultOptions();

struct ParseOutcome {
  enum class Kind { Ok, Help, Failure };
  Kind kind = Kind::Ok;
  Options options;
  std::string message;            // the failure's message, for Kind::Failure
  std::vector<std::string> rest;  // left-over arguments (ignored by the program)
};

// Parses the arguments after the program name.
ParseOutcome parseOptions(const std::vector<std::string>& args);

// "Usage of <program>:" and two lines per option, names in ascending byte order.
std::string usage(std::string_view program);

// Reads a signed 64-bit integer: sign, then decimal, 0x/0o/0b/leading-0 prefixed digits,
// single underscores between digits. Fails with "parse error" or "value out of range".
bool parseInteger(std::string_view text, std::int64_t& out, std::string& error);

}  // namespace qaro::app
