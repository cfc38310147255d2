/*
 * Probes the configured engines over HTTP for their model lists. scanEngines loads the targets,
 * starts one probeEngine per target on its own strand and waits for them all. Each probe calls
 * fetchModels, which tries "/models" and, for kind "ollama", falls back to the tag list. Probes
 * that fail are replaced by plain records, and the results are sorted for display.
 */
#include "engines/scan.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "engines/targets_file.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace qaro::engines {
namespace {

namespace asio = boost::asio;

// The longest error detail kept on a record, counted in bytes.
constexpr std::size_t kDetailLimit = 140;

net::HttpRequest getRequest(std::string url, const std::string& apiKey) {
  net::HttpRequest req;
  req.url = std::move(url);
  // No Authorization header is sent when the key is empty.
  if (!apiKey.empty()) req.headers.push_back(net::Header{"Authorization", "Bearer " + apiKey});
  return req;
}

bool success(int status) { return status >= 200 && status <= 299; }

Error httpStatusError(int status) { return Error("HTTP " + std::to_string(status)); }

}  // namespace

void sortForScan(std::vector<Engine>& engines) {
  std::stable_sort(engines.begin(), engines.end(), [](const Engine& a, const Engine& b) {
    // Running engines sort before stopped ones; within each group ports ascend, and equal ports
    // keep their input order.
    if (a.Running != b.Running) return a.Running;
    return a.Port < b.Port;
  });
}

asio::awaitable<FetchedModels> fetchModels(const ProbeOptions& options, const std::string& baseUrl,
                                           const std::string& kind, const std::string& apiKey) {
  net::ClientOptions client;
  client.timeout = options.requestTimeout;

  // A probe runs to its own limit even when whoever asked for the scan has gone.
  auto first = co_await net::send(getRequest(baseUrl + "/models", apiKey), client);
  if (first && success(first.value().status())) {
    net::BodyRead body = co_await first.value().readBody(options.bodyLimit);
    FetchedModels out;
    out.models = parseModels(body.bytes);
    // A 2xx body that does not decode still yields an empty list with no error, so the engine
    // shows as running with zero models.
    if (!out.models) out.models.emplace();
    co_return out;
  }
  if (kind != "ollama") {
    FetchedModels out;
    // A transport failure keeps its own error, while a reply with a bad status becomes e.g. "HTTP
    // 404".
    out.error = first ? httpStatusError(first.value().status()) : first.error();
    co_return out;
  }

  // Ollama without its OpenAI-style API: its own tag list.
  std::string root = baseUrl;
  if (root.size() >= 3 && root.compare(root.size() - 3, 3, "/v1") == 0) root.resize(root.size() - 3);
  auto second = co_await net::send(getRequest(root + "/api/tags", apiKey), client);
  FetchedModels out;
  if (!second) {
    out.error = second.error();
    co_return out;
  }
  net::BodyRead body = co_await second.value().readBody(options.bodyLimit);
  // A 2xx tag list that does not decode leaves the models absent without setting an error.
  if (success(second.value().status())) {
    out.models = parseOllamaModels(body.bytes);
  } else {
    out.error = httpStatusError(second.value().status());
  }
  co_return out;
}

asio::awaitable<Engine> probeEngine(Target target, ProbeOptions options) {
  Engine e = recordFor(target);
  // Launchable only when a command is configured and the platform finds it as an executable.
  if (!target.Command.empty()) e.Launchable = platform::findExecutable(target.Command).ok();

  FetchedModels fetched = co_await fetchModels(options, target.BaseURL, target.Kind, target.APIKey);
  if (fetched.error) {
    // Bytes, not characters: a cut inside a character is mended by the JSON writer.
    e.Detail = fetched.error->text().substr(0, kDetailLimit);
    co_return e;
  }
  // Any probe without an error counts as running, even when it found no models.
  e.Running = true;
  e.Models = std::move(fetched.models);
  e.Detail = std::to_string(e.Models ? e.Models->size() : 0) + " model(s) ready";
  co_return e;
}

asio::awaitable<ScanResult> scanEngines(ProbeOptions options) {
  LoadedTargets loaded = loadTargets();
  ScanResult result;
  // A load error becomes the single warning, and whatever targets were loaded are still probed.
  if (loaded.error) result.warnings = std::vector<std::string>{loaded.error->text()};

  auto ex = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(asio::make_strand(ex), probeEngine(Target{}, options), asio::deferred));
  std::vector<Probe> probes;
  probes.reserve(loaded.targets.size());
  for (const Target& t : loaded.targets) {
    probes.push_back(asio::co_spawn(asio::make_strand(ex), probeEngine(t, options), asio::deferred));
  }
  // engines holds the results in the order the probes were added, so index i matches
  // loaded.targets[i]; order holds the completion order.
  auto [order, failures, engines] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  for (std::size_t i = 0; i < engines.size(); ++i) {
    if (failures[i]) {  // a probe never throws by design; keep the record regardless
      engines[i] = recordFor(loaded.targets[i]);
      engines[i].Detail = "probe failed";
    }
  }
  // Sorted only after the failures are patched, because the patching depends on index order.
  sortForScan(engines);
  result.engines = std::move(engines);
  co_return result;
}

}  // namespace qaro::engines
