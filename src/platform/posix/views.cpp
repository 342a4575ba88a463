// Whether a view just mapped is wholly usable (see platform.h): MapViewOfFile
// maps only files sealed against shrinking, no larger than the file, so
// every page of a view is there for as long as it is mapped.
#include "platform/platform.h"

namespace qhb::platform {

bool ViewWhollyCommitted(const void*, std::size_t) { return true; }

}  // namespace qhb::platform
