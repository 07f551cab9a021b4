// Field-level provenance of an envelope body.
//
// Adapters never place a value in a body directly: every value goes through
// a Tracer, which records beside it the source file, the JSON Pointer of the
// value in that file and the transform that produced the body value.
// verify_trace() re-derives every traced value from the source bytes and
// reports any body leaf that no entry accounts for.
//
// Building operations throw TraceError (or let a SourceError of the run
// directory through); nothing here writes to disk.
#ifndef BRISVANE_EVIDENCE_TRACE_H_
#define BRISVANE_EVIDENCE_TRACE_H_

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::evidence {

inline constexpr const char* UNKNOWN = "UNKNOWN";

// Top-level envelope keys that are not body.
extern const std::set<std::string> METADATA_KEYS;
// The only body fields where an adapter may write a label of its own.
extern const std::set<std::string> CONSTANT_FIELDS;
// The transform names.
extern const std::vector<std::string> TRANSFORMS;

// Source key to envelope key, per rename table.
using RenameTable = std::vector<std::pair<std::string, std::string>>;
extern const std::map<std::string, RenameTable> RENAME_TABLES;
// Source word to envelope word, per map table.
extern const std::map<std::string, std::map<std::string, std::string>> MAP_TABLES;

// ---- JSON Pointer (RFC 6901) ----

// Reference tokens of |pointer|; the empty pointer gives none. Throws
// TraceError "Invalid JSON Pointer: '<pointer>'" without a leading "/".
std::vector<std::string> split_pointer(const std::string& pointer);
// "/" + each token escaped ("~" -> "~0", "/" -> "~1"); empty for no tokens.
std::string join_pointer(const std::vector<std::string>& tokens);
std::string escape_token(const std::string& token);

// The value |pointer| denotes. Array tokens are ASCII digits below the
// length (leading zeros accepted, "-" never). Throws TraceError
// "Pointer <pointer> does not resolve".
const Json& resolve_pointer(const Json& document, const std::string& pointer);
// As resolve_pointer, but nullptr instead of an error.
const Json* find_pointer(const Json& document, const std::string& pointer);
// A copy of the value |pointer| denotes, or null when any step is missing.
Json value_or_null(const Json& document, const std::string& pointer);

// Writes |value| into the object |document|, creating missing parents (an
// array when the next token is all digits, else an object). In an array the
// last token may equal the length (append). Throws TraceError
// "Cannot replace the document root" and "Field written twice: <pointer>".
void set_pointer(Json& document, const std::string& pointer, Json value);

// The comparison form: sorted keys, ", " and ": ", non-ASCII raw, shortest
// round-trip floats (1.0 stays 1.0). Throws ValueError for NaN/infinities.
std::string canonical_json(const Json& value);

// The value as a literal in messages: strings in single quotes, None, True.
std::string literal(const Json& value);

// ---- Transforms ----

// Applies "identity", "rename:<table>" or "map:<table>" to |value|. Throws
// TraceError for unknown tables, values missing from a map table, uncovered
// rename keys and transforms without a source.
Json apply_transform(const std::string& transform, const Json& value);

// ---- Building ----

// Builds an envelope body value by value, recording a trace entry for each.
// Holds a reference to |run|, which must outlive it. Not thread-safe.
class Tracer {
 public:
  explicit Tracer(ReadOnlyRunDirectory& run) : run_(run) {}

  // Makes a file outside the run directory available under |name|.
  void register_external(const std::string& name, const fs::path& path);

  // The parsed JSON of a source, parsed once per Tracer.
  const Json& document(const std::string& name);

  // Resolves |pointer| in |file|, applies |transform|, writes the result at
  // |field| and records {field, from: "<file>#<pointer>", transform}.
  const Json& take(const std::string& field, const std::string& file, const std::string& pointer,
                   const std::string& transform = "identity");

  // An adapter's own label; only at CONSTANT_FIELDS, else TraceError
  // "Adapter constants are not allowed at <field>".
  void constant(const std::string& field, const Json& value);

  // Writes "UNKNOWN" with the reason the source never recorded the value.
  void unrecorded(const std::string& field, const std::string& note);

  // An empty object or array for later traced writes; records no entry.
  void container(const std::string& field, Json value);

  const Json& body() const { return body_; }
  const Json& entries() const { return entries_; }

 private:
  void record(const std::string& field, Json from, const std::string& transform);

  ReadOnlyRunDirectory& run_;
  Json body_ = Json::object();
  Json entries_ = Json::array();
  std::map<std::string, fs::path> external_;
  std::map<std::string, Json> documents_;
};

// ---- Verification ----

// Every problem found when re-deriving |envelope|'s body from |run_dir| (and
// the external files under |external_root|), in the order found; empty when
// everything is accounted for. Throws only SourceError "Run directory not
// found: <path>".
std::vector<std::string> verify_trace(const Json& envelope, const fs::path& run_dir,
                                      const std::optional<fs::path>& external_root = std::nullopt);

// Applies the path scrubber to every string inside |value| (object keys
// unchanged).
Json scrub_strings(const Json& value);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_TRACE_H_
