/* A libnode.dll that makes the host refuse external buffers as Electron's
 * memory cage does. A process that loads it before the add-on gets it as
 * its Node-API module (the add-on's load-time binding takes libnode.dll
 * first): every export but two jumps to the same function of the host
 * executable, and napi_create_external_arraybuffer and
 * napi_create_external_buffer answer napi_no_external_buffers_allowed.
 * The list of names (forward_names.inc) and the jumps (forward_jumps.inc)
 * are generated from node-api-headers' list of exports. */
#include <windows.h>

enum { kGenericFailure = 9, kNoExternalBuffersAllowed = 22 };

static int NotInThisHost(void) { return kGenericFailure; }

static const char* const kNames[] = {
#define QHB_FORWARD(name) #name,
#include "forward_names.inc"
#undef QHB_FORWARD
};

/* Where each jump goes, in the order of kNames. */
void* qhb_forward_targets[sizeof(kNames) / sizeof(kNames[0])];

/* One exported function a name: an indirect jump through its target, so
 * that the host's function runs with the caller's arguments untouched. */
__asm__(
#include "forward_jumps.inc"
);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  HMODULE host = GetModuleHandleW(NULL);
  for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
    qhb_forward_targets[i] = (void*)GetProcAddress(host, kNames[i]);
    /* The list may name functions newer than the host. */
    if (qhb_forward_targets[i] == NULL) qhb_forward_targets[i] = (void*)&NotInThisHost;
  }
  return TRUE;
}

/* Both return a napi_status and take no argument they must read. */
int napi_create_external_arraybuffer(void) { return kNoExternalBuffersAllowed; }
int napi_create_external_buffer(void) { return kNoExternalBuffersAllowed; }
