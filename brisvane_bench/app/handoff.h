// The website handoff: a link brisvane-benchmark://handoff/<id> that the
// service's website opens, exchanged at the app's own configured server for
// a one-time upload code.
//
// The link only carries the id; where the app connects is never taken from
// it. The id is not a credential (the service accepts it once, for ten
// minutes); the upload code it is exchanged for is, and is kept in memory
// only.
#ifndef BRISVANE_APP_HANDOFF_H_
#define BRISVANE_APP_HANDOFF_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "brisvane_bench/upload/upload.h"

namespace brisvane {

inline constexpr const char* LINK_SCHEME = "brisvane-benchmark";
inline constexpr size_t MAX_LINK_CHARACTERS = 200;
inline constexpr size_t HANDOFF_ID_LENGTH = 43;
inline constexpr const char* HANDOFF_EXCHANGE_PATH = "/api/benchmark/handoffs/exchange";

// The handoff id of |link|. The link must be at most 200 characters; after
// surrounding white space and control characters are removed (and tab and
// line breaks inside it dropped, as browsers do), its scheme must be
// "brisvane-benchmark" in any case, its authority exactly "handoff" (no
// user, password or port), with no non-empty query or fragment, and its
// path "/" followed by 43 characters from A-Z, a-z, 0-9, "_" and "-".
// Throws HandoffError "This is not a Brisvane benchmark link." otherwise.
// Pure.
std::string parse_handoff_url(std::string_view link);

// check_server() of BRISVANE_SERVER in |environment|, or of DEFAULT_SERVER
// when it is missing or empty. Throws UploadRefused as check_server() does.
std::string configured_server(const std::map<std::string, std::string>& environment);
// The same for the process's environment.
std::string configured_server();

// Exchanges |handoff_id| at |server| for an upload code: one POST of
// {"handoffId": id} to <origin>/api/benchmark/handoffs/exchange, expecting
// 201 {"sessionId", "token"}. Nothing is retried. Throws HandoffError:
//   check_server()'s refusal message, before any request;
//   "Could not reach <origin>. Check your connection and try the link
//    again." when no answer came;
//   "This link has expired or was already used. Start again on
//    {site}/benchmark." for 401;
//   "Brisvane could not start an upload (HTTP <status>). Try again later."
//    for any other status but 201, or a body that is not an object;
//   "Brisvane sent an unexpected answer. Nothing was uploaded." when
//    sessionId and token are not text forming a valid upload code.
// A 2xx answer whose body is not JSON passes the transport's JsonError
// through unchanged.
upload::UploadCode exchange_handoff(const std::string& handoff_id, const std::string& server,
                                    const upload::Transport& transport = upload::https_transport,
                                    double timeout_seconds = upload::REQUEST_TIMEOUT_SECONDS);

}  // namespace brisvane

#endif  // BRISVANE_APP_HANDOFF_H_
