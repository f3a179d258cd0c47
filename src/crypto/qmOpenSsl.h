#pragma once

// Ownership of OpenSSL objects and the translation of OpenSSL's error queue
// into EqmCryptError. The types are only declared here, so headers that hold
// OpenSSL objects do not pull OpenSSL into the layers above.

#include <memory>
#include <string_view>

struct bignum_st;
struct evp_mac_ctx_st;
struct evp_mac_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct evp_pkey_ctx_st;
struct evp_pkey_st;
struct ossl_lib_ctx_st;
struct ossl_param_bld_st;
struct ossl_param_st;

namespace qm {

// The one deleter of every OpenSSL object type the layer holds.
struct TqmOpenSslFree {
  void operator()(bignum_st* p) const noexcept;
  void operator()(evp_mac_ctx_st* p) const noexcept;
  void operator()(evp_mac_st* p) const noexcept;
  void operator()(evp_md_ctx_st* p) const noexcept;
  void operator()(evp_md_st* p) const noexcept;
  void operator()(evp_pkey_ctx_st* p) const noexcept;
  void operator()(evp_pkey_st* p) const noexcept;
  void operator()(ossl_param_bld_st* p) const noexcept;
  void operator()(ossl_param_st* p) const noexcept;
};

template <class T>
using TqmOpenSslPtr = std::unique_ptr<T, TqmOpenSslFree>;

using TqmBigNum = TqmOpenSslPtr<bignum_st>;
using TqmEvpMac = TqmOpenSslPtr<evp_mac_st>;
using TqmEvpMacCtx = TqmOpenSslPtr<evp_mac_ctx_st>;
using TqmEvpMd = TqmOpenSslPtr<evp_md_st>;
using TqmEvpMdCtx = TqmOpenSslPtr<evp_md_ctx_st>;
using TqmEvpPkey = TqmOpenSslPtr<evp_pkey_st>;
using TqmEvpPkeyCtx = TqmOpenSslPtr<evp_pkey_ctx_st>;
using TqmParamBld = TqmOpenSslPtr<ossl_param_bld_st>;
using TqmParams = TqmOpenSslPtr<ossl_param_st>;

// A library context of our own with the default and the legacy provider, for
// the old algorithms (MD4) that only the legacy provider has. The process-wide
// default context stays without them. Created on first use and kept for the
// life of the process; raises EqmCryptError when a provider will not load.
ossl_lib_ctx_st* LegacyLibraryContext();

// The digest algorithm of that name in context (nullptr: the default one),
// fetched once per process and shared: a fetch searches the providers'
// method store, which costs more than hashing a short message.
TqmEvpMd FetchDigest(const char* algorithm, ossl_lib_ctx_st* context = nullptr);

// Empties OpenSSL's error queue of this thread and returns the code of the
// oldest error, the root cause (later ones only wrap it); 0 when none.
unsigned long TakeOpenSslError() noexcept;
// EqmCryptError's code for an OpenSSL error: errno for a system error,
// otherwise OpenSSL's packed library and reason code.
int OpenSslErrorCode(unsigned long error) noexcept;

// Raises EqmCryptError for the root cause on the queue, naming the call that
// failed, and empties the queue so nothing stale reaches the next call.
[[noreturn]] void RaiseOpenSslError(std::string_view function);

inline void CheckOpenSsl(bool ok, std::string_view function) {
  if (!ok) RaiseOpenSslError(function);
}

template <class T>
T* CheckOpenSsl(T* object, std::string_view function) {
  if (object == nullptr) RaiseOpenSslError(function);
  return object;
}

}  // namespace qm
