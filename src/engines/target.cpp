/*
 * Builds Engine records from targets, lists the built-in loopback targets and writes engines as
 * JSON. recordFor copies only configuration and leaves Running, Models, Detail and Launchable at
 * their defaults for probeEngine to fill.
 */
#include "engines/target.h"

#include "net/json_writer.h"
#include "platform/platform.h"

namespace qaro::engines {

Engine recordFor(const Target& t) {
  Engine e;
  e.ID = t.ID;
  e.Name = t.Name;
  e.Kind = t.Kind;
  e.BaseURL = t.BaseURL;
  e.Port = t.Port;
  e.LaunchLabel = t.LaunchLabel;
  e.Command = t.Command;
  e.Args = t.Args;
  e.WorkDir = t.WorkDir;
  e.APIKey = t.APIKey;
  return e;
}

std::vector<Target> builtinTargets() {
  // A key that ships with the program is a setting, not a constant.
  const std::string key8080 = platform::getEnv("QARO_OPENAI_8080_API_KEY").value_or("bemtu");
  return {
      {"ollama", "Ollama", "ollama", "http://127.0.0.1:11434/v1", 11434, "ollama serve", "ollama", {"serve"}, "", ""},
      {"openai-8080", "OpenAI-compatible :8080", "openai", "http://127.0.0.1:8080/v1", 8080, "", "", {}, "", key8080},
      {"openai-8081", "OpenAI-compatible :8081", "openai", "http://127.0.0.1:8081/v1", 8081, "", "", {}, "", ""},
      {"lmstudio", "LM Studio", "lmstudio", "http://127.0.0.1:1234/v1", 1234, "", "", {}, "", ""},
      {"vllm", "vLLM", "vllm", "http://127.0.0.1:8000/v1", 8000, "", "", {}, "", ""},
  };
}

// Writes a fixed set of keys; the API key, command, arguments and working directory are never
// written.
void writeJson(json::Writer& w, const Engine& e) {
  w.beginObject();
  w.key("id").string(e.ID);
  w.key("name").string(e.Name);
  w.key("kind").string(e.Kind);
  w.key("base_url").string(e.BaseURL);
  w.key("port").integer(e.Port);
  w.key("running").boolean(e.Running);
  // Absent models are passed as a null pointer rather than as an empty list.
  w.key("models").strings(e.Models ? &*e.Models : nullptr);
  w.key("detail").string(e.Detail);
  w.key("launchable").boolean(e.Launchable);
  w.key("launch_label").string(e.LaunchLabel);
  w.endObject();
}

void writeJson(json::Writer& w, const std::vector<Engine>& engines) {
  w.beginArray();
  for (const Engine& e : engines) writeJson(w, e);
  w.endArray();
}

}  // namespace qaro::engines
