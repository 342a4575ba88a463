// The extras module: what the package offers beside the add-on's own surface.
// Each feature registers its exports here.
#pragma once

#include "addon/napi.h"

namespace qhb::extras {

// createBridgeObjects, and the inheritance switch spawnPeer needs.
void RegisterBridgeObjects(Napi::Env env, Napi::Object exports);

// HotBridgeWaiter.
void RegisterWaiter(Napi::Env env, Napi::Object exports);

// HotBridgePeer, the peer's end in JavaScript.
void RegisterPeer(Napi::Env env, Napi::Object exports);

}  // namespace qhb::extras
