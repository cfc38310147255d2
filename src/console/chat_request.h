#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/chat_body.h"
#include "net/error.h"

namespace qaro::console {

struct ChatRequest {
  std::string EngineID;
  std::string Model;
  engines::ChatMessages Messages;
  std::int64_t MaxTokens = 0;
  double Temperature = 0;
};

// Decodes the first JSON value of a chat request body.
Result<ChatRequest> decodeChatRequest(std::string_view body);

// max_tokens outside 1..4096 becomes 1024; a temperature not above 0 becomes 0.7.
void applyChatDefaults(ChatRequest& request);

}  // namespace qaro::console
