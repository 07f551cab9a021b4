// The shared TLS client setup used by every network call the program makes.
//
// Trust comes from the operating system's store, found the way OpenSSL
// finds it: SSL_CERT_FILE and SSL_CERT_DIR when set, else OpenSSL's default
// file and directory. libcurl does not read those variables itself, so the
// resolved locations are handed to it explicitly. When that store holds no
// certificate at all (a minimal system without a CA package), the first
// Mozilla root list in PEM form found at a well-known place is used
// instead; when none is found the configuration stays as it is and every
// handshake fails to verify. Certificate and host name verification are
// never switched off, by any option.
//
// Thread safety: pure functions of the environment and the file system.
#ifndef BRISVANE_NET_TLS_H_
#define BRISVANE_NET_TLS_H_

#include <string>
#include <vector>

typedef void CURL;

namespace brisvane::net {

struct TlsContext {
  std::string ca_file;  // PEM bundle of trusted roots; empty for none
  std::string ca_dir;   // OpenSSL hashed certificate directory; empty for none
  bool fallback = false;  // ca_file is the fallback root list
};

// Builds a fresh client configuration (see above).
TlsContext tls_context();

// As tls_context(), with the fallback candidates given (for tests); the
// default list is fallback_root_lists().
TlsContext tls_context(const std::vector<std::string>& fallback_candidates);

// Well-known locations of the Mozilla root list in PEM form, most common
// first (Debian/Ubuntu, Fedora/RHEL, openSUSE, Alpine/macOS).
const std::vector<std::string>& fallback_root_lists();

// Number of certificates in a PEM file (0 when it is missing or unreadable).
int count_pem_certificates(const std::string& path);

// Configures |handle| for verified TLS 1.2 or later with |tls| as its trust
// store: the "HTTPS handler" every connection is built with.
void apply_tls(CURL* handle, const TlsContext& tls);

// apply_tls(handle, tls_context()).
void configure_https(CURL* handle);

}  // namespace brisvane::net

#endif  // BRISVANE_NET_TLS_H_
