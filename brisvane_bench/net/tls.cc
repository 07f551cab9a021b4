#include "brisvane_bench/net/tls.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace brisvane::net {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : (fallback ? fallback : "");
}

// True when |dir| holds at least one entry named like OpenSSL's hashed
// links ("5ad8a5d6.0"); the directory is searched lazily during a
// handshake, so the names are the only cheap sign of content.
bool has_hashed_certificates(const std::string& dir) {
  static const std::regex kHashed("[0-9a-f]{8}\\.[0-9]+");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), kHashed)) return true;
  }
  return false;
}

}  // namespace

int count_pem_certificates(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  int count = 0;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  std::fclose(f);
  return count;
}

const std::vector<std::string>& fallback_root_lists() {
  static const std::vector<std::string> kLists = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, macOS
      "/usr/share/ca-certificates/mozilla/cacert.pem",
  };
  return kLists;
}

TlsContext tls_context() { return tls_context(fallback_root_lists()); }

TlsContext tls_context(const std::vector<std::string>& fallback_candidates) {
  // The same lookup as OpenSSL's default verify paths, made explicit.
  TlsContext tls;
  tls.ca_file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  tls.ca_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (count_pem_certificates(tls.ca_file) > 0 || has_hashed_certificates(tls.ca_dir)) return tls;
  for (const std::string& candidate : fallback_candidates) {
    if (count_pem_certificates(candidate) > 0) {
      tls.ca_file = candidate;
      tls.fallback = true;
      break;
    }
  }
  return tls;
}

void apply_tls(CURL* handle, const TlsContext& tls) {
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Unset locations are passed as null so libcurl does not fall back to
  // its own compiled-in bundle behind our back.
  curl_easy_setopt(handle, CURLOPT_CAINFO, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_CAPATH, tls.ca_dir.empty() ? nullptr : tls.ca_dir.c_str());
  // Proxies speaking TLS are verified against the same store.
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, tls.ca_dir.empty() ? nullptr : tls.ca_dir.c_str());
#ifdef _WIN32
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

void configure_https(CURL* handle) { apply_tls(handle, tls_context()); }

}  // namespace brisvane::net
