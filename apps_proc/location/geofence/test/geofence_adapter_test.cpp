// The geofence adapter on the framework's task in virtual time, over an
// engine interface that numbers the geofences it is given and refuses the
// ones the test names. The clients are the test's own records.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "geofence_adapter.h"
#include "loc_cfg.h"
#include "loc_fw_testing.h"
#include "loc_msg_task.h"

namespace {

std::mutex gLock;

class GeofenceEngine : public VemoApiBase {
public:
    GeofenceEngine(const MsgTask *task, ContextBase *ctx) : VemoApiBase(task, 0, ctx) {}
    int32_t addGeofence(uint32_t clientId, const GeofenceOption &, const GeofenceInfo &, uint32_t confidence,
                        uint32_t *engineId) override {
        std::lock_guard<std::mutex> l(gLock);
        // Refused calls count too, so refuseAdd = 2 turns down exactly the second add; 0 refuses
        // none, since adds is at least 1 here. A refusal uses up no id and leaves the map alone.
        if (++adds == refuseAdd) return LOC_API_INVALID_PARAMETER;
        *engineId = nextId++;
        live[*engineId] = clientId;
        lastConfidence = confidence;
        return LOC_API_SUCCESS;
    }
    int32_t removeGeofence(uint32_t engineId, uint32_t) override {
        std::lock_guard<std::mutex> l(gLock);
        return live.erase(engineId) ? LOC_API_SUCCESS : LOC_API_FAILURE;
    }
    // A restart of the engine forgets every geofence.
    void restart() {
        std::lock_guard<std::mutex> l(gLock);
        live.clear();
    }
    // Hands out a copy made under the lock, so a test can loop over it while the task changes the
    // map.
    std::map<uint32_t, uint32_t> geofences() {
        std::lock_guard<std::mutex> l(gLock);
        return live;
    }

    int adds = 0;
    int refuseAdd = 0;
    uint32_t lastConfidence = 0;

private:
    // Not reset by restart(), so geofences added again get new engine ids: after three adds took
    // 100 to 102, the next one gets 103.
    uint32_t nextId = 100;
    std::map<uint32_t, uint32_t> live;   // engine id to client id
};

struct EngineContext : ContextBase {
    explicit EngineContext(const MsgTask *task) : ContextBase(task, 0, "geofences") {
        // The new engine takes over the base's pointer, so whatever the base put there is freed
        // first. The engine member points at the same object under its own type, for the test
        // hooks.
        delete mVemoApi;
        mVemoApi = engine = new GeofenceEngine(task, this);
    }
    GeofenceEngine *engine;
};

struct TestClient {
    struct Response {
        std::vector<uint8_t> results;
        std::vector<uint32_t> ids;
    };
    std::vector<Response> responses;
    struct Breach {
        uint32_t size;
        uint32_t id;
        uint32_t type;
    };
    std::vector<Breach> breaches;

    // The client's own address serves as the LocationAPI handle and of() casts it back, so the
    // handle must not be used as a real LocationAPI and the client must not move while registered.
    LocationAPI *api() { return reinterpret_cast<LocationAPI *>(this); }
    static TestClient &of(LocationAPI *a) { return *reinterpret_cast<TestClient *>(a); }
    LocationCallbacks callbacks() {
        LocationCallbacks cb{};
        cb.size = sizeof cb;
        cb.collectiveResponseCb = [](LocationAPI *a, size_t n, const uint8_t *r, const uint32_t *ids) {
            // Copies both arrays, so the record does not depend on how long the adapter keeps
            // them.
            of(a).responses.push_back({{r, r + n}, {ids, ids + n}});
        };
        cb.geofenceBreachCb = [](LocationAPI *a, const GeofenceBreachNotification &n) {
            ASSERT_EQ(n.count, 1u);
            of(a).breaches.push_back({n.size, n.ids[0], n.type});
        };
        return cb;
    }
};

class Geofences {
public:
    Geofences() : task(new MsgTask("LocHalWorker")), ctx(task), adapter(std::make_unique<GeofenceAdapter>(&ctx)) {}
    // The order matters: queued work finishes while the adapter still exists, the adapter goes
    // before its task is destroyed, and ctx, as a member, is destroyed only after this body.
    ~Geofences() {
        drain();
        adapter.reset();
        task->destroy(true);
    }
    // Passing a change in as f makes it on the task, in line with the adapter's own work. A failed
    // assertion here returns from drain only, not from the calling test.
    void drain(std::function<void()> f = [] {}) { ASSERT_TRUE(loc_fw_testing::run_on(task, std::move(f))); }
    std::unique_ptr<uint32_t[]> add(TestClient &c, size_t n) {
        std::vector<GeofenceOption> options(n, GeofenceOption{16, 0x3, 0, 0});
        std::vector<GeofenceInfo> infos(n, GeofenceInfo{32, 48.1, 11.5, 100.0});
        std::unique_ptr<uint32_t[]> ids(adapter->addGeofencesCommand(c.api(), n, options.data(), infos.data()));
        drain();
        return ids;
    }

    MsgTask *task;
    EngineContext ctx;
    std::unique_ptr<GeofenceAdapter> adapter;
};

template <typename F>
void withGeofences(F body) {
    loc_core_conf_read("/nonexistent/location.conf");
    loc_fw_testing::with_timers_on_thread([&] {
        Geofences g;
        body(g);
    });
}

TEST(GeofenceAdapter, AddAndRemoveAnswerPerGeofence) {
    withGeofences([](Geofences &g) {
        TestClient a;
        g.adapter->addClientCommand(a.api(), a.callbacks());
        g.drain([&] { g.ctx.engine->refuseAdd = 2; });
        auto ids = g.add(a, 3);
        ASSERT_TRUE(ids);
        ASSERT_EQ(a.responses.size(), 1u);
        EXPECT_EQ(a.responses[0].results, (std::vector<uint8_t>{0, LOC_API_INVALID_PARAMETER, 0}));
        EXPECT_EQ(a.responses[0].ids, (std::vector<uint32_t>{ids[0], ids[1], ids[2]}));
        EXPECT_EQ(g.adapter->geofenceCount(), 2u);
        EXPECT_EQ(g.ctx.engine->lastConfidence, GeofenceAdapter::kConfidence);

        // Both removals are queued before the drain and each gives its own response, the second
        // for an id that is gone by then.
        for (int round = 0; round < 2; round++) g.adapter->removeGeofencesCommand(a.api(), 1, &ids[0]);
        g.drain();
        ASSERT_EQ(a.responses.size(), 3u);
        EXPECT_EQ(a.responses[1].results, std::vector<uint8_t>{0});
        EXPECT_EQ(a.responses[2].results, std::vector<uint8_t>{uint8_t(LOCATION_ERROR_ID_UNKNOWN)});
        // Without arrays every geofence is an invalid parameter.
        std::unique_ptr<uint32_t[]> none(g.adapter->addGeofencesCommand(a.api(), 2, nullptr, nullptr));
        g.drain();
        EXPECT_EQ(a.responses.back().results,
                  (std::vector<uint8_t>{LOCATION_ERROR_INVALID_PARAMETER, LOCATION_ERROR_INVALID_PARAMETER}));
        EXPECT_EQ(g.adapter->addGeofencesCommand(a.api(), 0, nullptr, nullptr), nullptr);
    });
}

TEST(GeofenceAdapter, EngineRestartKeepsClientIdsAndRemovingAClientRemovesItsGeofences) {
    withGeofences([](Geofences &g) {
        TestClient a, b;
        g.adapter->addClientCommand(a.api(), a.callbacks());
        g.adapter->addClientCommand(b.api(), b.callbacks());
        auto idsA = g.add(a, 2);
        auto idsB = g.add(b, 1);
        g.ctx.engine->restart();
        g.adapter->handleEngineUpEvent();
        g.drain();
        std::set<uint32_t> clientIds;
        for (const auto &e : g.ctx.engine->geofences()) clientIds.insert(e.second);
        EXPECT_EQ(clientIds, (std::set<uint32_t>{idsA[0], idsA[1], idsB[0]}));

        // Breaches under the new engine ids reach the owner with its ids.
        for (const auto &e : g.ctx.engine->geofences()) {
            LocPositionRecord where{};
            where.size = sizeof where;
            g.drain([&] { g.adapter->reportBreach(e.first, where, 0, 1); });
            g.drain([&] { g.adapter->reportBreach(e.first, where, 1, 2); });
        }
        // Two breaches were reported per geofence: a owns two, so 4; b owns one, so 2.
        ASSERT_EQ(a.breaches.size(), 4u);
        ASSERT_EQ(b.breaches.size(), 2u);
        EXPECT_EQ(b.breaches[0].size, 104u);
        EXPECT_EQ(b.breaches[0].id, idsB[0]);
        EXPECT_EQ(b.breaches[0].type, 0u);
        EXPECT_EQ(b.breaches[1].type, 1u);
        LocPositionRecord where{};
        g.drain([&] { g.adapter->reportBreach(9999, where, 0, 3); });   // unknown: nobody
        EXPECT_EQ(a.breaches.size() + b.breaches.size(), 6u);

        g.adapter->removeClientCommand(a.api());
        std::atomic<bool> cleaned{false};
        // Queued behind the client's removal, so one drain covers both; of the three geofences
        // only b's is left.
        g.adapter->cleanUpCommand([](void *d) { *static_cast<std::atomic<bool> *>(d) = true; }, &cleaned);
        g.drain();
        EXPECT_TRUE(cleaned);
        EXPECT_EQ(g.ctx.engine->geofences().size(), 1u);
        EXPECT_EQ(g.adapter->geofenceCount(), 1u);
    });
}

}  // namespace
