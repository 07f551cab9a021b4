/*
 * Turns a handoff link into its bare id by trimming and checking the URL by hand, reads the server
 * origin from BRISVANE_SERVER or the default, and trades an id for an upload code with one POST
 * through a transport the caller can supply. Every failure that the exchange turns into text
 * becomes a HandoffError whose message is written for the person, so the window needs to catch
 * only that one type.
 */
#include "brisvane_bench/app/handoff.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brisvane {
namespace {

// C0 controls and space: what the URL standard strips around a URL.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// ASCII-only checks, so no byte of a multi-byte UTF-8 character can ever pass as part of an id.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is 0xC3 0xA9 and counts
// once, so the 200 limit is in characters, not bytes.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Case is folded only for ASCII, through tolower on unsigned char. Texts of different lengths fail
// at once.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string parse_handoff_url(std::string_view link) {
  const HandoffError bad("This is not a Brisvane benchmark link.");
  // The limit is checked on the raw link before trimming, so surrounding padding counts against
  // the 200.
  if (code_points(link) > MAX_LINK_CHARACTERS) throw bad;
  while (!link.empty() && is_c0_or_space(link.front())) link.remove_prefix(1);
  while (!link.empty() && is_c0_or_space(link.back())) link.remove_suffix(1);
  // Tabs and line breaks inside the link are dropped rather than refused, so a link wrapped over
  // two lines still parses.
  std::string url;
  for (char c : link) {
    if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
  }

  std::string_view rest = url;
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !iequals_ascii(rest.substr(0, colon), LINK_SCHEME)) throw bad;
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") throw bad;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", or at the end. It is compared exactly, so
  // "handoff:80", "user@handoff" and "HANDOFF" all fail.
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (rest.substr(0, authority_end) != "handoff") throw bad;
  rest.remove_prefix(authority_end);

  // Only an empty trailing "#" or "?" is allowed. For "/id?#", the fragment step leaves "/id?" and
  // the query step then leaves "/id".
  const size_t fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    if (fragment_at + 1 != rest.size()) throw bad;
    rest = rest.substr(0, fragment_at);
  }
  const size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    if (query_at + 1 != rest.size()) throw bad;
    rest = rest.substr(0, query_at);
  }
  // The path must be one slash and the id. "/id/" and "//id" fail the length or character check.
  if (rest.empty() || rest.front() != '/') throw bad;
  const std::string_view id = rest.substr(1);
  if (id.size() != HANDOFF_ID_LENGTH || !std::all_of(id.begin(), id.end(), is_id_char)) throw bad;
  return std::string(id);
}

std::string configured_server(const std::map<std::string, std::string>& environment) {
  auto it = environment.find("BRISVANE_SERVER");
  // An empty value counts as unset and falls back to the default server.
  const bool set = it != environment.end() && !it->second.empty();
  return upload::check_server(set ? it->second : std::string(upload::DEFAULT_SERVER));
}

std::string configured_server() {
  std::map<std::string, std::string> environment;
  // Only this one variable is copied, not the whole environment.
  if (const char* value = std::getenv("BRISVANE_SERVER")) environment["BRISVANE_SERVER"] = value;
  return configured_server(environment);
}

upload::UploadCode exchange_handoff(const std::string& handoff_id, const std::string& server,
                                    const upload::Transport& transport, double timeout_seconds) {
  std::string origin;
  try {
    origin = upload::check_server(server);
  } catch (const UploadRefused& refused) {
    throw HandoffError(refused.what());
  }
  Json body = Json::object();
  body["handoffId"] = handoff_id;
  upload::TransportAnswer answer;
  try {
    answer = transport(origin + HANDOFF_EXCHANGE_PATH, body, timeout_seconds);
  } catch (const net::NetworkError&) {
    throw HandoffError("Could not reach " + origin + ". Check your connection and try the link again.");
  }
  // 401 is tested before the general status test so that it gets its own message.
  if (answer.status == 401) {
    throw HandoffError("This link has expired or was already used. Start again on " + upload::default_site() +
                       "/benchmark.");
  }
  if (answer.status != 201 || !answer.body.is_object()) {
    throw HandoffError("Brisvane could not start an upload (HTTP " + std::to_string(answer.status) +
                       "). Try again later.");
  }
  const HandoffError unexpected("Brisvane sent an unexpected answer. Nothing was uploaded.");
  const Json session = answer.body.value("sessionId", Json());
  const Json token = answer.body.value("token", Json());
  if (!session.is_string() || !token.is_string()) throw unexpected;
  // The code is rebuilt as "<sessionId>.<token>" and checked by parse_upload_code. A malformed
  // pair becomes the generic message instead of UploadRefused's text.
  try {
    return upload::parse_upload_code(session.get<std::string>() + "." + token.get<std::string>());
  } catch (const UploadRefused&) {
    throw unexpected;
  }
}

}  // namespace brisvane
