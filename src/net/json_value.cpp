/*
 * Parses a JSON document into a Value tree by driving Boost.JSON's basic_parser with TreeBuilder
 * as its handler. The builder keeps open arrays and objects on a stack; each finished value goes
 * into the innermost open container, or becomes the root when none is open, and a closed container
 * moves into its parent the same way. Object keys go to the container's keys as they arrive, so
 * keys and items stay parallel. parse then checks what follows the value according to Extent and
 * turns parser errors into messages that name the byte offset.
 */
#include "net/json_value.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>

namespace qaro::json {
namespace {

// Builds the tree: completed containers are moved into their parent on close.
struct TreeBuilder {
  // basic_parser reads these size limits from its handler; the largest size_t adds no limit of its
  // own.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::vector<Value> stack;  // open containers, outermost first
  Value root;
  std::string part;  // pieces of a string, key or number split across calls

  void add(Value&& v) {
    if (stack.empty()) {
      root = std::move(v);
    } else {
      stack.back().items.push_back(std::move(v));
    }
  }
  // Pieces delivered earlier sit in part; the final piece is appended and the joined text moved
  // out, so "ab" then "cd" gives "abcd". Clearing puts part back in a known empty state after the
  // move.
  void addScalar(Value::Kind kind, std::string_view text) {
    Value v;
    v.kind = kind;
    if (part.empty()) {
      v.text.assign(text);
    } else {
      part.append(text);
      v.text = std::move(part);
      part.clear();
    }
    add(std::move(v));
  }
  bool open(Value::Kind kind) {
    Value v;
    v.kind = kind;
    stack.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack.back());
    stack.pop_back();
    add(std::move(v));
    return true;
  }

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return open(Value::Kind::Array); }
  bool on_array_end(std::size_t, ec_t&) { return close(); }
  bool on_object_begin(ec_t&) { return open(Value::Kind::Object); }
  bool on_object_end(std::size_t, ec_t&) { return close(); }
  bool on_string_part(sv s, std::size_t, ec_t&) { part.append(s.data(), s.size()); return true; }
  bool on_string(sv s, std::size_t, ec_t&) {
    addScalar(Value::Kind::String, {s.data(), s.size()});
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) { part.append(s.data(), s.size()); return true; }
  bool on_key(sv s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    // The key is stored before its value arrives, so keys[i] pairs with items[i].
    stack.back().keys.push_back(std::move(part));
    part.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) { part.append(s.data(), s.size()); return true; }
  // Numbers keep their written text; the converted value the parser offers is dropped.
  bool on_int64(std::int64_t, sv s, ec_t&) { addScalar(Value::Kind::Number, {s.data(), s.size()}); return true; }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { addScalar(Value::Kind::Number, {s.data(), s.size()}); return true; }
  bool on_double(double, sv s, ec_t&) { addScalar(Value::Kind::Number, {s.data(), s.size()}); return true; }
  bool on_bool(bool b, ec_t&) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    add(std::move(v));
    return true;
  }
  bool on_null(ec_t&) {
    add(Value{});
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII is shown quoted, as 'x'; any other byte in hex, so a newline reads byte 0x0a.
std::string describe(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
    return std::string("'") + c + "'";
  }
  static constexpr char hex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

}  // namespace

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Result<Value> parse(std::string_view doc, Extent extent) {
  boost::json::parse_options opt;
  // Nesting deeper than 10000 containers is a parse error.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(opt);
  boost::system::error_code ec;
  // With more set to false the input is complete: write_some stops after the first value and
  // returns how many bytes it used, and a truncated value reports incomplete.
  const std::size_t used = parser.write_some(false, doc.data(), doc.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return Error("unexpected end of JSON input");
    // Point at the first byte the parser could not take.
    std::size_t at = used < doc.size() ? used : doc.size() - 1;
    return Error("invalid JSON at byte " + std::to_string(at) + " (" + describe(doc[at]) +
                 "): " + ec.message());
  }
  if (extent == Extent::Whole) {
    for (std::size_t i = used; i < doc.size(); ++i) {
      if (!isSpace(doc[i])) {
        return Error("invalid character " + describe(doc[i]) + " after top-level value");
      }
    }
  }
  return std::move(parser.handler().root);
}

}  // namespace qaro::json
