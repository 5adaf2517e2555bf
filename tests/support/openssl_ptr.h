// Owners of the crypto library's objects that the test kit makes: keys, certificates, memory
// buffers and digest contexts, each freed by the library's own function for its type.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace zel::testing {

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// e.g. OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;
using KeyPtr = OpenSslPtr<EVP_PKEY>;

}  // namespace zel::testing
