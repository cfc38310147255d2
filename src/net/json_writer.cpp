/*
 * Writes JSON text into a caller's string. Writer tracks, per open container, how many items went
 * in, so beforeValue can put a comma before every item but the first and, in indented style, start
 * each item on a new line indented two spaces per open level; a key counts as the item, and
 * afterKey_ keeps the value that follows it on the same line. appendQuoted escapes strings and
 * appendNumber formats doubles; both are also used on their own.
 */
#include "net/json_writer.h"

#include <charconv>
#include <cmath>

namespace qaro::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  // Any other byte, whether C0, C1, F5 to FF or a lone continuation byte, starts no sequence.
  return 0;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the run copied verbatim
  // Valid UTF-8 and ordinary ASCII stay in the pending run from plain to i; each escape first
  // flushes that run so the output keeps the input order.
  const auto flush = [&] { out.append(s.data() + plain, i - plain); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = validSequence(s, i);
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        flush();
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        plain = i;
      } else if (n == 0) {
        flush();
        out.append("\\ufffd");
        plain = ++i;
      } else {
        i += n;
      }
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (esc) {
      flush();
      out.append(esc);
      plain = ++i;
    } else if (c < 0x20) {
      flush();
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      plain = ++i;
    } else {
      ++i;
    }
  }
  flush();
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero takes the fixed form. 1e21 is written 1e+21, while 1e20 is written out as 21 digits.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // "1e-07" reads better as "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Moves the last digit over the zero, so only a single-digit exponent after a zero is
    // shortened; "1e-100" has no zero there and is left alone.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The post-increment tests the old count, so the first item in a container gets no comma.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (style_ == Style::Indented) newline();
}

void Writer::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  // The level is popped before the newline, so the closing bracket lines up with the line that
  // opened it; an empty container stays [] or {}.
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty && style_ == Style::Indented) newline();
  out_.push_back(bracket);
}

Writer& Writer::beginObject() { open('{'); return *this; }
Writer& Writer::endObject() { close('}'); return *this; }
Writer& Writer::beginArray() { open('['); return *this; }
Writer& Writer::endArray() { close(']'); return *this; }

Writer& Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_.append(style_ == Style::Indented ? ": " : ":");
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::number(double value) {
  beforeValue();
  appendNumber(out_, value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::strings(const std::vector<std::string>* list) {
  if (!list) return null();
  beginArray();
  for (const auto& s : *list) string(s);
  return endArray();
}

}  // namespace qaro::json
