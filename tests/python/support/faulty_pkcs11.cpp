// A PKCS#11 module for tests that stands in front of a real one (VORL_FAULTY_PKCS11_TARGET, the
// test token's module) and forwards every call to it, except for two faults a test switches on
// through the environment at the time of the call:
//   VORL_FAULTY_PKCS11_NO_EDDSA  the token does not offer CKM_EDDSA;
//   VORL_FAULTY_PKCS11_FLIP      one bit of every signature flips on its way back, as a fault in the
//                                device or on the bus would do.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>

namespace {

CK_FUNCTION_LIST g_functions;
CK_FUNCTION_LIST_PTR g_target = nullptr;

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
  CK_RV rv = g_target->C_Sign(session, data, data_len, signature, signature_len);
  if (rv == CKR_OK && signature != nullptr && *signature_len > 40 && std::getenv("VORL_FAULTY_PKCS11_FLIP")) {
    signature[40] ^= 0x01;
  }
  return rv;
}

CK_RV mechanism_info(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  if (type == CKM_EDDSA && std::getenv("VORL_FAULTY_PKCS11_NO_EDDSA")) return CKR_MECHANISM_INVALID;
  return g_target->C_GetMechanismInfo(slot, type, info);
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (g_target == nullptr) {
    const char* target = std::getenv("VORL_FAULTY_PKCS11_TARGET");
    void* library = target != nullptr ? dlopen(target, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto get = library != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"))
                                  : nullptr;
    if (get == nullptr || get(&g_target) != CKR_OK) return CKR_GENERAL_ERROR;
    g_functions = *g_target;
    g_functions.C_Sign = sign;
    g_functions.C_GetMechanismInfo = mechanism_info;
  }
  *out = &g_functions;
  return CKR_OK;
}
