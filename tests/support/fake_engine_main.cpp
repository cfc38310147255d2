// fake-engine: OpenAI-style (or Ollama-style) model listings and a streamed chat reply on
// ephemeral 127.0.0.1 ports, for benchmarks and page tests. Prints one port per line,
// then serves until SIGTERM/SIGINT or the end of stdin.
//   --chat-file F     the chat reply body read from F, sent in chunks split at each form
//                     feed (0x0C) byte, so a test can place chunk borders anywhere
//   --report-closes   print "closed PORT" whenever a client leaves in the middle of a reply
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"

namespace {

using qaro::test::FakeServer;
using qaro::test::Reply;

struct Settings {
  int count = 1;
  std::vector<std::string> models = {"fake-model"};
  bool ollama = false;
  int delayMs = 0;
  std::string chatFile;
  bool reportCloses = false;
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "fake-engine: " << why << "\n"
            << "usage: fake-engine [--count N] [--models a,b,c] [--ollama] [--delay-ms D] [--chat-file F]"
               " [--report-closes]\n";
  std::exit(2);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int number(const char* text, const char* flag) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 0 || n > 100000) usage((std::string("bad value for ") + flag).c_str());
  return static_cast<int>(n);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--count") {
      s.count = number(value(), "--count");
    } else if (arg == "--models") {
      s.models = splitList(value());
    } else if (arg == "--ollama") {
      s.ollama = true;
    } else if (arg == "--delay-ms") {
      s.delayMs = number(value(), "--delay-ms");
    } else if (arg == "--chat-file") {
      s.chatFile = value();
    } else if (arg == "--report-closes") {
      s.reportCloses = true;
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (s.count < 1) usage("--count must be at least 1");
  return s;
}

// Model names come from the command line; keep the JSON valid whatever they hold.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> chatPieces(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(("cannot read " + path).c_str());
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> pieces;
  std::istringstream split(text.str());
  for (std::string piece; std::getline(split, piece, '\f');) {
    if (!piece.empty()) pieces.push_back(std::move(piece));  // an empty chunk would end the body
  }
  return pieces;
}

Reply json(std::string body) {
  Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

void addRoutes(FakeServer& server, const Settings& s) {
  std::string list;
  for (const auto& m : s.models) {
    if (!list.empty()) list += ",";
    list += s.ollama ? "{\"name\":" + jsonString(m) + ",\"model\":" + jsonString(m) + "}"
                     : "{\"id\":" + jsonString(m) + ",\"object\":\"model\"}";
  }
  if (s.ollama) {
    server.route("GET", "/api/tags", json("{\"models\":[" + list + "]}"));
  } else {
    server.route("GET", "/v1/models", json("{\"object\":\"list\",\"data\":[" + list + "]}"));
  }

  Reply chat;
  chat.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  if (!s.chatFile.empty()) {
    chat.pieces = chatPieces(s.chatFile);
  } else {
    for (int i = 0; i < 5; ++i) chat.pieces.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"word \"}}]}\n\n");
    chat.pieces.push_back("data: [DONE]\n\n");
  }
  chat.pieceDelay = std::chrono::milliseconds(s.delayMs);
  server.route("POST", "/v1/chat/completions", chat);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);

  // Signals are taken by sigwait below, not by whichever thread they happen to hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<FakeServer>> servers;
  for (int i = 0; i < settings.count; ++i) {
    servers.push_back(std::make_unique<FakeServer>());
    addRoutes(*servers.back(), settings);
    std::cout << servers.back()->port() << "\n";
  }
  std::cout.flush();

  if (settings.reportCloses) {
    // Polled rather than awaited: the count only grows, and a test reads these lines
    // with a deadline of its own.
    std::thread([&servers] {
      std::vector<std::size_t> seen(servers.size(), 0);
      for (;;) {
        for (std::size_t i = 0; i < servers.size(); ++i) {
          for (const std::size_t now = servers[i]->connectionsClosedByClient(); seen[i] < now; ++seen[i]) {
            std::cout << "closed " << servers[i]->port() << std::endl;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();
  }

  const pthread_t mainThread = pthread_self();
  std::thread([mainThread] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    pthread_kill(mainThread, SIGUSR1);
  }).detach();

  int received = 0;
  sigwait(&signals, &received);
  for (auto& server : servers) server->stop();
  // The stdin reader may still be blocked; nothing else is left to clean up.
  std::_Exit(0);
}
