/*
 * Decoding helpers that turn parsed JSON values into C++ fields. keyMatches compares member names
 * ignoring ASCII case. Each read overload treats null as "leave the field unchanged", rejects a
 * value of the wrong kind through typeError, and assigns only on success.
 */
#include "net/json_decode.h"

#include <charconv>

namespace qaro::json {

bool keyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    // Only ASCII letters are folded, so "Engines" matches "engines" while other bytes must be
    // equal.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Error typeError(const Value& v, std::string_view want, std::string_view field) {
  std::string text = "cannot read ";
  text += kindName(v.kind);
  // For numbers, the original text follows the kind name in the message.
  if (v.kind == Value::Kind::Number) text += " " + v.text;
  text += " into ";
  text += want;
  if (!field.empty()) {
    text += " field \"";
    text += field;
    text += "\"";
  }
  return Error(std::move(text));
}

Status read(const Value& v, std::string& out, std::string_view field) {
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::String) return typeError(v, "string", field);
  out = v.text;
  return {};
}

Status read(const Value& v, std::int64_t& out, std::string_view field) {
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::Number) return typeError(v, "integer", field);
  const std::string& t = v.text;
  // Any fraction or exponent is refused even when the value is whole, so 8080.0 and 8e3 both fail
  // as type errors.
  if (t.find_first_of(".eE") != std::string::npos) return typeError(v, "integer", field);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // A magnitude beyond int64, such as 9223372036854775808, ends here.
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Error("number " + t + " is out of range for integer field \"" + std::string(field) + "\"");
  }
  out = n;
  return {};
}

Status read(const Value& v, double& out, std::string_view field) {
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::Number) return typeError(v, "number", field);
  const std::string& t = v.text;
  double d = 0;
  // from_chars is correctly rounded; JSON's leading "-" is accepted by it as well.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Error("number " + t + " is out of range for field \"" + std::string(field) + "\"");
  }
  out = d;
  return {};
}

Status read(const Value& v, bool& out, std::string_view field) {
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::Bool) return typeError(v, "boolean", field);
  out = v.boolean;
  return {};
}

}  // namespace qaro::json
