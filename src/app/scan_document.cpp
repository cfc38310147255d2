/*
 * Builds the scan-only JSON document with an indented writer, with keys engines, version and
 * warnings in that order; warnings is handed over as a null pointer when the scan has none.
 */
#include "app/scan_document.h"

#include "app/version.h"
#include "net/json_writer.h"

namespace qaro::app {

std::string scanDocument(const engines::ScanResult& scan) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Indented);
  w.beginObject();
  w.key("engines");
  engines::writeJson(w, scan.engines);
  w.key("version").string(kVersion);
  w.key("warnings").strings(scan.warnings ? &*scan.warnings : nullptr);
  w.endObject();
  out.push_back('\n');
  return out;
}

}  // namespace qaro::app
