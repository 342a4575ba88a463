// Entry of quorvelle_hot_bridge_extras.node: what the package offers beyond
// the add-on's own surface.
#include "addon/napi.h"
#include "extras/extras.h"

static Napi::Object InitQuorvelleHotBridgeExtras(Napi::Env env, Napi::Object exports) {
  qhb::extras::RegisterWaiter(env, exports);
  return exports;
}

NODE_API_MODULE(quorvelle_hot_bridge_extras, InitQuorvelleHotBridgeExtras)
