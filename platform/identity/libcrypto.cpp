/*
 * Builds the one table of OpenSSL entry points that libcrypto() hands out. When
 * ZEL_LIBCRYPTO_SONAME is defined, open() loads the named shared library at run time and fills a
 * static Crypto by symbol lookup. Otherwise open() points a static Crypto at the linked functions.
 * libcrypto() keeps open()'s result in a function-local static, so the load and lookups happen at
 * most once per process. A failure (nullptr) is also kept, and every later call returns it again.
 */
#include "platform/identity/libcrypto.h"

#include <QDebug>

#ifdef ZEL_LIBCRYPTO_SONAME
#include <dlfcn.h>
#endif

namespace zel::identity {

namespace {

#ifdef ZEL_LIBCRYPTO_SONAME

// Looks one symbol up, casts it to the member's own pointer type and logs a missing name. The
// returned flag lets the && chain below stop at the first gap.
template <typename F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (!slot) qWarning().noquote() << "[identity]" << ZEL_LIBCRYPTO_SONAME << "has no" << name;
  return slot != nullptr;
}

const Crypto* open() {
  // Never closed: keys made from it live as long as the verifier that holds them.
  void* library = dlopen(ZEL_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    qWarning().noquote() << "[identity] cannot open" << ZEL_LIBCRYPTO_SONAME << ":" << (why ? why : "");
    return nullptr;
  }
  // Static, so the returned pointer outlives this call. After a failed lookup the chain stops, the
  // table stays partly filled, and open() returns nullptr instead of it.
  static Crypto c;
  const bool all = find(library, "BN_bin2bn", c.bnBin2bn) && find(library, "BN_free", c.bnFree) &&
                   find(library, "OSSL_PARAM_BLD_new", c.paramBldNew) &&
                   find(library, "OSSL_PARAM_BLD_push_BN", c.paramBldPushBn) &&
                   find(library, "OSSL_PARAM_BLD_to_param", c.paramBldToParam) &&
                   find(library, "OSSL_PARAM_BLD_free", c.paramBldFree) &&
                   find(library, "OSSL_PARAM_free", c.paramFree) &&
                   find(library, "EVP_PKEY_CTX_new_from_name", c.pkeyCtxNewFromName) &&
                   find(library, "EVP_PKEY_CTX_free", c.pkeyCtxFree) &&
                   find(library, "EVP_PKEY_fromdata_init", c.pkeyFromdataInit) &&
                   find(library, "EVP_PKEY_fromdata", c.pkeyFromdata) &&
                   find(library, "EVP_PKEY_get_bits", c.pkeyGetBits) &&
                   find(library, "EVP_PKEY_free", c.pkeyFree) && find(library, "EVP_MD_CTX_new", c.mdCtxNew) &&
                   find(library, "EVP_MD_CTX_free", c.mdCtxFree) &&
                   find(library, "EVP_DigestVerifyInit", c.digestVerifyInit) &&
                   find(library, "EVP_DigestVerify", c.digestVerify) && find(library, "EVP_sha256", c.sha256);
  return all ? &c : nullptr;
}

#else

// Here the functions come from the program's link, so the table is always complete and open()
// cannot fail.
const Crypto* open() {
  static const Crypto c{&::BN_bin2bn,
                        &::BN_free,
                        &::OSSL_PARAM_BLD_new,
                        &::OSSL_PARAM_BLD_push_BN,
                        &::OSSL_PARAM_BLD_to_param,
                        &::OSSL_PARAM_BLD_free,
                        &::OSSL_PARAM_free,
                        &::EVP_PKEY_CTX_new_from_name,
                        &::EVP_PKEY_CTX_free,
                        &::EVP_PKEY_fromdata_init,
                        &::EVP_PKEY_fromdata,
                        &::EVP_PKEY_get_bits,
                        &::EVP_PKEY_free,
                        &::EVP_MD_CTX_new,
                        &::EVP_MD_CTX_free,
                        &::EVP_DigestVerifyInit,
                        &::EVP_DigestVerify,
                        &::EVP_sha256};
  return &c;
}

#endif

}  // namespace

const Crypto* libcrypto() {
  // A function-local static is initialised once even when threads race on the first call, so
  // concurrent first callers share one open() and one result.
  static const Crypto* const table = open();
  return table;
}

}  // namespace zel::identity
