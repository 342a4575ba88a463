// The extras module's features, one registration function each.
#pragma once

#include "addon/napi.h"

namespace qhb::extras {

void RegisterWaiter(Napi::Env env, Napi::Object exports);

}  // namespace qhb::extras
