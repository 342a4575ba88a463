// The running host, as the module's Node-API imports are bound to it
// (node_api_binding.cpp).
#pragma once

#include "platform/platform.h"

namespace qhb::platform {

// The module whose exports are the host's: libnode.dll where an application
// embeds Node.js, else the main executable; null if neither is found. The
// caller gets a reference of its own (GetModuleHandleEx).
HMODULE TakeHostModule();

}  // namespace qhb::platform
