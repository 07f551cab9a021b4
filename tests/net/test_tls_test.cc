// The test certificate helper itself: a client that trusts the generated CA
// can talk to a server using the generated certificate, by name and address.
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane::testing {
namespace {

// Serves until destroyed, so a failed assertion that leaves the test early
// still stops and joins the server thread.
class ServingThread {
 public:
  explicit ServingThread(httplib::Server& server) : server_(server), thread_([this] { server_.listen_after_bind(); }) {
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ServingThread() {
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server& server_;
  std::thread thread_;
};

TEST(TestTls, ServerCertificateVerifiesAgainstGeneratedAuthority) {
  TempDir dir;
  TestTls tls = make_test_tls(dir.path());
  httplib::SSLServer server(tls.server_cert.c_str(), tls.server_key.c_str());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  ServingThread serving(server);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    httplib::SSLClient client(host, port);
    // The name is verified against the certificate but never looked up: a
    // root file system without /etc/hosts cannot resolve "localhost".
    client.set_hostname_addr_map({{"localhost", "127.0.0.1"}});
    client.set_ca_cert_path(tls.ca_cert.c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Get("/x");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "ok");
  }
}

}  // namespace
}  // namespace brisvane::testing
