// Where the assistance-data client is found, and its making by initVorn.
#include "vorn_client.h"

#include <atomic>

#include "vorn_internal.h"
#include "vorn_store.h"
#include "zvrt_guard.h"

namespace vemo_vorn {

namespace {
// Keeps one process-wide client pointer, filled when initVorn runs a maker that was registered
// beforehand; without one, initVorn switches the cache on and returns with no client. The mutex
// guards the maker and the in-progress flag, while lookups read the atomic pointer without
// locking.
zvrt::LazyMutex gLock{};
std::atomic<VornClient *> gClient{nullptr};
VornClientMaker gMaker = nullptr;
bool gMaking = false;
}  // namespace

VornClient *vornClient() { return gClient.load(); }

void initVorn() {
    ConcurrentVornInfoCache::instance().setEnabled(true);
    VornClientMaker maker = nullptr;
    {
        zvrt::MutexGuard lock(gLock.get());
        if (gClient.load() != nullptr || gMaking) return;
        if (gMaker == nullptr) {
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "initVorn: no assistance-data client in this program");
            return;
        }
        gMaking = true;
        maker = gMaker;
    }
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "init VORN. version: VORN Client 2.0");
    // The maker runs outside gLock, so it can call vornSetClientMaker or initVorn itself without
    // blocking; gMaking turns a second initVorn away meanwhile.
    VornClient *client = maker();
    {
        zvrt::MutexGuard lock(gLock.get());
        gClient = client;
        gMaking = false;
    }
    if (client != nullptr) MSG_LOG_SPRINTF(MSG_LVL_HIGH, "VORN initialized.");
}

void deinitVorn() { ConcurrentVornInfoCache::instance().setEnabled(false); }

void vornSetClientMaker(VornClientMaker maker) {
    zvrt::MutexGuard lock(gLock.get());
    gMaker = maker;
}

void vornTestingForgetClient() {
    zvrt::MutexGuard lock(gLock.get());
    gClient = nullptr;
    gMaking = false;
}

}  // namespace vemo_vorn
