#pragma once
// The chat-completions request that engines are sent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/target.h"
#include "net/error.h"
#include "net/json_value.h"

namespace qaro::engines {

// A chat message: texts by key ("role", "content"...), passed on unchanged. A message
// that was JSON null stays null.
using ChatMessage = std::optional<std::map<std::string, std::string>>;
using ChatMessages = std::optional<std::vector<ChatMessage>>;

struct ChatCompletion {
  std::int64_t maxTokens = 0;
  ChatMessages messages;
  std::string model;
  bool stream = false;
  double temperature = 0;
};

// {"max_tokens","messages","model","stream","temperature"} in one piece, no newline.
std::string chatCompletionBody(const ChatCompletion& chat);

// BaseURL without its trailing slashes, then "/chat/completions".
std::string chatCompletionsUrl(std::string_view baseUrl);

// Reads a list of message objects whose values are texts (null reads as "").
Status readChatMessages(const json::Value& v, ChatMessages& out, std::string_view field);

// The first running record with exactly this id, or nullptr.
const Engine* findRunning(const std::vector<Engine>& engines, std::string_view id);

}  // namespace qaro::engines
