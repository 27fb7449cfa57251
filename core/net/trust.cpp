#include "core/net/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/net/tls.hpp"

namespace nv::net {

Error loadTrust(SSL_CTX* c, std::string_view trustPEM) {
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  if (!trustPEM.empty()) {
    BIO* bio = BIO_new_mem_buf(trustPEM.data(), static_cast<long>(trustPEM.size()));
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) return makeError("tls: no certificates in the trust PEM");
  } else if (SSL_CTX_load_verify_locations(c, kSystemRoots, nullptr) != 1) {
    ERR_clear_error();
  }
  return nullptr;
}

}  // namespace nv::net
