/*
 * Resolves URI references against a base and walks JSON Pointer fragments for schema references.
 * resolve_uri splits both strings into components with parse, merges and normalises the path with
 * merge_paths and remove_dot_segments, and joins the result with recompose; no component is
 * percent-decoded along the way. split_fragment, percent_decode and follow_pointer can be chained
 * to turn "doc#/a/b" into a node, and append_pointer_token builds pointers in the other direction.
 */
#include "brisvane_bench/jsonschema/uri.h"

#include <charconv>

namespace brisvane::jsonschema {
namespace {

// The has_ flags tell an absent component from a present but empty one, so "a?" and "a" recompose
// differently.
struct UriParts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

bool is_scheme_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

UriParts parse(std::string_view s) {
  UriParts u;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && s.find_first_of("/?#") > colon) {
    bool ok = true;
    // A colon after a non-scheme character, as in "a b:c", leaves the whole text as path.
    for (size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(s[i], i == 0);
    if (ok) {
      u.has_scheme = true;
      u.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    u.has_authority = true;
    size_t slash = s.find('/', 2);
    u.authority = s.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = s;
  return u;
}

// Normalises "." and ".." segments by moving segments from |in| to |out|; each "/.." drops the
// last segment already written. Example: "/a/b/../c/./d" gives "/a/c/d". A ".." above the root is
// dropped, so "/../x" gives "/x".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment runs up to, but not including, the next '/', so a leading '/' stays with the
      // segment it introduces.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Replaces everything after the base path's last '/' with |ref_path|. A base with an authority and
// an empty path yields "/" + ref_path, and a base path with no '/' is discarded. Example: base
// path "/a/b.json" and "c.json" give "/a/c.json".
std::string merge_paths(const UriParts& base, const std::string& ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + ref_path;
  size_t last = base.path.rfind('/');
  if (last == std::string::npos) return ref_path;
  return base.path.substr(0, last + 1) + ref_path;
}

std::string recompose(const UriParts& u) {
  std::string out;
  if (u.has_scheme) out += u.scheme + ":";
  if (u.has_authority) out += "//" + u.authority;
  out += u.path;
  if (u.has_query) out += "?" + u.query;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

}  // namespace

std::string resolve_uri(const std::string& base, const std::string& reference) {
  UriParts r = parse(reference);
  if (r.has_scheme) {
    // A reference with its own scheme is absolute: only its path is normalised, and the base is
    // ignored.
    r.path = remove_dot_segments(r.path);
    return recompose(r);
  }
  UriParts b = parse(base);
  UriParts t;
  t.has_scheme = b.has_scheme;
  t.scheme = b.scheme;
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
    return recompose(t);
  }
  t.has_authority = b.has_authority;
  t.authority = b.authority;
  if (r.path.empty()) {
    t.path = b.path;
    t.has_query = r.has_query || b.has_query;
    t.query = r.has_query ? r.query : b.query;
  } else {
    // An absolute path is normalised as it is; a relative one is first merged onto the base
    // directory.
    t.path = remove_dot_segments(r.path[0] == '/' ? r.path : merge_paths(b, r.path));
    t.has_query = r.has_query;
    t.query = r.query;
  }
  return recompose(t);
}

// Splits at the first '#', so any later '#' stays inside the fragment.
void split_fragment(const std::string& uri, std::string* without, std::string* fragment) {
  size_t hash = uri.find('#');
  *without = uri.substr(0, hash);
  *fragment = hash == std::string::npos ? std::string() : uri.substr(hash + 1);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // Decodes only when two characters follow the '%' and both are hex digits; "%4" at the end or
    // "%zz" is copied unchanged. Example: "a%2Fb" gives "a/b".
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Each token is unescaped before lookup. An object member is found by its exact name. An array
// element is found only by a plain decimal index below the size, with no leading zero ("0"
// matches, "01" does not). A scalar cannot be descended into, and a pointer that does not start
// with '/' is rejected.
const Json* follow_pointer(const Json& root, std::string_view pointer) {
  const Json* node = &root;
  if (pointer.empty()) return node;
  if (pointer[0] != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    size_t end = pointer.find('/');
    std::string token;
    std::string_view raw = pointer.substr(0, end);
    for (size_t i = 0; i < raw.size(); ++i) {
      // A '~' not followed by '0' or '1' is kept as written, so "a~2" looks up "a~2".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[++i] == '0' ? '~' : '/');
      } else {
        token.push_back(raw[i]);
      }
    }
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      size_t index = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || ptr != token.data() + token.size() || token.empty() ||
          (token.size() > 1 && token[0] == '0') || index >= node->size()) {
        return nullptr;
      }
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return node;
    pointer.remove_prefix(end + 1);
  }
}

// Each '~' becomes "~0" and each '/' becomes "~1", the inverse of follow_pointer's unescaping.
// Example: token "a/b~" appends "/a~1b~0".
void append_pointer_token(std::string* pointer, std::string_view token) {
  pointer->push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer->append("~0");
    } else if (c == '/') {
      pointer->append("~1");
    } else {
      pointer->push_back(c);
    }
  }
}

}  // namespace brisvane::jsonschema
