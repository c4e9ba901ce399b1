#pragma once
// The few OpenSSL functions that check Google ID tokens, reached through a table instead of
// the program's link.
//
// Only a deployment with Google sign-in ever checks an RS256 signature, yet a program linked
// with libcrypto maps and relocates that large library before main() on every start (about a
// millisecond, a noticeable share of the time to the first frame). Where the build can name
// the shared library (ELF systems: ZEL_LIBCRYPTO_SONAME), libcrypto() opens it on first use
// and looks the functions up; elsewhere the table simply points at the linked functions.
//
// libcrypto() returns nullptr when the library cannot be opened or lacks one of the functions
// (the caller then refuses the key set, as for a key it cannot load). The first call opens the
// library; later calls return the same table. Any thread; the table never changes.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace zel::identity {

struct Crypto {
  decltype(&::BN_bin2bn) bnBin2bn;
  decltype(&::BN_free) bnFree;
  decltype(&::OSSL_PARAM_BLD_new) paramBldNew;
  decltype(&::OSSL_PARAM_BLD_push_BN) paramBldPushBn;
  decltype(&::OSSL_PARAM_BLD_to_param) paramBldToParam;
  decltype(&::OSSL_PARAM_BLD_free) paramBldFree;
  decltype(&::OSSL_PARAM_free) paramFree;
  decltype(&::EVP_PKEY_CTX_new_from_name) pkeyCtxNewFromName;
  decltype(&::EVP_PKEY_CTX_free) pkeyCtxFree;
  decltype(&::EVP_PKEY_fromdata_init) pkeyFromdataInit;
  decltype(&::EVP_PKEY_fromdata) pkeyFromdata;
  decltype(&::EVP_PKEY_get_bits) pkeyGetBits;
  decltype(&::EVP_PKEY_free) pkeyFree;
  decltype(&::EVP_MD_CTX_new) mdCtxNew;
  decltype(&::EVP_MD_CTX_free) mdCtxFree;
  decltype(&::EVP_DigestVerifyInit) digestVerifyInit;
  decltype(&::EVP_DigestVerify) digestVerify;
  decltype(&::EVP_sha256) sha256;
};

const Crypto* libcrypto();

}  // namespace zel::identity
