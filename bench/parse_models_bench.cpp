// Model-list parsing speed on a 2 MiB list (the probe's body cap), in the shapes engines
// answer with: OpenAI-style {"data":[{"id",...}]} and Ollama's tag list. For scale, the
// same list through Boost.JSON's basic_parser with a handler that keeps nothing: the
// floor for any parser built on it.
#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>

#include <cstdio>
#include <string>

#include "engines/models.h"

namespace {

// Each generated list stops at its last whole entry that still leaves room for the closing "]}",
// so it never exceeds this size.
constexpr std::size_t kListBytes = 2 * 1024 * 1024;

// {"object":"list","data":[{"id":"org/model-000001-q4","object":"model","created":...,"owned_by":"..."}, ...]}
// filled up to just under kListBytes, every id distinct.
std::string openAiList() {
  std::string out = "{\"object\":\"list\",\"data\":[";
  char entry[256];
  // The loop has no bound of its own; only the size check ends it.
  for (int i = 0;; ++i) {
    // The format adds a leading comma to every entry but the first, so entries join into a valid
    // JSON array.
    const int n = std::snprintf(entry, sizeof entry,
                                "%s{\"id\":\"library/model-%06d-instruct-q4_K_M\",\"object\":\"model\","
                                "\"created\":%d,\"owned_by\":\"organization-owner\"}",
                                i == 0 ? "" : ",", i, 1700000000 + i);
    // The +2 reserves space for the "]}" appended after the loop.
    if (out.size() + static_cast<std::size_t>(n) + 2 > kListBytes) break;
    out.append(entry, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

// Ollama's /api/tags: {"models":[{"name","model","modified_at","size","digest","details":{...}}]}
std::string ollamaList() {
  std::string out = "{\"models\":[";
  char entry[512];
  for (int i = 0;; ++i) {
    // The digest ends in i % 100, so digests repeat every hundred entries while names and models
    // stay distinct.
    const int n = std::snprintf(
        entry, sizeof entry,
        "%s{\"name\":\"model-%06d:latest\",\"model\":\"model-%06d:latest\",\"modified_at\":"
        "\"2024-05-01T10:00:00.000000+02:00\",\"size\":%d,\"digest\":"
        "\"a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b%02d\",\"details\":{\"parent_model\":\"\","
        "\"format\":\"gguf\",\"family\":\"llama\",\"families\":[\"llama\"],\"parameter_size\":\"8.0B\","
        "\"quantization_level\":\"Q4_0\"}}",
        i == 0 ? "" : ",", i, i, 661224676 + i, i % 100);
    if (out.size() + static_cast<std::size_t>(n) + 2 > kListBytes) break;
    out.append(entry, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

void parseOpenAi(benchmark::State& state) {
  const std::string body = openAiList();
  std::size_t names = 0;
  for (auto _ : state) {
    auto models = qaro::engines::parseModels(body);
    // Keeps the count from the last iteration; it is zero when the parse returned nothing.
    names = models ? models->size() : 0;
    // Stops the compiler from dropping the parse whose result would otherwise go unused.
    benchmark::DoNotOptimize(models);
  }
  // Checked once after the timed loop, so a failing parse is reported without adding work to each
  // iteration.
  if (names == 0) state.SkipWithError("the list did not parse");
  // Iterations times body size lets the library report throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["models"] = static_cast<double>(names);
  state.counters["list_bytes"] = static_cast<double>(body.size());
}

void parseOllama(benchmark::State& state) {
  const std::string body = ollamaList();
  std::size_t names = 0;
  for (auto _ : state) {
    auto models = qaro::engines::parseOllamaModels(body);
    names = models ? models->size() : 0;
    benchmark::DoNotOptimize(models);
  }
  if (names == 0) state.SkipWithError("the list did not parse");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["models"] = static_cast<double>(names);
  state.counters["list_bytes"] = static_cast<double>(body.size());
}

// Accepts every event and keeps nothing.
struct NullHandler {
  // Every size limit is set to the largest size_t, so no limit can stop the parser on the 2 MiB
  // list.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
  // Each callback returns true, so parsing always continues and only the parser's own work is
  // timed.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

void nullHandlerFloor(benchmark::State& state) {
  const std::string body = openAiList();
  boost::json::parse_options opt;
  // The depth limit is raised and invalid UTF-8 is accepted instead of failing the parse.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  for (auto _ : state) {
    // A fresh parser is built on every iteration, so each pass starts empty, and its construction
    // is part of the timing.
    boost::json::basic_parser<NullHandler> parser(opt);
    boost::system::error_code ec;
    // Passing false for more marks the buffer as the whole document; used is the number of bytes
    // consumed, which must equal the full size.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || used != body.size()) state.SkipWithError("the list did not parse");
    benchmark::DoNotOptimize(used);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["models"] = 0;  // every row of the CSV report has the same columns
  state.counters["list_bytes"] = static_cast<double>(body.size());
}

}  // namespace

// All three cases report in milliseconds under fixed names, so rows in the report line up across
// runs.
BENCHMARK(nullHandlerFloor)->Name("floor/basic_parser_null_handler_openai_2MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(parseOpenAi)->Name("parseModels/openai_2MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(parseOllama)->Name("parseOllamaModels/ollama_2MiB")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
