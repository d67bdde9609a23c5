// The store's state, shared with its test fixture.
#pragma once

#include "zvrt_guard.h"

namespace cms_internal {

struct CmsState {
    zvrt::LazyMutex lock;   // "cms mutex": every get, set and delete of every file
};
extern CmsState g_cms;

}  // namespace cms_internal
