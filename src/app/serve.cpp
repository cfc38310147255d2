/*
 * Serve mode writes one log line and returns exit status 1.
 */
#include "app/serve.h"

#include "net/log.h"

namespace qaro::app {

int serve(const Options&) {
  log::line("QARO Connect: serve mode is not available in this build yet; use -scan-only or -version");
  return 1;
}

}  // namespace qaro::app
