/*
 * Decodes a chat request body into ChatRequest and then clamps its numbers. Only the first JSON
 * value is parsed. Known keys are read with their own type checks, other keys are skipped, and the
 * first member that fails ends the decode with its error.
 */
#include "console/chat_request.h"

#include "net/json_decode.h"

namespace qaro::console {

Result<ChatRequest> decodeChatRequest(std::string_view body) {
  auto doc = json::parse(body, json::Extent::FirstValue);
  if (!doc) return doc.error();
  ChatRequest r;
  Status s = json::forEachMember(doc.value(), "", [&](std::string_view key, const json::Value& v) -> Status {
    if (json::keyMatches(key, "engine_id")) return json::read(v, r.EngineID, "engine_id");
    if (json::keyMatches(key, "model")) return json::read(v, r.Model, "model");
    if (json::keyMatches(key, "messages")) return engines::readChatMessages(v, r.Messages, "messages");
    if (json::keyMatches(key, "max_tokens")) return json::read(v, r.MaxTokens, "max_tokens");
    if (json::keyMatches(key, "temperature")) return json::read(v, r.Temperature, "temperature");
    return {};
  });
  if (!s) return s.error();
  return r;
}

void applyChatDefaults(ChatRequest& r) {
  if (r.MaxTokens < 1 || r.MaxTokens > 4096) r.MaxTokens = 1024;
  // The negated test also catches NaN, because NaN > 0 is false.
  if (!(r.Temperature > 0)) r.Temperature = 0.7;
}

}  // namespace qaro::console
