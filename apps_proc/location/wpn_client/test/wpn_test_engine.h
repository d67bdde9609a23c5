// The client tests' engine: it gives the serving cells and observations it
// was set up with and records every result injected.
#pragma once

#include <string.h>

#include <mutex>
#include <vector>

#include "loc_eng_api.h"
#include "wpn_protocol.h"

namespace wpn_test {

using namespace vemo_wpnwwan;

// Stands in for the location engine in the client's tests. EngineContext replaces its base's
// engine object with a FakeEngine, whose calls copy out the preset records and append each
// injected result to a vector. gLock is shared by every FakeEngine, so an injection and a count of
// injections never overlap.
inline std::mutex gLock;

struct FakeEngine : VemoApiBase {
    FakeEngine(const MsgTask *task, ContextBase *ctx) : VemoApiBase(task, 0, ctx) {}
    int32_t getWpnEntryList(void *out, uint32_t size) override {
        std::lock_guard<std::mutex> l(gLock);
        // Only a buffer of exactly the list's size is filled; otherwise nothing is copied.
        if (size != sizeof observed) return LOC_API_INVALID_PARAMETER;
        memcpy(out, &observed, size);
        return 0;
    }
    int32_t getWpnEntrySummary(void *out, uint32_t size) override {
        std::lock_guard<std::mutex> l(gLock);
        ++summaryCalls;
        if (size != sizeof serving) return LOC_API_INVALID_PARAMETER;
        memcpy(out, &serving, size);
        // The cells are copied out even when the call is set to fail.
        return servingFails ? 1 : 0;
    }
    int32_t injectVornTData(const void *record, uint32_t size) override {
        std::lock_guard<std::mutex> l(gLock);
        if (size != sizeof(WpnResultRecord)) return LOC_API_INVALID_PARAMETER;
        WpnResultRecord r;
        memcpy(&r, record, size);
        injected.push_back(r);
        return 0;
    }
    size_t injectedCount() {
        std::lock_guard<std::mutex> l(gLock);
        return injected.size();
    }
    WpnObservationList observed{};
    WpnServingCellList serving{};
    bool servingFails = false;
    int summaryCalls = 0;
    std::vector<WpnResultRecord> injected;
};

struct EngineContext : ContextBase {
    explicit EngineContext(const MsgTask *task) : ContextBase(task, 0, "wpn-test") {
        // The base's object goes first; engine then keeps the fake's own type, so tests reach its
        // fields.
        delete mVemoApi;
        mVemoApi = engine = new FakeEngine(task, this);
    }
    FakeEngine *engine;
};


}  // namespace wpn_test
