/* An rtld-audit library (LD_AUDIT) that makes the host refuse external
 * buffers as Electron's memory cage does: every call of
 * napi_create_external_arraybuffer or napi_create_external_buffer through a
 * library's symbol binding answers napi_no_external_buffers_allowed.
 * A preloaded definition could not do it: node defines Node-API in its own
 * executable, which comes first in the lookup order. */
#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>
#include <string.h>

enum { kNoExternalBuffersAllowed = 22 };

unsigned int la_version(unsigned int version) { return version < LAV_CURRENT ? version : LAV_CURRENT; }

unsigned int la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
  (void)map;
  (void)lmid;
  (void)cookie;
  return LA_FLG_BINDTO | LA_FLG_BINDFROM;
}

/* Both functions return a napi_status and take no argument it must read. */
static int Refuse(void) { return kNoExternalBuffersAllowed; }

uintptr_t la_symbind64(Elf64_Sym* sym, unsigned int ndx, uintptr_t* refcook, uintptr_t* defcook, unsigned int* flags,
                       const char* symname) {
  (void)ndx;
  (void)refcook;
  (void)defcook;
  (void)flags;
  if (strcmp(symname, "napi_create_external_arraybuffer") == 0 || strcmp(symname, "napi_create_external_buffer") == 0) {
    return (uintptr_t)&Refuse;
  }
  return sym->st_value;
}
