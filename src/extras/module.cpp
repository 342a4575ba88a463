// Entry of quorvelle_hot_bridge_extras.node: what the package offers beside
// the add-on's own surface.
#include "extras/extras.h"
#include "hot_bridge/bridge_peer.h"
#include "hot_bridge/loop_session.h"
#include "hot_bridge/waiter.h"
#include "napi/errors.h"

static Napi::Object InitQuorvelleHotBridgeExtras(Napi::Env env, Napi::Object exports) {
  // What this module adds beyond the add-on carries codes on its errors.
  qhb::EnableErrorCodes();
  qhb::ThrowUnlessPlatformLibraryFits(env);
  qhb::extras::RegisterBridgeObjects(env, exports);
  exports.Set("HotBridgeWaiter", qhb::HotBridgeWaiter::DefineClass(env));
  exports.Set("HotBridgeLoopSession", qhb::HotBridgeLoopSession::DefineClass(env));
  // The peer's end in JavaScript.
  exports.Set("HotBridgePeer", qhb::HotBridgePeer::DefineClass(env));
#ifdef _WIN32
  qhb::extras::RegisterHandOver(env, exports);
#endif
  return exports;
}

NODE_API_MODULE(quorvelle_hot_bridge_extras, InitQuorvelleHotBridgeExtras)
