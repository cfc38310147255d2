/*
 * Turns relay messages into RelayRequest values and builds the JSON replies sent back. Decoding
 * walks the members of the top-level object and reads only the known keys, so an unknown key is
 * ignored but a known key of the wrong type rejects the whole message. The reply builders write
 * their keys in alphabetical order. The engine's answer is taken from the first JSON value of a
 * chat-completion body.
 */
#include "relay/requests.h"

#include "net/json_decode.h"
#include "net/json_writer.h"

namespace qaro::relay {

std::optional<RelayRequest> decodeRelayRequest(std::string_view message) {
  auto doc = json::parse(message);
  // A parse failure, or anything other than an object at the top level, means there is no request.
  if (!doc || doc.value().kind != json::Value::Kind::Object) return std::nullopt;
  RelayRequest r;
  Status s = json::forEachMember(doc.value(), "", [&](std::string_view key, const json::Value& v) -> Status {
    if (json::keyMatches(key, "type")) return json::read(v, r.Type, "type");
    if (json::keyMatches(key, "id")) return json::read(v, r.ID, "id");
    if (json::keyMatches(key, "engine_id")) return json::read(v, r.EngineID, "engine_id");
    if (json::keyMatches(key, "model")) return json::read(v, r.Model, "model");
    if (json::keyMatches(key, "messages")) return engines::readChatMessages(v, r.Messages, "messages");
    // Any other key is accepted and has no effect.
    return {};
  });
  if (!s) return std::nullopt;
  return r;
}

std::string pongReply(std::string_view id) {
  std::string out;
  // Keys go out in alphabetical order, as in every reply builder here.
  json::Writer(out).beginObject().key("id").string(id).key("type").string("pong").endObject();
  return out;
}

std::string modelsReply(std::string_view id, const std::vector<engines::Engine>& list) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("engines");
  // The engines list is written between its key and the remaining keys, which keeps the order
  // engines, id, type.
  engines::writeJson(w, list);
  w.key("id").string(id).key("type").string("models").endObject();
  return out;
}

std::string answerReply(std::string_view engine, std::string_view id, std::string_view model, std::string_view text) {
  std::string out;
  json::Writer(out)
      .beginObject()
      .key("engine").string(engine)
      .key("id").string(id)
      .key("model").string(model)
      .key("text").string(text)
      .key("type").string("answer")
      .endObject();
  return out;
}

std::string errorReply(std::string_view error, std::string_view id) {
  std::string out;
  json::Writer(out).beginObject().key("error").string(error).key("id").string(id).key("type").string("error").endObject();
  return out;
}

Result<std::string> decodeEngineAnswer(std::string_view body) {
  // Only the body's first JSON value is parsed.
  auto doc = json::parse(body, json::Extent::FirstValue);
  if (!doc) return doc.error();
  std::optional<std::vector<std::string>> contents;  // one per choice
  Status s = json::forEachMember(doc.value(), "", [&](std::string_view key, const json::Value& v) -> Status {
    if (!json::keyMatches(key, "choices")) return {};
    // Each element of choices contributes one entry: its message.content when present. Other keys
    // of the choice and of the message are skipped.
    return json::readList(v, contents, "choices", [](const json::Value& choice, std::string& content) {
      return json::forEachMember(choice, "choices", [&](std::string_view k, const json::Value& m) -> Status {
        if (!json::keyMatches(k, "message")) return {};
        return json::forEachMember(m, "message", [&](std::string_view k2, const json::Value& c) -> Status {
          if (json::keyMatches(k2, "content")) return json::read(c, content, "content");
          return {};
        });
      });
    });
  });
  if (!s) return s.error();
  // Missing or empty choices give an empty answer rather than an error. With several choices, only
  // the first counts.
  if (!contents || contents->empty()) return std::string();
  return contents->front();
}

}  // namespace qaro::relay
