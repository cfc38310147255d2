/*
 * Turns a ChatCompletion into the request body sent to an engine, builds the chat-completions URL,
 * reads chat messages from decoded JSON and finds a running engine by id. Body keys are written in
 * ascending order, and message keys follow std::map order.
 */
#include "engines/chat_body.h"

#include "net/json_decode.h"
#include "net/json_writer.h"

namespace qaro::engines {

std::string chatCompletionBody(const ChatCompletion& chat) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("max_tokens").integer(chat.maxTokens);
  w.key("messages");
  // Absent messages are written as JSON null, not as an empty array.
  if (!chat.messages) {
    w.null();
  } else {
    w.beginArray();
    for (const ChatMessage& m : *chat.messages) {
      if (!m) {
        w.null();
        continue;
      }
      w.beginObject();
      for (const auto& [k, v] : *m) w.key(k).string(v);  // std::map: ascending byte order
      w.endObject();
    }
    w.endArray();
  }
  w.key("model").string(chat.model);
  w.key("stream").boolean(chat.stream);
  w.key("temperature").number(chat.temperature);
  w.endObject();
  return out;
}

std::string chatCompletionsUrl(std::string_view baseUrl) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  return std::string(baseUrl) + "/chat/completions";
}

Status readChatMessages(const json::Value& v, ChatMessages& out, std::string_view field) {
  return json::readList(v, out, field, [&](const json::Value& item, ChatMessage& message) -> Status {
    // A null item leaves the message empty, so chatCompletionBody writes it back as null.
    if (item.isNull()) return {};
    if (item.kind != json::Value::Kind::Object) return json::typeError(item, "object", field);
    message.emplace();
    for (std::size_t i = 0; i < item.items.size(); ++i) {
      std::string text;
      // Any value that does not read as text fails the whole list with that error.
      if (Status s = json::read(item.items[i], text, field); !s) return s;
      (*message)[item.keys[i]] = std::move(text);  // a later duplicate key wins
    }
    return {};
  });
}

const Engine* findRunning(const std::vector<Engine>& engines, std::string_view id) {
  for (const Engine& e : engines) {
    // Matching is exact, and a record that is not running is skipped even when its id matches.
    if (e.Running && e.ID == id) return &e;
  }
  return nullptr;
}

}  // namespace qaro::engines
