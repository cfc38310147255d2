#pragma once
// Reading the model lists that engines answer with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qaro::engines {

using ModelList = std::optional<std::vector<std::string>>;

// {"data":[{"id"}], "models":[{"id","name"}]}: ids of "data", then per "models" entry
// its id or else its name; empty names skipped, exact duplicates dropped (first kept).
// None when the body does not decode (any wrong type anywhere) or holds no name.
ModelList parseModels(std::string_view body);

// Ollama's tag list {"models":[{"model","name"}]}: "model", else "name"; same rules.
ModelList parseOllamaModels(std::string_view body);

}  // namespace qaro::engines
