// Error families shared by every subsystem.
//
// Two families exist so that callers can choose what to survive:
//  - ValueError: invalid input values (malformed JSON, a bad policy, a
//    tampered envelope, a refused upload ...). A caller that must survive any
//    bad input catches ValueError as a whole.
//  - ArtifactError: failures to provide a pinned artifact. Each carries a
//    stable code() that is recorded as evidence.
// Messages of both families are safe to show to the user.
#ifndef BRISVANE_CORE_ERRORS_H_
#define BRISVANE_CORE_ERRORS_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisvane {

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Malformed JSON text. kind() tells the causes apart so loaders can phrase
// their own messages; what() is the parser's description.
class JsonError : public ValueError {
 public:
  enum class Kind {
    kSyntax,            // not JSON at all
    kInvalidUtf8,       // bytes that are not UTF-8
    kByteOrderMark,     // a leading U+FEFF
    kNonFiniteConstant, // bare NaN, Infinity or -Infinity
    kNonFiniteNumber,   // a number literal too large to be finite
  };
  JsonError(Kind kind, const std::string& description, std::string constant = {})
      : ValueError(description), kind_(kind), constant_(std::move(constant)) {}
  Kind kind() const { return kind_; }
  // For kNonFiniteConstant: the constant as written ("NaN", "-Infinity").
  const std::string& constant() const { return constant_; }

 private:
  Kind kind_;
  std::string constant_;
};

#define BRISVANE_VALUE_ERROR(Name)          \
  class Name : public ValueError {          \
   public:                                  \
    using ValueError::ValueError;           \
  }

BRISVANE_VALUE_ERROR(SourceError);
BRISVANE_VALUE_ERROR(TraceError);
BRISVANE_VALUE_ERROR(HandoffError);
BRISVANE_VALUE_ERROR(PolicyError);
BRISVANE_VALUE_ERROR(ManifestError);

#undef BRISVANE_VALUE_ERROR

// An upload was refused before anything was sent. reasons() lists what the
// local checks found (rule ids with JSON Pointers, schema or trace
// problems), each safe to print.
class UploadRefused : public ValueError {
 public:
  explicit UploadRefused(const std::string& message, std::vector<std::string> reasons = {})
      : ValueError(message), reasons_(std::move(reasons)) {}
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  std::vector<std::string> reasons_;
};

// A request was attempted and not accepted; the local result is untouched.
// retryable() tells whether the same request may succeed later (network
// failures, 429, 5xx); code() is the service's error code, if it sent one.
class UploadFailed : public ValueError {
 public:
  UploadFailed(const std::string& message, bool retryable, std::optional<std::string> code = std::nullopt)
      : ValueError(message), retryable_(retryable), code_(std::move(code)) {}
  bool retryable() const { return retryable_; }
  const std::optional<std::string>& code() const { return code_; }

 private:
  bool retryable_;
  std::optional<std::string> code_;
};

// The upload-safe check refused an envelope. findings() is the array of
// {"rule", "field"} objects, in the order found.
class PrivacyError : public ValueError {
 public:
  explicit PrivacyError(const std::string& message,
                        nlohmann::ordered_json findings = nlohmann::ordered_json::array())
      : ValueError(message), findings_(std::move(findings)) {}
  const nlohmann::ordered_json& findings() const { return findings_; }

 private:
  nlohmann::ordered_json findings_;
};

// Base of every artifact failure. Subclasses override code() with their
// stable code; the base itself is never raised.
class ArtifactError : public std::runtime_error {
 public:
  explicit ArtifactError(const std::string& message,
                         std::optional<std::string> artifact_id = std::nullopt)
      : std::runtime_error(message), artifact_id_(std::move(artifact_id)) {}
  virtual const char* code() const { return "ARTIFACT_ERROR"; }
  const std::optional<std::string>& artifact_id() const { return artifact_id_; }

  // {"code": ..., "artifactId": ... or null, "message": ...}
  nlohmann::ordered_json as_evidence() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code();
    out["artifactId"] = artifact_id_ ? nlohmann::ordered_json(*artifact_id_) : nullptr;
    out["message"] = what();
    return out;
  }

 private:
  std::optional<std::string> artifact_id_;
};

}  // namespace brisvane

#endif  // BRISVANE_CORE_ERRORS_H_
