/*
 * Defines the deleters where the library's headers are included; the pointer's type picks the
 * overload and so the matching free function.
 */
#include "os/openssl_owner.h"

#include <openssl/evp.h>

namespace zel::os {

void OpenSslFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }
void OpenSslFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }
void OpenSslFree::operator()(evp_pkey_ctx_st* ctx) const { EVP_PKEY_CTX_free(ctx); }
void OpenSslFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

}  // namespace zel::os
