/*
 * Generates a throwaway CA and a CA-signed server certificate with OpenSSL, and writes both plus
 * the server key as PEM files. It also provides an environment-variable scope guard and a loopback
 * server runner. Keys and certificates live in unique_ptrs that call the OpenSSL free functions.
 * The OpenSSL steps checked through check() throw on failure. ServerThread binds before starting
 * its thread, so port() and url() are valid once the constructor returns.
 */
#include "tests/support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace brisvane::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

KeyPtr new_key() {
  // Generates a P-256 key with OpenSSL 3's EVP_EC_gen.
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context carries the issuer so extensions such as the authority key identifier can refer to
// it. X509_add_ext stores its own copy, so the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for |key| named |common_name|; the caller sets the
// issuer, adds extensions and signs.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  // Version value 2 is X.509 v3, because the field counts from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until 30 days (2592000 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "fopen");
  // With a certificate, only the certificate is written; otherwise the key is written unencrypted.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before ok is checked, so it is closed even when the write failed.
  check(std::fclose(f) == 0 && ok, "PEM write");
}

}  // namespace

TestTls make_test_tls(const fs::path& dir) {
  fs::create_directories(dir);
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), "brisvane test CA", 1);
  // Self-signed: the CA is its own issuer and is signed with its own key below.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  KeyPtr key = new_key();
  CertPtr leaf = new_cert(key.get(), "localhost", 2);
  // The leaf names the CA as issuer and is signed with the CA's key.
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_ext(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  // keyid:always needs the CA's subject key identifier, which was added before the CA was signed.
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  TestTls out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(out.ca_cert, ca.get(), nullptr);
  write_pem(out.server_cert, leaf.get(), nullptr);
  write_pem(out.server_key, nullptr, key.get());
  return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // previous_ stays empty when the variable was unset, so the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ServerThread::ServerThread(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
  // Binding happens before the thread starts, so port_ is known by the time the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the listening loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

ServerThread::~ServerThread() {
  // stop() ends listen_after_bind, which lets join() return.
  server_->stop();
  thread_.join();
}

std::string ServerThread::url(const std::string& scheme, const std::string& host, const std::string& path) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

}  // namespace brisvane::testing
