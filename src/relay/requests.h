#pragma once
// Requests that arrive over the relay link, and the replies sent back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/chat_body.h"
#include "engines/target.h"
#include "net/error.h"

namespace qaro::relay {

struct RelayRequest {
  std::string Type;
  std::string ID;
  std::string EngineID;
  std::string Model;
  engines::ChatMessages Messages;
};

// One JSON object with texts under type/id/engine_id/model and a list of text maps
// under messages; anything else (wrong types included) is no request at all.
std::optional<RelayRequest> decodeRelayRequest(std::string_view message);

std::string pongReply(std::string_view id);
std::string modelsReply(std::string_view id, const std::vector<engines::Engine>& engines);
std::string answerReply(std::string_view engine, std::string_view id, std::string_view model, std::string_view text);
std::string errorReply(std::string_view error, std::string_view id);

// The answer in an engine's non-streamed reply: choices[0].message.content, or "" when
// there are no choices. An error when the first JSON value does not fit that shape.
Result<std::string> decodeEngineAnswer(std::string_view body);

}  // namespace qaro::relay
