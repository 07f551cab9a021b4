// The upload command as a person uses it: the built binary, in a
// pseudo-terminal or with a pipe for standard input, against a loopback
// service.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::ScriptedAnswer;
using testing::TempDir;
using Words = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

const std::string kToken = testing::kServiceToken;

// The environment of the child: ours, without proxies and without any
// upload code, plus |extra|.
std::vector<std::string> child_environment(const Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    static const std::set<std::string> dropped = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                                  "ALL_PROXY", "BRISVANE_UPLOAD_CODE"};
    if (!dropped.count(name) && !extra.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

// A child on a pseudo-terminal: what it writes is kept as the transcript
// (the terminal's echo included), and the test types into it.
class PtySession {
 public:
  PtySession(Words argv, const Env& env) {
    std::vector<std::string> environment = child_environment(env);
    std::vector<char*> args = pointers(argv), envp = pointers(environment);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until |text| has appeared after what earlier waits consumed.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (transcript_.find(text, consumed_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !pump(100)) return false;
    }
    consumed_ = transcript_.find(text, consumed_) + text.size();
    return true;
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  // Reads everything up to the child's end and returns its exit status.
  int finish() {
    while (pump(60000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return decode_status(status);
  }
  const std::string& transcript() const { return transcript_; }

 private:
  // False at the end of output.
  bool pump(int timeout_ms) {
    pollfd fd = {master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    transcript_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string transcript_;
  size_t consumed_ = 0;
};

struct Piped {
  int status = -1;
  std::string out, err;
};

// A child whose standard input is a pipe holding |input|.
Piped run_piped(Words argv, const Env& env, const std::string& input) {
  std::vector<std::string> environment = child_environment(env);
  std::vector<char*> args = pointers(argv), envp = pointers(environment);
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());  // small: fits the pipe
  ::close(in[1]);
  Piped result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = decode_status(status);
  return result;
}

class UploadCommandTest : public ::testing::Test {
 protected:
  UploadCommandTest() : run_(tmp_ / "runs" / "20261214T100133Z-3f9a0c1e") {
    testing::write_quick_evidence(run_ / "evidence", testing::quick_files(testing::QuickShape::kPassed));
    evidence::write_run_envelopes(run_, std::vector<std::string>{});
  }

  Words command(const Words& extra) const {
    Words argv = {(testing::binary_dir() / "brisvane-bench").string(), "upload", run_.string(), "--server",
                  service_.origin()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  size_t submissions() const { return service_.count("/api/benchmark/submissions"); }

  // Nothing the command printed or left on disk holds the token.
  void expect_token_nowhere(const std::string& output) {
    EXPECT_EQ(output.find(kToken), std::string::npos) << output;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_file(entry.path()).find(kToken), std::string::npos) << entry.path();
      }
    }
  }

  TempDir tmp_;
  fs::path run_;
  FakeService service_;
};

TEST_F(UploadCommandTest, TypedCodeIsHiddenAndYesUploads) {
  PtySession session(command({}), {});
  ASSERT_TRUE(session.wait_for("Ready to upload the upload-safe result of run 20261214T100133Z-3f9a0c1e:"))
      << session.transcript();
  ASSERT_TRUE(session.wait_for("  model qwen2.5-1.5b-instruct-q4_k_m, outcome COMPLETED, CAN RUN "));
  ASSERT_TRUE(session.wait_for("To upload, agree on https://brisvane.app/benchmark and choose \"Show an upload code "
                               "instead\"."));
  ASSERT_TRUE(session.wait_for("Paste the upload code (input hidden): "));
  session.type(testing::service_code() + "\n");
  ASSERT_TRUE(session.wait_for("Upload to " + service_.origin() + "? [y/N] ")) << session.transcript();
  session.type("Y\n");
  EXPECT_EQ(session.finish(), 0) << session.transcript();
  EXPECT_NE(session.transcript().find("Uploaded: " + service_.origin() + "/benchmark/results/sub-1"),
            std::string::npos)
      << session.transcript();
  EXPECT_NE(session.transcript().find("Trust: UNVERIFIED (assigned by Brisvane). Receipt with your deletion secret: " +
                                      (run_ / "upload-receipt.json").string()),
            std::string::npos);
  EXPECT_NE(session.transcript().find("To delete it later: brisvane-bench upload --delete " + run_.string()),
            std::string::npos);
  EXPECT_EQ(submissions(), 1u);
  expect_token_nowhere(session.transcript());
}

TEST_F(UploadCommandTest, AnythingButYesAtTheQuestionSendsNothing) {
  struct Case {
    std::string answer;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"\n", 0, "Not uploaded."},
      {"no\n", 0, "Not uploaded."},
      {"yess\n", 0, "Not uploaded."},
      {"\x04", 2, "nothing was uploaded"},  // end of input
  };
  for (const Case& c : cases) {
    PtySession session(command({}), {});
    ASSERT_TRUE(session.wait_for("Paste the upload code (input hidden): ")) << session.transcript();
    session.type(testing::service_code() + "\n");
    ASSERT_TRUE(session.wait_for("? [y/N] "));
    session.type(c.answer);
    EXPECT_EQ(session.finish(), c.status) << session.transcript();
    EXPECT_NE(session.transcript().find(c.said), std::string::npos) << session.transcript();
    expect_token_nowhere(session.transcript());
  }
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(UploadCommandTest, AMistypedCodeIsRefusedWithoutEchoingIt) {
  PtySession session(command({}), {});
  ASSERT_TRUE(session.wait_for("Paste the upload code (input hidden): "));
  session.type(std::string(testing::kServiceSession) + "." + kToken.substr(1) + "\n");
  EXPECT_EQ(session.finish(), 1);
  EXPECT_NE(session.transcript().find("NOT UPLOADED: That is not a Brisvane upload code (expected <session>.<token> "
                                      "from brisvane.app)."),
            std::string::npos)
      << session.transcript();
  EXPECT_EQ(session.transcript().find(kToken.substr(1)), std::string::npos);
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(UploadCommandTest, CodeFromTheEnvironmentOrAPipe) {
  const Env with_code = {{"BRISVANE_UPLOAD_CODE", testing::service_code()}};
  const std::string confirm = "error: confirm with --yes when the upload code is not typed interactively\n";
  {
    SCOPED_TRACE("environment without --yes, even on a terminal");
    PtySession session(command({}), with_code);
    EXPECT_EQ(session.finish(), 2);
    EXPECT_NE(session.transcript().find("error: confirm with --yes"), std::string::npos) << session.transcript();
    EXPECT_EQ(session.transcript().find("Paste"), std::string::npos);
  }
  {
    SCOPED_TRACE("pipe without --yes");
    const Piped r = run_piped(command({}), {}, testing::service_code() + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, confirm);
    expect_token_nowhere(r.out + r.err);
  }
  EXPECT_EQ(service_.requests().size(), 0u);
  {
    SCOPED_TRACE("pipe with --yes");
    const Piped r = run_piped(command({"--yes"}), {}, testing::service_code() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Uploaded: "), std::string::npos);
    expect_token_nowhere(r.out + r.err);
  }
  EXPECT_EQ(submissions(), 1u);
  {
    SCOPED_TRACE("already uploaded");
    const Piped r = run_piped(command({"--yes"}), with_code, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Already uploaded: " + service_.origin() +
                         "/benchmark/results/sub-1 (use --resend to send it again).\n");
  }
  EXPECT_EQ(submissions(), 1u);
  {
    SCOPED_TRACE("--resend");
    const Piped r = run_piped(command({"--yes", "--resend"}), with_code, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Uploaded (again; same result): "), std::string::npos) << r.out;
    expect_token_nowhere(r.out + r.err);
  }
  EXPECT_EQ(submissions(), 2u);
}

TEST_F(UploadCommandTest, DeleteTwiceAndNoSecondUpload) {
  const Env with_code = {{"BRISVANE_UPLOAD_CODE", testing::service_code()}};
  ASSERT_EQ(run_piped(command({"--yes"}), with_code, "").status, 0);
  // --delete reads no code and ignores --server.
  const Words del = {(testing::binary_dir() / "brisvane-bench").string(), "upload", run_.string(), "--delete",
                     "--server", "https://elsewhere.example"};
  Piped r = run_piped(del, {}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted from Brisvane: sub-1 (2026-12-15T12:00:00+00:00). Local evidence is unchanged.\n");
  const size_t requests = service_.requests().size();
  r = run_piped(del, {}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Deleted from Brisvane (already deleted earlier): sub-1 (2026-12-15T12:00:00+00:00). Local "
                   "evidence is unchanged.\n");
  // A deleted run is not uploaded again without --resend.
  r = run_piped(command({"--yes"}), with_code, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(service_.requests().size(), requests);
  expect_token_nowhere(r.out + r.err);
}

TEST_F(UploadCommandTest, FailuresAndRefusalsOnStandardError) {
  const Env with_code = {{"BRISVANE_UPLOAD_CODE", testing::service_code()}};
  service_.script("/api/benchmark/submissions", {429, R"({"error": {"code": "RATE_LIMITED", "message": "Slow down"}})"});
  Piped r = run_piped(command({"--yes"}), with_code, "");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "NOT UPLOADED: RATE_LIMITED: Slow down\n"
                   "Your result is kept locally; run the same command again to retry.\n");
  service_.script("/api/benchmark/submissions", {403, ""});
  r = run_piped(command({"--yes"}), with_code, "");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "NOT UPLOADED: ERROR: HTTP 403\n");
  EXPECT_FALSE(fs::exists(run_ / "upload-receipt.json"));
  const size_t requests = service_.requests().size();

  // A server with a password is refused before the question, never shown.
  PtySession session({(testing::binary_dir() / "brisvane-bench").string(), "upload", run_.string(), "--server",
                      "https://me:hunter2@brisvane.app"},
                     {});
  EXPECT_EQ(session.finish(), 1);
  EXPECT_NE(session.transcript().find("NOT UPLOADED: The upload server must be a bare origin such as "
                                      "https://brisvane.app."),
            std::string::npos)
      << session.transcript();
  EXPECT_EQ(session.transcript().find("hunter2"), std::string::npos);
  EXPECT_EQ(session.transcript().find("Paste"), std::string::npos);

  // An envelope edited after the run.
  Json envelope = parse_json(read_file(run_ / "envelope.upload-safe.json"));
  envelope["outcome"]["state"] = "COMPLETED_BETTER";
  write_atomic(run_ / "envelope.upload-safe.json", write_pretty(envelope));
  r = run_piped(command({"--yes"}), with_code, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("NOT UPLOADED: The envelope no longer matches this run's sealed evidence.\n  - ", 0), 0u)
      << r.err;
  EXPECT_EQ(service_.requests().size(), requests);
  expect_token_nowhere(r.out + r.err);
}

}  // namespace
}  // namespace brisvane
