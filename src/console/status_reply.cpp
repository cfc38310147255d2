/*
 * Writes the console status document from a scan result and the relay link state, with its keys in
 * ascending order.
 */
#include "console/status_reply.h"

#include "app/options.h"
#include "app/version.h"
#include "net/json_writer.h"

namespace qaro::console {

Reply statusReply(const engines::ScanResult& scan, const LinkState& link) {
  // Always the built-in portal address, whatever -portal-url says.
  static const std::string portal = app::defaultOptions().portalUrl;
  return jsonReply(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("engines");
    engines::writeJson(w, scan.engines);
    w.key("mode").string("local");
    w.key("pair_code").string(link.pairCode);
    w.key("port").integer(link.port);
    w.key("portal").string(portal);
    w.key("relay_connected").boolean(link.relayConnected);
    w.key("relay_url").string(link.relayUrl);
    w.key("version").string(kVersion);
    // A scan without warnings passes a null pointer here rather than an empty list.
    w.key("warnings").strings(scan.warnings ? &*scan.warnings : nullptr);
    w.endObject();
  });
}

}  // namespace qaro::console
