// The location control tests: the engine's aiding data, terrestrial
// positioning over the cellular network and assistance downloads through
// the control interface, and the energy query through the test client.
#include "location_control_api.h"
#include "location_demo.h"
#include "location_demo_state.h"

namespace {

using loc_demo::line;
using loc_demo::say;

// Runs location-engine control operations on request and prints their progress. The operations go
// through one control instance, created on first use and kept in g_ctl. The aiding-data and
// WPN/WWAN tests block on an event flag that the control response callback sets, while the VORN
// ones return right after their call. loctest_wpn_signal_init has to come before such a wait,
// because it creates that flag, along with a separate client whose callbacks only print and which
// answers the energy query.
struct ControlState {
    LocationControlAPI *control = nullptr;
    // Set only once createInstance has succeeded, so control is non-null whenever this is 1.
    uint8_t created = 0;
    LocationAPI *test_client = nullptr;
    // Guards the creation of both test_client and signal, so that each is made once.
    bool signal_up = false;
    zvrt_kernel_event_flags signal{};
};
ControlState g_ctl;

// Wakes the test blocked in waiting_test. The two arguments are not passed on, so the waiter
// learns only that a response has arrived.
void loctest_control_response_callback(int32_t, uint32_t) {
    line("LOC CONTROL API CALLBACK : RESPONSE\n");
    zvrt_kernel_event_flags_set(&g_ctl.signal, 1, ZVRT_EVENT_FLAGS_OR);
}

void loctest_capabilities_callback(LocationAPI *, uint32_t) { line("LOC API CALLBACK : CAPABILITIES\n"); }
void loctest_response_callback(LocationAPI *, int32_t, uint32_t) { line("LOC API CALLBACK : RESPONSE\n"); }
void loctest_collective_response_callback(LocationAPI *, size_t, const uint8_t *, const uint32_t *) {
    line("LOC API CALLBACK : COLLECTIVE RESPONSE\n");
}
void loctest_meta_data_callback(LocationAPI *, const EngineMetaRecord &m) {
    line("LOC API CALLBACK : METADATA\n");
    // The flags are widened to pointer width first, because %p takes a pointer and not an integer.
    say("META DATA FLAGS: %p\n", reinterpret_cast<void *>(static_cast<uintptr_t>(m.flags)));
    say("energy since last boot: 0x%x%x\n", static_cast<unsigned>(m.energySinceLastBoot >> 32),
        static_cast<unsigned>(m.energySinceLastBoot));
    say("energy since first boot: 0x%x%x\n", static_cast<unsigned>(m.energySinceFirstBoot >> 32),
        static_cast<unsigned>(m.energySinceFirstBoot));
}

// The instance, made on first use; null after printing the text.
LocationControlAPI *instance(const char *null_text) {
    if (g_ctl.created) return g_ctl.control;
    LocationControlCallbacks callbacks{8, loctest_control_response_callback};
    LocationControlAPI *c = LocationControlAPI::createInstance(callbacks);
    // A failed creation leaves created at 0, so the next test tries again instead of keeping a
    // null instance.
    if (c == nullptr) {
        line(null_text);
        return nullptr;
    }
    g_ctl.control = c;
    g_ctl.created = 1;
    return c;
}

// The tests that wait for the control response.
int32_t waiting_test(const char *first, const char *null_text, const char *before, void (LocationControlAPI::*op)(),
                     const char *success) {
    if (first != nullptr) line(first);
    // The flag has to exist before the operation starts, since the response callback sets it and
    // the wait below reads it.
    loctest_wpn_signal_init();
    LocationControlAPI *c = instance(null_text);
    if (c == nullptr) return -1;
    if (before != nullptr) line(before);
    (c->*op)();
    line("Waiting on Callback..\n");
    // Blocks with no time-out until the response callback sets bit 1. The bit is cleared on
    // return, so the next test waits for its own response.
    loc_demo::wait_bit(&g_ctl.signal);
    line(success);
    return 0;
}

// Unlike waiting_test, this returns as soon as the call is made: 0 means that an instance existed
// and the operation was invoked.
int32_t vorn(const char *what, void (LocationControlAPI::*op)()) {
    if (!g_ctl.created) line("Creating Location controll API\n");
    LocationControlAPI *c = instance("pLocationControlAPI is NULL in gnssDeleteAidingDataCachedLocation!\n");
    if (c == nullptr) return -1;
    line(what);
    (c->*op)();
    return 0;
}

}  // namespace

extern "C" {

int32_t loctest_wpn_signal_init(void) {
    // Later calls change nothing, which lets each test call this without checking first.
    if (g_ctl.signal_up) return 1;
    LocationCallbacks cb{};
    cb.size = 44;
    cb.capabilitiesCb = loctest_capabilities_callback;
    cb.responseCb = loctest_response_callback;
    cb.collectiveResponseCb = loctest_collective_response_callback;
    cb.gnssMetaDataCb = loctest_meta_data_callback;
    g_ctl.test_client = LocationAPI::createInstance(cb);
    zvrt_kernel_event_flags_create(&g_ctl.signal, "gLocTestSignalWpnWwan", sizeof g_ctl.signal);
    g_ctl.signal_up = true;
    return 1;
}

// The null arguments leave out the optional lines that waiting_test prints before creating the
// instance and before the call.
int32_t loctest_locapi_deleteAidingData_cold(void) {
    return waiting_test(nullptr, "pLocationControlAPI is NULL in gnssDeleteAidingData!\n", nullptr,
                        &LocationControlAPI::gnssDeleteAidingDataAll, "gnssDeleteAidingDataAll SUCCESS\n");
}

int32_t loctest_locapi_deleteAidingData_warm(void) {
    return waiting_test(nullptr, "pLocationControlAPI is NULL in gnssDeleteAidingData!\n", nullptr,
                        &LocationControlAPI::gnssDeleteAidingDataSatellite, "gnssDeleteAidingDataAll SUCCESS\n");
}

int32_t loctest_locapi_delete_cached_location(void) {
    return waiting_test("loctest_locapi_delete_cached_location()\n",
                        "pLocationControlAPI is NULL in gnssDeleteAidingDataCachedLocation!\n",
                        "=DEBUG= Calling loctest_locapi_delete_cached_location()\n",
                        &LocationControlAPI::gnssDeleteAidingDataCachedLocation,
                        "loctest_locapi_delete_cached_location() SUCCESS\n");
}

int32_t location_enable_wpn_wwan(void) {
    return waiting_test("enableWpnWwan!\n", "pLocationControlAPI is NULL in enableWpnWwan!\n", nullptr,
                        &LocationControlAPI::enableWpnWwan, "enableWpnWwan SUCCESS\n");
}

int32_t location_disable_wpn_wwan(void) {
    return waiting_test("disableWpnWwan!\n", "pLocationControlAPI is NULL in disableWpnWwan!\n", nullptr,
                        &LocationControlAPI::disableWpnWwan, "disableWpnWwan SUCCESS\n");
}

int32_t LocTest_location_enable_vorn(void) { return vorn("Enabling VORN download\n", &LocationControlAPI::enableVorn); }
int32_t LocTest_location_disable_vorn(void) {
    return vorn("Disabling VORN download\n", &LocationControlAPI::disableVorn);
}

uint32_t loctest_locapi_get_gnss_energy_consumed(void) {
    // Creates the test client if no earlier test has done so; if that creation gave null, the
    // query answers 0.
    loctest_wpn_signal_init();
    return g_ctl.test_client != nullptr ? g_ctl.test_client->getGnssEnergyConsumed() : 0;
}

}  // extern "C"
