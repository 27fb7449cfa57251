/*
 * Prepares certificate checks in two steps: roots go into the context's store, then each
 * connection gets the identity its peer must prove. Both steps clear BoringSSL's per-thread error
 * queue after a failed call, so that a later call does not read a stale error.
 */
#include "core/net/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base/ip.hpp"
#include "core/net/tls.hpp"

namespace nv::net {

Error loadTrust(SSL_CTX* c, std::string_view trustPEM) {
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  if (!trustPEM.empty()) {
    BIO* bio = BIO_new_mem_buf(trustPEM.data(), static_cast<long>(trustPEM.size()));
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so x is freed whether or not it was added.
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      X509_free(x);
    }
    BIO_free(bio);
    // Reading stops at the end of the input by failing, so an error is queued even after a good
    // PEM.
    ERR_clear_error();
    if (added == 0) return makeError("tls: no certificates in the trust PEM");
  } else if (SSL_CTX_load_verify_locations(c, kSystemRoots, nullptr) != 1) {
    ERR_clear_error();
  }
  return nullptr;
}

Error setServerIdentity(SSL* s, const std::string& name) {
  if (name.empty()) return nullptr;
  bool ip = IPAddr::parse(name).has_value();
  if (!ip && SSL_set_tlsext_host_name(s, name.c_str()) != 1) {
    ERR_clear_error();
    return makeError("tls: invalid server name");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
              : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (ok != 1) {
    ERR_clear_error();
    return makeError("tls: invalid server name");
  }
  return nullptr;
}

}  // namespace nv::net
