/*
 * Checks how tls_context picks CA locations from SSL_CERT_FILE and SSL_CERT_DIR, and when it
 * switches to a list of fallback root files. Also checks how count_pem_certificates counts
 * certificates in a file. Each test makes a fresh CA and server certificate in a temporary
 * directory with make_test_tls.
 */
#include "brisvane_bench/net/tls.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane::net {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(TlsContext, UsesTheLocationsOpenSslWouldUse) {
  TempDir dir;
  auto tls = testing::make_test_tls(dir.path());
  ScopedEnv file("SSL_CERT_FILE", tls.ca_cert.string());
  ScopedEnv directory("SSL_CERT_DIR", dir.path().string());
  TlsContext context = tls_context({});
  EXPECT_EQ(context.ca_file, tls.ca_cert.string());
  EXPECT_EQ(context.ca_dir, dir.path().string());
  EXPECT_FALSE(context.fallback);
}

TEST(TlsContext, FallsBackToARootListOnlyWhenTheStoreIsEmpty) {
  TempDir dir;
  auto tls = testing::make_test_tls(dir / "ca");
  fs::create_directories(dir / "empty");
  // The file variable names a file that does not exist and the directory is empty, so the store
  // counts as empty.
  ScopedEnv file("SSL_CERT_FILE", (dir / "missing.pem").string());
  ScopedEnv directory("SSL_CERT_DIR", (dir / "empty").string());

  // Candidates are tried in order: the absent file is skipped and the first existing one becomes
  // ca_file.
  TlsContext fallback = tls_context({(dir / "absent.pem").string(), tls.ca_cert.string()});
  EXPECT_EQ(fallback.ca_file, tls.ca_cert.string());
  EXPECT_TRUE(fallback.fallback);

  // No list found: the configuration stays as it was (and verifies nothing).
  TlsContext unchanged = tls_context({(dir / "absent.pem").string()});
  EXPECT_EQ(unchanged.ca_file, (dir / "missing.pem").string());
  EXPECT_FALSE(unchanged.fallback);

  // A directory of hashed certificates is a non-empty store.
  fs::copy_file(tls.ca_cert, dir / "empty" / "0a1b2c3d.0");
  EXPECT_FALSE(tls_context({tls.ca_cert.string()}).fallback);
}

TEST(TlsContext, CountsCertificatesInPemFiles) {
  TempDir dir;
  auto tls = testing::make_test_tls(dir.path());
  EXPECT_EQ(count_pem_certificates(tls.ca_cert.string()), 1);
  testing::write_text(dir / "two.pem", testing::read_text(tls.ca_cert) + testing::read_text(tls.server_cert));
  EXPECT_EQ(count_pem_certificates((dir / "two.pem").string()), 2);
  // A key file holds no certificate, and a missing file counts as 0 instead of throwing.
  EXPECT_EQ(count_pem_certificates(tls.server_key.string()), 0);
  EXPECT_EQ(count_pem_certificates((dir / "none").string()), 0);
}

}  // namespace
}  // namespace brisvane::net
