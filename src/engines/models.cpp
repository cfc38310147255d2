/*
 * Decodes engine model-list replies into an ordered list of names without duplicates. readEntries
 * turns one JSON list into Entry pairs by two keys, and NameList collects the chosen names in
 * order. Both parsers fail as a whole on a decoding error and return none when no name survives.
 */
#include "engines/models.h"

#include <unordered_set>

#include "net/json_decode.h"

namespace qaro::engines {
namespace {

struct Entry {
  std::string first;   // preferred name
  std::string second;  // used when the first is empty
};

// Reads a list of objects taking two text members each, by key.
Status readEntries(const json::Value& v, std::string_view listName, std::string_view firstKey,
                   std::string_view secondKey, std::optional<std::vector<Entry>>& out) {
  // Members under other keys are ignored, and an empty secondKey means only the first key is read.
  return json::readList(v, out, listName, [&](const json::Value& item, Entry& e) {
    return json::forEachMember(item, listName, [&](std::string_view key, const json::Value& m) -> Status {
      if (json::keyMatches(key, firstKey)) return json::read(m, e.first, firstKey);
      if (!secondKey.empty() && json::keyMatches(key, secondKey)) return json::read(m, e.second, secondKey);
      return {};
    });
  });
}

class NameList {
 public:
  void add(const std::string& name) {
    // Empty names and names already seen are dropped, so the first occurrence keeps its place.
    if (name.empty() || !seen_.insert(name).second) return;
    names_.push_back(name);
  }
  // Moves the names out, so a NameList hands over its list only once.
  ModelList take() {
    if (names_.empty()) return std::nullopt;
    return std::move(names_);
  }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

ModelList parseModels(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  std::optional<std::vector<Entry>> data, models;
  Status s = json::forEachMember(doc.value(), "", [&](std::string_view key, const json::Value& m) -> Status {
    if (json::keyMatches(key, "data")) return readEntries(m, "data", "id", "", data);
    if (json::keyMatches(key, "models")) return readEntries(m, "models", "id", "name", models);
    return {};
  });
  // A member of the wrong type in either list makes the whole reply none, even when the other list
  // decoded.
  if (!s) return std::nullopt;

  // Names from "data" come before those from "models"; e.g. data [{"id":"a"}] and models
  // [{"name":"a"},{"id":"b"}] give ["a","b"].
  NameList names;
  if (data) {
    for (const Entry& e : *data) names.add(e.first);
  }
  if (models) {
    for (const Entry& e : *models) names.add(e.first.empty() ? e.second : e.first);
  }
  return names.take();
}

ModelList parseOllamaModels(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  std::optional<std::vector<Entry>> models;
  Status s = json::forEachMember(doc.value(), "", [&](std::string_view key, const json::Value& m) -> Status {
    if (json::keyMatches(key, "models")) return readEntries(m, "models", "model", "name", models);
    return {};
  });
  if (!s) return std::nullopt;

  NameList names;
  if (models) {
    for (const Entry& e : *models) names.add(e.first.empty() ? e.second : e.first);
  }
  return names.take();
}

}  // namespace qaro::engines
