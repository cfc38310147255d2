#include "app/quote.h"

#include <cstdint>

namespace qaro::app {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) gives 0.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits, 0x1F for two bytes: C3 A9 decodes as 0x03<<6 |
  // 0x29 = 0xE9.
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms such as C0 80 (decoding to 0, below 0x80), surrogates, and code points
  // above 0x10FFFF.
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters shown escaped although valid: controls, spaces other than U+0020,
// separators, format characters, private use and non-characters.
bool printable(char32_t cp) {
  if (cp < 0xA0) return false;  // C1 controls (ASCII is handled by the caller)
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0x0600 && cp <= 0x0605) return false;
  if (cp == 0x061C || cp == 0x06DD || cp == 0x070F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches U+xFFFE and U+xFFFF in every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // Planes 15 and 16 are private use.
  if (cp >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decode(s, i, cp);
    // Only the first byte is escaped and decoding resumes at the next one, so the bytes of a
    // truncated sequence appear one \x escape at a time.
    if (n == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
    } else if (!printable(cp)) {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      appendHex(out, cp, cp > 0xFFFF ? 8 : 4);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qaro::app
