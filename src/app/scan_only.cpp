/*
 * Runs engines::scanEngines as a coroutine on a single-threaded io_context and blocks in io.run()
 * until it finishes.
 */
#include "app/scan_only.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/scan_document.h"
#include "engines/scan.h"

namespace qaro::app {

std::string runScanOnly() {
  boost::asio::io_context io(1);
  std::string document;
  boost::asio::co_spawn(io, engines::scanEngines(), [&](std::exception_ptr e, engines::ScanResult scan) {
    // If the scan throws, the exception is dropped and an empty string is returned.
    if (!e) document = scanDocument(scan);
  });
  io.run();
  return document;
}

}  // namespace qaro::app
