// node-addon-api, configured once for both modules and the test kit:
// Node-API version 8 and native exceptions, so that a thrown Napi::Error
// reaches JavaScript through the library's guard at every callback boundary.
#pragma once

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#ifndef NAPI_CPP_EXCEPTIONS
#define NAPI_CPP_EXCEPTIONS
#endif
#define NODE_ADDON_API_DISABLE_DEPRECATED
// An environment that is being torn down (a worker terminated, or exiting,
// while one of our callbacks runs) can neither run JavaScript nor take an
// exception back; without this the library's error path ends the process.
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS

#include <napi.h>
