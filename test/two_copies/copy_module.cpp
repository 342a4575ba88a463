// Stands in for the modules of another copy of the package: it binds to the
// platform library as theirs do, built against another version of it, and
// (with QHB_COPY_CHECKS) makes their check when it starts. With
// QHB_COPY_USES_ADDITION it uses the function a later version adds; without,
// only what every version has. Exports { abi, addition }.
#include <node_api.h>

#include <string>

#include "platform/library_check.h"
#include "platform/library/qhb_platform.h"

#ifdef QHB_COPY_USES_ADDITION
extern "C" QHB_PLATFORM_API uint32_t qhb_copies_addition(void);
#endif

namespace {

napi_value Init(napi_env env, napi_value exports) {
#ifdef QHB_COPY_CHECKS
  const std::string mismatch = qhb::platform::PlatformLibraryMismatch();
  if (!mismatch.empty()) {
    napi_throw_error(env, nullptr, ("quorvelle-hot-bridge: " + mismatch).c_str());
    return nullptr;
  }
#endif
  std::uint32_t added = 0;
#ifdef QHB_COPY_USES_ADDITION
  added = qhb_copies_addition();
#endif
  napi_value abi;
  napi_value addition;
  if (napi_create_uint32(env, qhb_platform_abi(), &abi) != napi_ok) return nullptr;
  if (napi_create_uint32(env, added, &addition) != napi_ok) return nullptr;
  if (napi_set_named_property(env, exports, "abi", abi) != napi_ok) return nullptr;
  if (napi_set_named_property(env, exports, "addition", addition) != napi_ok) return nullptr;
  return exports;
}

}  // namespace

NAPI_MODULE(qhb_copy, Init)
