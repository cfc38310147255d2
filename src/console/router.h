#pragma once
// The console's route table and what the router answers to requests no route takes.
#include <string>
#include <string_view>

namespace qaro::console {

enum class Route { Index, Health, Status, Launch, Chat };

struct Routing {
  enum class Kind { Handle, Redirect, MethodNotAllowed };
  Kind kind = Kind::Handle;
  Route route = Route::Index;
  bool guarded = false;     // needs the console token
  std::string location;     // Redirect: cleaned path, query kept
  std::string allow;        // MethodNotAllowed: "GET, HEAD" or "GET, HEAD, POST"
};

// Decides for a request line's method and target (origin- or absolute-form).
Routing routeRequest(std::string_view method, std::string_view target);

// "." and ".." resolved, repeated slashes collapsed, a trailing slash kept.
std::string cleanRequestPath(std::string_view path);

}  // namespace qaro::console
