// Entry of quorvelle_hot_bridge_extras.node.
#include "extras/extras.h"

static Napi::Object InitQuorvelleHotBridgeExtras(Napi::Env env, Napi::Object exports) {
  qhb::extras::RegisterBridgeObjects(env, exports);
  qhb::extras::RegisterWaiter(env, exports);
  qhb::extras::RegisterPeer(env, exports);
#ifdef _WIN32
  qhb::extras::RegisterHandOver(env, exports);
#endif
  return exports;
}

NODE_API_MODULE(quorvelle_hot_bridge_extras, InitQuorvelleHotBridgeExtras)
