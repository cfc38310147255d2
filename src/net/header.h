/*
 * One HTTP header as a name and its value.
 */
#pragma once
#include <string>

namespace qaro::net {

struct Header {
  std::string name;
  std::string value;
};

}  // namespace qaro::net
