/*
 * Implements the upload client declared in upload.h. The local checks (parse_upload_code,
 * check_server and prepare) all run before any request; then upload() and delete_upload() each
 * make one Transport call and record the outcome in the run's receipt file. The receipt is the
 * only state the two share: upload() writes it after an accepted submission, and delete_upload()
 * reads the server and deletion secret from it and rewrites it once the service confirms. Any
 * message or receipt built from the service's answer during an upload is scrubbed of the token
 * before it is thrown or written.
 */
#include "brisvane_bench/upload/upload.h"

#include <algorithm>

#include "brisvane_bench/artifacts/url.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"

#ifndef BRISVANE_DEFAULT_SERVER
// Used only when the build supplies no value of its own; default_site() and every message that
// names the site derive from this text.
#define BRISVANE_DEFAULT_SERVER "https://brisvane.app"
#endif

namespace brisvane::upload {

const char* const DEFAULT_SERVER = BRISVANE_DEFAULT_SERVER;

namespace {

// Caps the schema and trace reasons that prepare() attaches to one refusal; privacy findings are
// not capped.
constexpr size_t kMaxTraceReasons = 20;
// Caps how many entries of an error answer's "details" array failure_from_answer() reads.
constexpr size_t kMaxDetails = 10;
constexpr const char* kRedacted = "<redacted>";

// The six ASCII white-space characters, tested directly, so trim() gives the same result under any
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only lower-case digits are accepted, so a session id written with "A"-"F" is refused rather than
// normalised.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Checks the 8-4-4-4-12 layout: 36 characters, hyphens at indices 8, 13, 18 and 23, and lower-case
// hex in the other 32 places.
bool is_session_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  return true;
}

// A member of |object| as text for a message: strings as they are, anything
// else (or a missing member) as its JSON literal.
std::string text_of(const Json& object, const char* key) {
  // A finding that is not an object, such as a bare string, yields "null" rather than throwing, so
  // it still produces a reason line.
  if (!object.is_object()) return "null";
  auto it = object.find(key);
  if (it == object.end()) return "null";
  return it->is_string() ? it->get<std::string>() : write_one_line(*it);
}

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
  // An empty needle would match at every position, so it leaves the text unchanged.
  if (needle.empty()) return;
  // The search resumes after the inserted text, so a secret that occurs inside the replacement is
  // never matched again and cannot loop.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
}

// |value| with every occurrence of |secret| in member names and strings
// replaced. Iterative, so a deeply nested answer cannot exhaust the stack.
Json redact(Json value, const std::string& secret) {
  // The stack holds the nodes still to visit. An object's children are pushed only after that
  // object has been rebuilt, so each pointer refers to a node that stays in the result.
  std::vector<Json*> pending = {&value};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      std::string text = node->get<std::string>();
      if (text.find(secret) != std::string::npos) {
        replace_all(text, secret, kRedacted);
        *node = text;
      }
    } else if (node->is_array()) {
      for (Json& item : *node) pending.push_back(&item);
    } else if (node->is_object()) {
      bool renamed = false;
      // The member names are scanned first, and the object is rebuilt only when one of them holds
      // the secret; other objects keep their members as they are.
      for (auto it = node->begin(); it != node->end(); ++it) renamed |= it.key().find(secret) != std::string::npos;
      if (renamed) {
        Json copy = Json::object();
        for (auto it = node->begin(); it != node->end(); ++it) {
          std::string key = it.key();
          replace_all(key, secret, kRedacted);
          // The values are moved out of the old object, which is replaced right after.
          copy[key] = std::move(it.value());
        }
        *node = std::move(copy);
      }
      // The children are pushed from the rebuilt object, so their own strings and names are
      // redacted too.
      for (auto it = node->begin(); it != node->end(); ++it) pending.push_back(&it.value());
    }
  }
  return value;
}

// The service's message and error code can quote the token it was sent. Both are scrubbed here,
// while the original retryable flag is kept.
UploadFailed redacted(const UploadFailed& failure, const std::string& secret) {
  std::string message = failure.what();
  replace_all(message, secret, kRedacted);
  std::optional<std::string> code = failure.code();
  if (code) replace_all(*code, secret, kRedacted);
  return UploadFailed(message, failure.retryable(), code);
}

// Reads a small JSON file of the run for the messages below.
Json read_run_json(const fs::path& path, const std::string& unreadable, const std::string& not_json) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const FileError& e) {
    // The system's error text becomes the single reason, with the caller's message as the
    // headline; a parse failure below is reported the same way.
    throw UploadRefused(unreadable, {e.what()});
  }
  try {
    return parse_json(text);
  } catch (const JsonError& e) {
    throw UploadRefused(not_json, {e.what()});
  }
}

void write_receipt(const fs::path& run_dir, const Json& receipt) {
  // The receipt is pretty-printed with non-ASCII escaped and goes through write_private, because
  // it holds the deletion secret.
  write_private(run_dir / RECEIPT, write_pretty(receipt, /*ensure_ascii=*/true));
}

bool is_regular(const fs::path& path) {
  // The error_code overload turns a stat failure into false instead of an exception, so an
  // unreadable path counts as absent.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string default_site() {
  std::string_view server = DEFAULT_SERVER;
  const size_t start = server.find("://");
  if (start != std::string_view::npos) server.remove_prefix(start + 3);
  return std::string(server.substr(0, server.find('/')));
}

UploadCode parse_upload_code(std::string_view text) {
  const std::string_view code = trim(text);
  const size_t dot = code.find('.');
  // The first "." must sit at index 36 and be followed by exactly 43 token characters, 80
  // characters in all. A second "." fails because "." is not a token character.
  const bool valid = dot == 36 && is_session_id(code.substr(0, dot)) && code.size() == dot + 1 + 43 &&
                     std::all_of(code.begin() + dot + 1, code.end(), is_token_char);
  if (!valid) {
    // The pasted text is not quoted here, since it holds the secret token.
    throw UploadRefused("That is not a Brisvane upload code (expected <session>.<token> from " + default_site() +
                        ").");
  }
  return UploadCode(std::string(code.substr(0, dot)), std::string(code.substr(dot + 1)));
}

std::string check_server(std::string_view url) {
  // Both refusals are built up front, so every branch throws one of the same two messages, and
  // neither message contains |url|.
  const UploadRefused not_https("The upload server must be an https:// URL.");
  const UploadRefused not_bare("The upload server must be a bare origin such as https://" + default_site() + ".");
  const std::optional<artifacts::Url> parsed = artifacts::parse_url(url);
  if (!parsed || !parsed->has_authority) throw not_https;
  const std::string scheme = parsed->scheme_lower();
  const std::string host = parsed->host_lower();
  // Plain http is allowed only for these three loopback host names; every other host must use
  // https.
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (scheme != "https" && !(scheme == "http" && loopback)) throw not_https;
  // An empty query or fragment (a bare "?" or "#") is tolerated; user info of any kind is not.
  const bool extra = parsed->userinfo.has_value() || (parsed->query && !parsed->query->empty()) ||
                     (parsed->fragment && !parsed->fragment->empty());
  if (extra || parsed->host.empty() || !(parsed->path.empty() || parsed->path == "/")) throw not_bare;
  // The authority exactly as written: the URL holds no user info, so it is
  // the host and any port.
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return scheme + "://" + std::string(rest);
}

Json prepare(const fs::path& run_dir, const std::optional<std::vector<std::string>>& known_identifiers) {
  const fs::path path = run_dir / UPLOAD_SAFE;
  if (!is_regular(path)) {
    std::error_code ec;
    // The refusal file matters only when the envelope is missing, and then only to tell the user
    // why.
    const bool refused = fs::exists(run_dir / evidence::REFUSAL_FILE, ec);
    throw UploadRefused(std::string("This run has no upload-safe envelope") +
                        (refused ? " (the privacy check refused it when the run finished)." : "."));
  }
  const Json envelope = read_run_json(path, "The upload-safe envelope cannot be read.",
                                      "The upload-safe envelope is not valid JSON.");

  // Each check throws on failure, so every later check sees an envelope that already passed all
  // the earlier ones.
  const Json* representation = evidence::find_pointer(envelope, "/envelope/representation");
  if (representation == nullptr || *representation != evidence::REPRESENTATION_UPLOAD_SAFE) {
    throw UploadRefused("Only the upload-safe representation can be uploaded.");
  }
  const Json* protocol = evidence::find_pointer(envelope, "/source/protocol");
  if (protocol == nullptr || *protocol != "brisvane-quick-v1") throw UploadRefused("Only Quick runs can be uploaded.");

  const fs::path evidence_dir = run_dir / "evidence";
  std::error_code ec;
  if (!fs::is_directory(evidence_dir, ec)) {
    throw UploadRefused("This run's sealed evidence is missing, so the envelope cannot be checked against it.");
  }
  std::vector<std::string> problems;
  // Schema errors and trace problems are gathered into one list, so a single refusal reports both
  // kinds. validate_envelope() sits outside the try, so its own exceptions propagate.
  for (const std::string& error : evidence::validate_envelope(envelope)) problems.push_back("schema: " + error);
  try {
    for (const std::string& problem : evidence::verify_trace(envelope, evidence_dir)) {
      problems.push_back("trace: " + problem);
    }
  } catch (const ValueError& e) {
    problems.push_back(std::string("trace: ") + e.what());
  }
  if (!problems.empty()) {
    if (problems.size() > kMaxTraceReasons) problems.resize(kMaxTraceReasons);
    throw UploadRefused("The envelope no longer matches this run's sealed evidence.", std::move(problems));
  }

  // The privacy scan runs only on an envelope that already matches its evidence; every finding
  // becomes a reason.
  const Json findings = evidence::scan(envelope, known_identifiers);
  if (!findings.empty()) {
    std::vector<std::string> reasons;
    for (const Json& finding : findings) reasons.push_back(text_of(finding, "rule") + " at " + text_of(finding, "field"));
    throw UploadRefused("The privacy check found data that could identify you or this machine.", std::move(reasons));
  }

  // The size is measured with the same serialisation the transport sends, which leaves 1 KiB of
  // MAX_BODY_BYTES for the rest of the body.
  if (request_body_text(envelope).size() > MAX_ENVELOPE_BYTES) {
    throw UploadRefused("The envelope is larger than the server accepts.");
  }
  return envelope;
}

// Rate limiting and server errors count as retryable; 3xx answers and every other 4xx do not.
bool retryable(long status) { return status == 429 || status >= 500; }

UploadFailed failure_from_answer(long status, const Json& answer) {
  std::optional<std::string> code;
  std::string message = "HTTP " + std::to_string(status);
  std::vector<std::string> details;
  // Any answer that is not an object with an "error" member, including a null body, falls back to
  // the status alone.
  const Json* error = answer.is_object() && answer.contains("error") ? &answer["error"] : nullptr;
  if (error != nullptr && error->is_object()) {
    if (auto it = error->find("code"); it != error->end() && !it->is_null()) {
      // A non-string code is kept as its JSON literal, so 42 becomes "42".
      code = it->is_string() ? it->get<std::string>() : write_one_line(*it);
    }
    if (auto it = error->find("message"); it != error->end() && !it->is_null()) {
      message = it->is_string() ? it->get<std::string>() : write_one_line(*it);
    }
    if (auto it = error->find("details"); it != error->end() && it->is_array()) {
      // Non-object entries among the first ten are skipped, not replaced, so fewer than ten
      // reasons can appear.
      for (size_t i = 0; i < it->size() && i < kMaxDetails; ++i) {
        const Json& detail = (*it)[i];
        if (detail.is_object()) details.push_back(text_of(detail, "rule") + " at " + text_of(detail, "field"));
      }
    }
  }
  // For example, a 400 with
  // {"error":{"code":"BAD","message":"m","details":[{"rule":"r","field":"f"}]}} gives "BAD: m (r
  // at f)", and a 503 with an empty body gives "ERROR: HTTP 503", marked retryable.
  std::string text = (code ? *code : "ERROR") + ": " + message;
  if (!details.empty()) {
    text += " (";
    for (size_t i = 0; i < details.size(); ++i) text += (i ? "; " : "") + details[i];
    text += ")";
  }
  return UploadFailed(text, retryable(status), code);
}

Json upload(const fs::path& run_dir, const UploadCode& code, const std::string& server, const Transport& transport,
            const std::optional<std::vector<std::string>>& known_identifiers, double timeout_seconds) {
  // prepare() runs before check_server(), so a bad run is refused even when the server is also
  // wrong; neither call touches the network.
  Json envelope = prepare(run_dir, known_identifiers);
  const std::string origin = check_server(server);

  Json body = Json::object();
  // This request body is the only place the token is put.
  body["sessionId"] = code.session_id();
  body["token"] = code.token();
  body["envelope"] = std::move(envelope);
  TransportAnswer answer;
  try {
    answer = transport(origin + SUBMISSIONS_PATH, body, timeout_seconds);
  } catch (const net::NetworkError& e) {
    // The failure is marked retryable, and no receipt is written on this path.
    throw UploadFailed("Could not reach " + origin + " (" + failure_kind(e) +
                           "). Your result is kept locally; run the same command again to retry.",
                       true);
  } catch (const JsonError&) {
    // The parser's description may quote the answer, which is not ours to
    // repeat; the status alone would not help the reader either.
    throw UploadFailed(origin + " sent an answer that is not JSON, so no receipt was written.", false);
  }

  // Acceptance needs all three: a 200 or 201, an object body, and "status" equal to "ACCEPTED".
  // value() gives null when the member is missing.
  const bool accepted = (answer.status == 200 || answer.status == 201) && answer.body.is_object() &&
                        answer.body.value("status", Json()) == "ACCEPTED";
  // The failure is scrubbed of the token because the service's error text may repeat what it was
  // sent.
  if (!accepted) throw redacted(failure_from_answer(answer.status, answer.body), code.token());
  const Json result_path = answer.body.value("resultPath", Json());
  // A missing or non-string resultPath throws before any file is written, so an earlier receipt
  // stays in place.
  if (!result_path.is_string()) {
    throw UploadFailed(origin + " accepted the upload without saying where the result is, so no receipt was written.",
                       false);
  }

  Json receipt = Json::object();
  receipt["server"] = origin;
  // The answer's "server" and "resultUrl" are skipped here, so the answer cannot override the
  // values built from the checked origin.
  for (auto it = answer.body.begin(); it != answer.body.end(); ++it) {
    if (it.key() != "server" && it.key() != "resultUrl") receipt[it.key()] = it.value();
  }
  receipt["resultUrl"] = origin + result_path.get<std::string>();
  // The whole receipt, member names and strings alike, is scrubbed before it reaches disk.
  receipt = redact(std::move(receipt), code.token());
  write_receipt(run_dir, receipt);
  return receipt;
}

std::optional<Json> load_receipt(const fs::path& run_dir) {
  const fs::path path = run_dir / RECEIPT;
  // A missing receipt is not an error; only one that exists but cannot be read or parsed throws.
  if (!is_regular(path)) return std::nullopt;
  Json receipt = read_run_json(path, "The upload receipt of this run cannot be read.",
                               "The upload receipt of this run is not valid JSON.");
  // Valid JSON that is not an object, such as an array, is refused with the same headline and a
  // "not an object" reason.
  if (!receipt.is_object()) throw UploadRefused("The upload receipt of this run is not valid JSON.", {"not an object"});
  return receipt;
}

Json delete_upload(const fs::path& run_dir, const Transport& transport, double timeout_seconds) {
  std::optional<Json> loaded = load_receipt(run_dir);
  if (!loaded) throw UploadRefused("No upload receipt for this run, so there is nothing to delete from here.");
  Json receipt = std::move(*loaded);
  // Any non-null "deleted" marks a finished deletion. A non-object value is answered as an empty
  // object so that "alreadyDeleted" can be added.
  if (auto it = receipt.find("deleted"); it != receipt.end() && !it->is_null()) {
    Json answer = it->is_object() ? *it : Json::object();
    answer["alreadyDeleted"] = true;
    return answer;
  }
  const Json server = receipt.value("server", Json());
  // The receipt's server is re-checked like user input; a missing or non-string value becomes ""
  // and is refused as not https.
  const std::string origin = check_server(server.is_string() ? server.get<std::string>() : std::string());

  Json body = Json::object();
  // Missing members are sent as null.
  body["submissionId"] = receipt.value("submissionId", Json());
  body["deletionSecret"] = receipt.value("deletionSecret", Json());
  TransportAnswer answer;
  try {
    answer = transport(origin + DELETIONS_PATH, body, timeout_seconds);
  } catch (const net::NetworkError& e) {
    throw UploadFailed("Could not reach " + origin + " (" + failure_kind(e) + "); try again.", true);
  } catch (const JsonError&) {
    throw UploadFailed(origin + " sent an answer that is not JSON, so the receipt was not changed.", false);
  }
  // Unlike in upload(), this failure is not redacted, since no upload token takes part in a
  // deletion.
  if (answer.status != 200) throw failure_from_answer(answer.status, answer.body);
  if (!answer.body.is_object()) {
    throw UploadFailed(origin + " sent an answer that is not JSON, so the receipt was not changed.", false);
  }
  // The secret is cleared only once the deletion is confirmed. The stored answer lets a later call
  // return it without sending a request.
  receipt["deletionSecret"] = nullptr;
  receipt["deleted"] = answer.body;
  write_receipt(run_dir, receipt);
  return answer.body;
}

}  // namespace brisvane::upload
