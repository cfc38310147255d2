/*
 * Builds what the engine sends when it joins a relay: a six-character pair code, the connection
 * URL carrying role and code, and the JSON hello message. It also formats retry waits for the log.
 * The code from choosePairCode feeds both connectUrl and helloMessage.
 */
#include "relay/pairing.h"

#include "app/version.h"
#include "net/json_writer.h"
#include "net/random.h"

namespace qaro::relay {

std::string randomPairCode() {
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  // The alphabet holds 32 characters, so an index from random::below(32) can reach every one of
  // them.
  for (int i = 0; i < 6; ++i) code.push_back(alphabet[random::below(32)]);
  return code;
}

std::string choosePairCode(std::string_view given) {
  std::string code = given.empty() ? randomPairCode() : std::string(given);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

std::string connectUrl(std::string_view relayUrl, std::string_view code) {
  while (!relayUrl.empty() && relayUrl.back() == '/') relayUrl.remove_suffix(1);
  std::string url(relayUrl);
  url += "?role=engine&code=";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : code) {
    const auto c = static_cast<unsigned char>(ch);
    // Only these bytes are encoded, so a code "A B#" is sent as A%20B%23.
    if (c <= 0x20 || c >= 0x7F || std::string_view("#\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      url.push_back('%');
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    } else {
      url.push_back(ch);
    }
  }
  return url;
}

std::string helloMessage(std::string_view code) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("code").string(code);
  w.key("role").string("engine");
  w.key("type").string("hello");
  w.key("version").string(kVersion);
  w.endObject();
  return out;
}

std::string formatWait(long long ms) {
  // Whole seconds print as seconds: 2000 gives 2s and 0 gives 0s, while 1500 gives 1500ms.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace qaro::relay
