/* A libnode.dll that makes the host refuse external buffers as Electron's
 * memory cage does. A process that loads it before the add-on gets it as
 * its Node-API module (the add-on's load-time binding takes libnode.dll
 * first): every export but two jumps to the same function of the host
 * executable, and napi_create_external_arraybuffer and
 * napi_create_external_buffer answer napi_no_external_buffers_allowed.
 * The jumps (forward.S) and the list of names (forward_names.inc) are
 * generated from node-api-headers' list of exports. */
#include <windows.h>

enum { kNoExternalBuffersAllowed = 22 };

static const char* const kNames[] = {
#define QHB_FORWARD(name) #name,
#include "forward_names.inc"
#undef QHB_FORWARD
};

/* Where each jump of forward.S goes, in the order of kNames. */
void* qhb_forward_targets[sizeof(kNames) / sizeof(kNames[0])];

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  HMODULE host = GetModuleHandleW(NULL);
  for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
    qhb_forward_targets[i] = (void*)GetProcAddress(host, kNames[i]);
    if (qhb_forward_targets[i] == NULL) return FALSE;
  }
  return TRUE;
}

/* Both return a napi_status and take no argument they must read. */
int napi_create_external_arraybuffer(void) { return kNoExternalBuffersAllowed; }
int napi_create_external_buffer(void) { return kNoExternalBuffersAllowed; }
