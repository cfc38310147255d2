#pragma once
// Decoding a JSON tree into records, with one set of rules for the whole program:
// keys match a field exactly or else without regard to ASCII letter case; unknown keys
// are ignored; when several keys map to one field the later one wins; null leaves a
// field as it was; a value of the wrong type fails the whole document; integer fields
// take only integers in range, written without fraction or exponent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/json_value.h"

namespace qaro::json {

// ASCII case-insensitive key comparison.
bool keyMatches(std::string_view key, std::string_view field);

Error typeError(const Value& v, std::string_view want, std::string_view field);

// Each reader leaves `out` untouched when `v` is null.
Status read(const Value& v, std::string& out, std::string_view field);
Status read(const Value& v, std::int64_t& out, std::string_view field);
Status read(const Value& v, double& out, std::string_view field);
Status read(const Value& v, bool& out, std::string_view field);

// Calls onMember(key, value) for every member in document order. `v` must be an
// object or null (then nothing is called).
template <class OnMember>
Status forEachMember(const Value& v, std::string_view field, OnMember&& onMember) {
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::Object) return typeError(v, "object", field);
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (Status s = onMember(std::string_view(v.keys[i]), v.items[i]); !s) return s;
  }
  return {};
}

// Reads an array into a list (replacing what it held); each element starts as T{} and
// is filled by readElement(element, T&). Null leaves the list as it was.
template <class T, class ReadElement>
Status readList(const Value& v, std::optional<std::vector<T>>& out, std::string_view field,
                ReadElement&& readElement) {
  if (v.isNull()) return {};
  if (v.kind != Value::Kind::Array) return typeError(v, "array", field);
  std::vector<T> list;
  list.reserve(v.items.size());
  for (const Value& item : v.items) {
    T element{};
    if (Status s = readElement(item, element); !s) return s;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

}  // namespace qaro::json
