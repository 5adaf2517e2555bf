// Owners of the crypto library's objects, each freed by the library's own function for its type.
// Declared without the library's headers, so that a header can hold one as a member. An owner is
// used by one thread at a time like any other value.
#pragma once

#include <memory>

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;
struct evp_pkey_ctx_st;
struct evp_pkey_st;

namespace zel::os {

struct OpenSslFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
  void operator()(evp_md_ctx_st* ctx) const;
  void operator()(evp_pkey_ctx_st* ctx) const;
  void operator()(evp_pkey_st* key) const;
};

// e.g. OpenSslOwner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
template <typename T>
using OpenSslOwner = std::unique_ptr<T, OpenSslFree>;

}  // namespace zel::os
