#pragma once
// The custom engines file and the list of targets every scan probes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engines/target.h"
#include "net/error.h"

namespace qaro::engines {

// QARO_LOCAL_CONFIG when set (the file itself), else <config base>/QARO/engines.json.
std::string configPath();

struct LoadedTargets {
  std::vector<Target> targets;  // the built-in ones first; never fewer than five
  std::optional<Error> error;   // a read or decoding failure of the custom file
};

// Built-in targets plus the entries of the custom file, read afresh on every call.
LoadedTargets loadTargets();

// Same, from the file's bytes (decoding rules only; no file access).
LoadedTargets targetsFromDocument(std::string_view document);

// The port in "127.0.0.1:N..." or "localhost:N..." after an optional http:// and/or
// https:// prefix; 0 when there is none.
std::int64_t portFromURL(std::string_view baseUrl);

}  // namespace qaro::engines
