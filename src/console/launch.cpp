/*
 * Decodes a launch body to its id and turns a launch attempt into a JSON reply. The engine is
 * looked up by exact ID among the scanned engines. The reply is 404 when no engine matches, 409
 * when it is not launchable, 500 with the start error's text, and otherwise 200. Every reply
 * except 404 includes the engine's JSON and an ok flag.
 */
#include "console/launch.h"

#include "net/json_decode.h"
#include "net/json_writer.h"

namespace qaro::console {

Result<std::string> decodeLaunchId(std::string_view body) {
  auto doc = json::parse(body, json::Extent::FirstValue);
  if (!doc) return doc.error();
  std::string id;
  Status s = json::forEachMember(doc.value(), "", [&](std::string_view key, const json::Value& v) -> Status {
    if (json::keyMatches(key, "id")) return json::read(v, id, "id");
    return {};
  });
  if (!s) return s.error();
  // A body with no id member still decodes successfully and returns an empty id.
  return id;
}

Reply launchReply(const std::vector<engines::Engine>& engines, const std::string& id,
                  const std::function<Status(const engines::Engine&)>& start) {
  const engines::Engine* found = nullptr;
  for (const auto& e : engines) {
    if (e.ID == id) {
      found = &e;
      break;
    }
  }
  if (!found) return jsonError(404, "unknown engine");

  const auto withEngine = [&](int status, std::string_view key, std::string_view text, bool ok) {
    return jsonReply(status, [&](json::Writer& w) {
      w.beginObject().key("engine");
      engines::writeJson(w, *found);
      w.key(key).string(text).key("ok").boolean(ok).endObject();
    });
  };
  if (!found->Launchable) {
    return withEngine(409, "error", "engine is not launchable from QARO Connect; start it manually", false);
  }
  if (Status s = start(*found); !s) return withEngine(500, "error", s.error().text(), false);
  return withEngine(200, "message", "launch requested", true);
}

}  // namespace qaro::console
