// The upload command: re-proves a run's upload-safe envelope, obtains the
// one-time code from the environment, a hidden prompt or standard input,
// asks for confirmation and sends it; or deletes an earlier upload.
//
// The code's token never reaches any output: it is read without echo on a
// terminal, never taken from the command line, and every message about it
// is a fixed text.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/core/terminal.h"
#include "brisvane_bench/evidence/trace.h"
#include "brisvane_bench/upload/upload.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// A member of the envelope for the summary lines: text as it is, anything
// else as JSON, a missing one as UNKNOWN.
std::string field(const Json& document, const std::string& pointer) {
  const Json* value = evidence::find_pointer(document, pointer);
  if (value == nullptr) return "UNKNOWN";
  return value->is_string() ? value->get<std::string>() : write_one_line(*value);
}

std::string member_text(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "UNKNOWN";
  const Json& value = object[key];
  return value.is_string() ? value.get<std::string>() : write_one_line(value);
}

std::string lower_trimmed(std::string text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  text = text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int delete_mode(const fs::path& run_dir) {
  const Json answer = upload::delete_upload(run_dir);
  const bool already = answer.value("alreadyDeleted", false) == true;
  say("Deleted from Brisvane" + std::string(already ? " (already deleted earlier)" : "") + ": " +
      member_text(answer, "submissionId") + " (" + member_text(answer, "deletedAt") +
      "). Local evidence is unchanged.");
  return 0;
}

int upload_mode(const ParsedArgs& args, const fs::path& run_dir) {
  const std::string server = args.option("--server").value_or(upload::DEFAULT_SERVER);
  if (!args.flag("--resend")) {
    if (std::optional<Json> receipt = upload::load_receipt(run_dir)) {
      say("Already uploaded: " + member_text(*receipt, "resultUrl") +
          " (use --resend to send it again).");
      return 0;
    }
  }

  const Json envelope = upload::prepare(run_dir);
  say("Ready to upload the upload-safe result of run " + field(envelope, "/source/runId") + ":");
  say("  model " + field(envelope, "/model/id") + ", outcome " + field(envelope, "/outcome/state") + ", CAN RUN " +
      field(envelope, "/classification/canRun/verdict") + ", USABLE " +
      field(envelope, "/classification/usable/verdict"));
  say("  checked locally: schema, trace against sealed evidence, privacy scan -- see " +
      (run_dir / upload::UPLOAD_SAFE).string());
  // Checked before anything is shown or asked: the question below names the
  // server, and a --server carrying a password must never be echoed.
  const std::string origin = upload::check_server(server);

  const char* from_env = std::getenv("BRISVANE_UPLOAD_CODE");
  const bool env_code = from_env != nullptr && *from_env != '\0';
  const bool interactive = !env_code && stdin_is_terminal();
  std::optional<std::string> text;
  if (env_code) {
    text = from_env;
  } else if (interactive) {
    say("To upload, agree on https://" + upload::default_site() +
        "/benchmark and choose \"Show an upload code instead\".");
    text = read_hidden_line("Paste the upload code (input hidden): ");
  } else {
    text = read_stdin_line();
  }
  const upload::UploadCode code = upload::parse_upload_code(text.value_or(""));

  if (!args.flag("--yes")) {
    if (!interactive) {
      std::fflush(stdout);
      std::fputs("error: confirm with --yes when the upload code is not typed interactively\n", stderr);
      return 2;
    }
    std::fputs(("Upload to " + origin + "? [y/N] ").c_str(), stdout);
    const std::optional<std::string> answer = read_stdin_line();
    if (!answer) {
      std::fputs("\nerror: no answer to the question; nothing was uploaded\n", stderr);
      return 2;
    }
    const std::string word = lower_trimmed(*answer);
    if (word != "y" && word != "yes") {
      say("Not uploaded.");
      return 0;
    }
  }

  const Json receipt = upload::upload(run_dir, code, server);
  const bool again = receipt.value("replayed", false) == true;
  say("Uploaded" + std::string(again ? " (again; same result)" : "") + ": " +
      member_text(receipt, "resultUrl"));
  say("Trust: " + member_text(receipt, "trust") +
      " (assigned by Brisvane). Receipt with your deletion secret: " +
      (run_dir / upload::RECEIPT).string());
  say("To delete it later: brisvane-bench upload --delete " + run_dir.string());
  return 0;
}

}  // namespace

int run_upload_command(const ParsedArgs& args) {
  const fs::path run_dir = args.positional("run_dir");
  try {
    return args.flag("--delete") ? delete_mode(run_dir) : upload_mode(args, run_dir);
  } catch (const UploadRefused& refused) {
    std::fflush(stdout);
    std::fprintf(stderr, "NOT UPLOADED: %s\n", refused.what());
    for (const std::string& reason : refused.reasons()) std::fprintf(stderr, "  - %s\n", reason.c_str());
    return 1;
  } catch (const UploadFailed& failed) {
    std::fflush(stdout);
    std::fprintf(stderr, "NOT UPLOADED: %s\n", failed.what());
    if (failed.retryable()) std::fputs("Your result is kept locally; run the same command again to retry.\n", stderr);
    return failed.retryable() ? 5 : 4;
  }
}

}  // namespace brisvane
