#include "crypto/qmOpenSsl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include <mutex>

#include <string>

#include "crypto/qmCryptUtils.h"

namespace qm {

void TqmOpenSslFree::operator()(bignum_st* p) const noexcept { BN_free(p); }
void TqmOpenSslFree::operator()(evp_mac_ctx_st* p) const noexcept { EVP_MAC_CTX_free(p); }
void TqmOpenSslFree::operator()(evp_mac_st* p) const noexcept { EVP_MAC_free(p); }
void TqmOpenSslFree::operator()(evp_md_ctx_st* p) const noexcept { EVP_MD_CTX_free(p); }
void TqmOpenSslFree::operator()(evp_md_st* p) const noexcept { EVP_MD_free(p); }
void TqmOpenSslFree::operator()(evp_pkey_ctx_st* p) const noexcept { EVP_PKEY_CTX_free(p); }
void TqmOpenSslFree::operator()(evp_pkey_st* p) const noexcept { EVP_PKEY_free(p); }
void TqmOpenSslFree::operator()(ossl_param_bld_st* p) const noexcept { OSSL_PARAM_BLD_free(p); }
void TqmOpenSslFree::operator()(ossl_param_st* p) const noexcept { OSSL_PARAM_free(p); }

namespace {

ossl_lib_ctx_st* NewLegacyLibraryContext() {
  OSSL_LIB_CTX* ctx = CheckOpenSsl(OSSL_LIB_CTX_new(), "OSSL_LIB_CTX_new");
  // Providers loaded here stay loaded for as long as the context lives, which
  // is the rest of the process.
  if (OSSL_PROVIDER_load(ctx, "default") == nullptr ||
      OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
    OSSL_LIB_CTX_free(ctx);
    RaiseOpenSslError("OSSL_PROVIDER_load");
  }
  return ctx;
}

}  // namespace

ossl_lib_ctx_st* LegacyLibraryContext() {
  static std::mutex lock;
  static ossl_lib_ctx_st* context = nullptr;
  std::lock_guard guard(lock);
  if (context == nullptr) context = NewLegacyLibraryContext();
  return context;
}

unsigned long TakeOpenSslError() noexcept {
  unsigned long error = ERR_peek_error();
  ERR_clear_error();
  return error;
}

int OpenSslErrorCode(unsigned long error) noexcept {
  if (ERR_SYSTEM_ERROR(error)) return ERR_GET_REASON(error);
  return static_cast<int>(error & 0x7FFFFFFFul);
}

void RaiseOpenSslError(std::string_view function) {
  unsigned long error = TakeOpenSslError();
  int code = OpenSslErrorCode(error);
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  std::string text(function);
  if (reason != nullptr && *reason != '\0') {
    text += " failed: ";
    text += reason;
  } else {
    text += " error - " + std::to_string(code);
  }
  RaiseCryptErrorText(text, code);
}

}  // namespace qm
