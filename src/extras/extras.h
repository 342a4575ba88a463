// The extras module's own features, which its entry (module.cpp) registers
// beside the classes it takes from src/hot_bridge/.
#pragma once

#include "napi/napi.h"
#include "platform/platform.h"

namespace qhb::extras {

// createBridgeObjects.
void RegisterBridgeObjects(Napi::Env env, Napi::Object exports);

// The six handles of a set `objects` made by createBridgeObjects, mapping
// first, whoever owns them now; throws for anything else or a closed one.
void SetHandles(Napi::Env env, Napi::Value objects, HANDLE (&handles)[6]);

// Windows: createHandOver, with which spawnPeer puts the set's handles into
// the peer once it runs.
void RegisterHandOver(Napi::Env env, Napi::Object exports);

}  // namespace qhb::extras
