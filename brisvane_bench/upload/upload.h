// The upload client: re-proves a Quick run's upload-safe envelope, sends it
// to the service with a one-time upload code, keeps the receipt beside the
// run and deletes the upload again with that receipt.
//
// Nothing leaves the machine before every local check has passed: prepare()
// is pure file work, and upload() runs it in full before it even looks at
// the server. The upload code's token is a secret: it goes into the request
// body and nowhere else (no message, no receipt, no printable form).
//
// The protocol, on the service's origin:
//   POST /api/benchmark/submissions  {"sessionId", "token", "envelope"}
//        -> 200/201 {"status": "ACCEPTED", "submissionId", "deletionSecret",
//                    "resultPath", "trust", "replayed", ...}
//   POST /api/benchmark/deletions    {"submissionId", "deletionSecret"}
//        -> 200 {"submissionId", "deletedAt", ...}
// Any other answer is an error; see failure_from_answer().
#ifndef BRISVANE_UPLOAD_UPLOAD_H_
#define BRISVANE_UPLOAD_UPLOAD_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "brisvane_bench/upload/transport.h"

namespace brisvane::upload {

namespace fs = std::filesystem;

// The service's public HTTPS origin: where uploads go unless told otherwise
// and the website the messages point to. A build setting
// (BRISVANE_DEFAULT_SERVER in CMake), not a constant of any one command.
extern const char* const DEFAULT_SERVER;
// The host of DEFAULT_SERVER ("brisvane.app"), as the messages name it.
std::string default_site();

inline constexpr const char* UPLOAD_SAFE = evidence::UPLOAD_SAFE_ENVELOPE_FILE;
inline constexpr const char* RECEIPT = "upload-receipt.json";
inline constexpr size_t MAX_BODY_BYTES = 262144;
// The envelope alone may use all but 1 KiB of a request.
inline constexpr size_t MAX_ENVELOPE_BYTES = MAX_BODY_BYTES - 1024;
inline constexpr double REQUEST_TIMEOUT_SECONDS = 30.0;
inline constexpr const char* SUBMISSIONS_PATH = "/api/benchmark/submissions";
inline constexpr const char* DELETIONS_PATH = "/api/benchmark/deletions";

// A one-time upload code: "<session id>.<token>". Immutable. Its printable
// form is "<session id>.<redacted>"; only token() gives the secret, for the
// request body.
class UploadCode {
 public:
  UploadCode(std::string session_id, std::string token)
      : session_id_(std::move(session_id)), token_(std::move(token)) {}
  const std::string& session_id() const { return session_id_; }
  const std::string& token() const { return token_; }
  std::string printable() const { return session_id_ + ".<redacted>"; }

 private:
  std::string session_id_;
  std::string token_;
};

inline std::ostream& operator<<(std::ostream& out, const UploadCode& code) { return out << code.printable(); }

// Parses a pasted code. Surrounding white space is ignored; the rest must be
// a session id of 8-4-4-4-12 lower-case hexadecimal digits, ".", and a token
// of exactly 43 characters from A-Z, a-z, 0-9, "_" and "-".
// Throws UploadRefused "That is not a Brisvane upload code (expected
// <session>.<token> from {site})." (the text itself is never repeated).
UploadCode parse_upload_code(std::string_view text);

// The origin "<scheme>://<host and port as given>" of |url|, scheme in lower
// case, a trailing "/" dropped. Throws UploadRefused:
//   "The upload server must be an https:// URL."  not a URL, or not https
//       (http is accepted for localhost, 127.0.0.1 and ::1 only);
//   "The upload server must be a bare origin such as https://{site}."
//       a user name, password, query, fragment, empty host, or a path
//       other than "" and "/".
// Neither message repeats the URL, which may hold a password.
std::string check_server(std::string_view url);

// Loads <run_dir>/envelope.upload-safe.json and re-proves it: a regular
// file, JSON, the upload-safe representation, a Quick run, valid against the
// envelope schema, its trace re-derived from <run_dir>/evidence, a clean
// privacy scan with |known_identifiers| (default: this machine's), and no
// longer than MAX_ENVELOPE_BYTES in the request form. Never touches the
// network. Throws UploadRefused, first failure wins:
//   "This run has no upload-safe envelope (the privacy check refused it when
//    the run finished)." / "This run has no upload-safe envelope."
//   "The upload-safe envelope cannot be read." (reason: the system's)
//   "The upload-safe envelope is not valid JSON." (reason: the parser's)
//   "Only the upload-safe representation can be uploaded."
//   "Only Quick runs can be uploaded."
//   "This run's sealed evidence is missing, so the envelope cannot be
//    checked against it."
//   "The envelope no longer matches this run's sealed evidence." (reasons:
//    "schema: ..." and "trace: ...", the first 20)
//   "The privacy check found data that could identify you or this
//    machine." (reasons: "<rule> at <field>", all)
//   "The envelope is larger than the server accepts."
// Also ValueError when the envelope schema itself cannot be loaded.
Json prepare(const fs::path& run_dir,
             const std::optional<std::vector<std::string>>& known_identifiers = std::nullopt);

// Sends the run's re-proven envelope to |server| and returns the receipt it
// wrote to <run_dir>/upload-receipt.json: {"server": origin, every member of
// the acceptance answer in its order, "resultUrl": origin + resultPath},
// written privately (0600, temporary sibling, one rename). Order: prepare(),
// check_server(), one request. Throws:
//   UploadRefused  from prepare() or check_server(); nothing was sent;
//   UploadFailed   "Could not reach <origin> (<kind>). Your result is kept
//                  locally; run the same command again to retry."
//                  (retryable) when no answer came;
//                  failure_from_answer() for any answer but a 200/201
//                  object whose "status" is "ACCEPTED";
//                  "<origin> sent an answer that is not JSON, so no receipt
//                  was written." or "<origin> accepted the upload without
//                  saying where the result is, so no receipt was written."
//                  (not retryable) for an unreadable success answer;
//   FileError      when the receipt cannot be written.
// An existing receipt is replaced only after an accepted submission. Any
// place the service's answer repeats the token is stored as "<redacted>".
Json upload(const fs::path& run_dir, const UploadCode& code, const std::string& server,
            const Transport& transport = https_transport,
            const std::optional<std::vector<std::string>>& known_identifiers = std::nullopt,
            double timeout_seconds = REQUEST_TIMEOUT_SECONDS);

// Deletes the upload recorded in <run_dir>/upload-receipt.json at the server
// the receipt names (never another) and returns the service's answer; a
// receipt that already holds a deletion returns that answer with
// "alreadyDeleted": true and sends nothing. On success the receipt is
// rewritten privately with "deletionSecret": null and "deleted": answer.
// Throws:
//   UploadRefused  "No upload receipt for this run, so there is nothing to
//                  delete from here."; "The upload receipt of this run is
//                  not valid JSON." / "... cannot be read."; check_server()'s
//                  refusals of the receipt's "server"; nothing was sent;
//   UploadFailed   "Could not reach <origin> (<kind>); try again."
//                  (retryable); failure_from_answer() for any status but
//                  200; "<origin> sent an answer that is not JSON, so the
//                  receipt was not changed." (not retryable) for a 200
//                  whose body is not a JSON object;
//   FileError      when the receipt cannot be rewritten.
Json delete_upload(const fs::path& run_dir, const Transport& transport = https_transport,
                   double timeout_seconds = REQUEST_TIMEOUT_SECONDS);

// The receipt of |run_dir| when one exists, for callers that only read it.
// Throws UploadRefused when it exists but is not a readable JSON object.
std::optional<Json> load_receipt(const fs::path& run_dir);

// True for the statuses worth trying again later: 429 and 500 or more.
bool retryable(long status);

// The UploadFailed for an answer that is not a success: from the answer's
// "error" object (when it is one) its "code", "message" (default
// "HTTP <status>") and, of the first 10 "details", those that are objects
// as "<rule> at <field>"; the message reads "<code or ERROR>: <message>"
// plus " (<details joined by "; ">)" when there are any. A redirect thus
// gives "ERROR: HTTP 302".
UploadFailed failure_from_answer(long status, const Json& answer);

}  // namespace brisvane::upload

#endif  // BRISVANE_UPLOAD_UPLOAD_H_
