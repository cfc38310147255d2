#pragma once
// Probing engines: which answer on loopback and which models they offer.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "engines/models.h"
#include "engines/scan_result.h"
#include "engines/target.h"
#include "net/error.h"

namespace qaro::engines {

struct ProbeOptions {
  std::chrono::milliseconds requestTimeout{1200};  // per request: connect, redirects, body
  std::size_t bodyLimit = 2 * 1024 * 1024;
};

struct FetchedModels {
  ModelList models;
  std::optional<Error> error;  // none only after a 2xx reply
};

// The model list, with the tag-list fallback for kind "ollama".
boost::asio::awaitable<FetchedModels> fetchModels(const ProbeOptions& options, const std::string& baseUrl,
                                                  const std::string& kind, const std::string& apiKey);

boost::asio::awaitable<Engine> probeEngine(Target target, ProbeOptions options = {});

// Loads the targets afresh and probes them all at once; waits for every probe.
boost::asio::awaitable<ScanResult> scanEngines(ProbeOptions options = {});

// Running engines first, then ascending port; ties keep their order.
void sortForScan(std::vector<Engine>& engines);

}  // namespace qaro::engines
