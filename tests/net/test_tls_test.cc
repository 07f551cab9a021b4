// The test certificate helper itself: a client that trusts the generated CA
// can talk to a server using the generated certificate, by name and address.
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane::testing {
namespace {

TEST(TestTls, ServerCertificateVerifiesAgainstGeneratedAuthority) {
  TempDir dir;
  TestTls tls = make_test_tls(dir.path());
  httplib::SSLServer server(tls.server_cert.c_str(), tls.server_key.c_str());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient client(host, port);
    client.set_ca_cert_path(tls.ca_cert.c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Get("/x");
    ASSERT_TRUE(res) << host << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "ok");
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace brisvane::testing
