/*
 * Frees each OpenSSL object type through its own free call, builds one process-wide library
 * context with the default and legacy providers, caches fetched digests by context and name, and
 * turns the thread's OpenSSL error queue into EqmCryptError. LegacyLibraryContext and FetchDigest
 * each guard their static state with a mutex of their own, and RaiseOpenSslError empties the queue
 * before it throws.
 */
#include "crypto/qmOpenSsl.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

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
    // The context is freed when a provider fails to load, and the throw leaves the static in
    // LegacyLibraryContext null, so the next call tries again.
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

TqmEvpMd FetchDigest(const char* algorithm, ossl_lib_ctx_st* context) {
  struct TqmFetched {
    ossl_lib_ctx_st* context;
    std::string name;
    TqmEvpMd md;
  };
  static std::mutex lock;
  // Few names are ever asked for. OpenSSL is set up first, so that its
  // clean-up at exit is registered before this list's and runs after it.
  static std::vector<TqmFetched> fetched =
      (CheckOpenSsl(OPENSSL_init_crypto(0, nullptr) == 1, "OPENSSL_init_crypto"),
       std::vector<TqmFetched>{});
  std::lock_guard guard(lock);
  auto known = std::find_if(fetched.begin(), fetched.end(), [&](const TqmFetched& entry) {
    return entry.context == context && entry.name == algorithm;
  });
  // On a miss the digest is fetched and stored, and the cache keeps its reference for the rest of
  // the process.
  if (known == fetched.end()) {
    TqmEvpMd md(CheckOpenSsl(EVP_MD_fetch(context, algorithm, nullptr), "EVP_MD_fetch"));
    known = fetched.insert(fetched.end(), {context, algorithm, std::move(md)});
  }
  // The count is raised before the cached pointer is wrapped, so the caller's TqmEvpMd can free
  // its reference while the cached one stays alive.
  CheckOpenSsl(EVP_MD_up_ref(known->md.get()) == 1, "EVP_MD_up_ref");
  return TqmEvpMd(known->md.get());
}

unsigned long TakeOpenSslError() noexcept {
  unsigned long error = ERR_peek_error();
  ERR_clear_error();
  return error;
}

int OpenSslErrorCode(unsigned long error) noexcept {
  // A system error carries errno in its reason field; any other error is masked to 31 bits, so the
  // packed code fits a non-negative int.
  if (ERR_SYSTEM_ERROR(error)) return ERR_GET_REASON(error);
  return static_cast<int>(error & 0x7FFFFFFFul);
}

void RaiseOpenSslError(std::string_view function) {
  unsigned long error = TakeOpenSslError();
  int code = OpenSslErrorCode(error);
  // With an empty queue no reason is looked up, and the text falls back to the numeric code, which
  // is 0 then.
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
