/*
 * Translates errno values into Win32 codes, so callers see one set of errors on both platforms; an
 * unlisted value becomes ERROR_GEN_FAILURE.
 */
#include "errno_map.h"

#include <cerrno>

namespace qhb::platform {

DWORD Win32FromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // On Linux EOPNOTSUPP has the same value, so it lands here too.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOBUFS: return ERROR_INSUFFICIENT_BUFFER;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace qhb::platform
