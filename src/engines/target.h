#pragma once
// Engine targets (where an engine answers and how it is booted) and engine records
// (a target plus what one probe found).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qaro::json {
class Writer;
}

namespace qaro::engines {

struct Target {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string BaseURL;  // no trailing "/"
  std::int64_t Port = 0;
  std::string LaunchLabel;
  std::string Command;  // empty: cannot be booted
  std::vector<std::string> Args;
  std::string WorkDir;
  std::string APIKey;  // sent as a bearer token when non-empty
};

struct Engine {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string BaseURL;
  std::int64_t Port = 0;
  bool Running = false;
  std::optional<std::vector<std::string>> Models;  // none unless running
  std::string Detail;
  bool Launchable = false;
  std::string LaunchLabel;
  // Never serialised: these stay inside the process.
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkDir;
  std::string APIKey;
};

// A record that carries the target's fields and nothing found yet.
Engine recordFor(const Target& target);

// The built-in targets, a fresh copy on every call. The key of "openai-8080" comes
// from QARO_OPENAI_8080_API_KEY when that is set (the empty text sends no key).
std::vector<Target> builtinTargets();

// The JSON form: exactly the ten public keys, in field order.
void writeJson(json::Writer& w, const Engine& engine);
void writeJson(json::Writer& w, const std::vector<Engine>& engines);

}  // namespace qaro::engines
