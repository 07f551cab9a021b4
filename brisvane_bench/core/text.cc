/*
 * Trims ASCII whitespace from string views without copying, orders slash-separated paths one
 * component at a time, and quotes UTF-8 text as a literal. quote_literal decodes code points with
 * utf8proc and turns to is_printable and hex_escape for anything it cannot show as it is.
 */
#include "brisvane_bench/core/text.h"

#include <algorithm>
#include <cstdio>

#include <utf8proc.h>

namespace brisvane {
namespace {

// Python's notion of a printable character: everything except the "Other"
// and "Separator" categories, with the ASCII space counted as printable.
bool is_printable(utf8proc_int32_t cp) {
  // Checked first because utf8proc files the space under Zs, which the switch below rejects.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

std::string hex_escape(char kind, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\%c%0*x", kind, digits, value);
  return buffer;
}

}  // namespace

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return trim_right(text);
}

bool path_components_less(std::string_view a, std::string_view b) {
  for (;;) {
    // Without a slash, find gives npos and min turns it into the size, so the whole rest is the
    // last component.
    const size_t a_end = std::min(a.find('/'), a.size());
    const size_t b_end = std::min(b.find('/'), b.size());
    const std::string_view a_part = a.substr(0, a_end), b_part = b.substr(0, b_end);
    if (a_part != b_part) return a_part < b_part;
    const bool a_last = a_end == a.size(), b_last = b_end == b.size();
    // With equal components so far, the path that ends here sorts first only if the other goes on:
    // "a/b" before "a/b/c". Two equal paths give false.
    if (a_last || b_last) return a_last && !b_last;
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

std::string quote_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes only for text with a single quote and no double one ("it's"); otherwise single
  // quotes, escaping any inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // an invalid byte: shown, never passed through raw
      out += hex_escape('x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (cp == '\\' || cp == quote) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      const auto value = static_cast<unsigned>(cp);
      out += value <= 0xFF ? hex_escape('x', value, 2)
             : value <= 0xFFFF ? hex_escape('u', value, 4)
                               : hex_escape('U', value, 8);
    } else {
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out += quote;
  return out;
}

}  // namespace brisvane
