// Certificates for loopback HTTPS servers in tests.
//
// make_test_tls() creates a fresh certificate authority and a server
// certificate it signed for "localhost", 127.0.0.1 and ::1, and writes them
// as PEM files. A client trusts the server by loading ca_cert, for instance
// through SSL_CERT_FILE (see ScopedEnv). Keys are EC P-256, so creating them
// takes milliseconds; nothing is cached between calls.
#ifndef BRISVANE_TESTS_SUPPORT_TEST_TLS_H_
#define BRISVANE_TESTS_SUPPORT_TEST_TLS_H_

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace brisvane::testing {

namespace fs = std::filesystem;

struct TestTls {
  fs::path ca_cert;      // the authority's certificate (PEM)
  fs::path server_cert;  // the server's certificate (PEM)
  fs::path server_key;   // the server's private key (PEM, unencrypted)
};

// Writes ca.pem, server.pem and server-key.pem into |dir| (created when
// missing). The certificates are valid from one hour ago for 30 days.
// Throws std::runtime_error when OpenSSL fails.
TestTls make_test_tls(const fs::path& dir);

// Sets (or, with std::nullopt, removes) one environment variable for the
// lifetime of the object and restores the previous state afterwards.
// Not thread-safe, like setenv itself.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Runs a configured cpp-httplib server (httplib::Server for plain HTTP,
// httplib::SSLServer for HTTPS) on 127.0.0.1 and an ephemeral port in a
// background thread. Register every route before handing the server over.
// The destructor stops the server and joins the thread.
class ServerThread {
 public:
  explicit ServerThread(std::unique_ptr<httplib::Server> server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  // "{scheme}://{host}:{port}{path}".
  std::string url(const std::string& scheme, const std::string& host, const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_SUPPORT_TEST_TLS_H_
