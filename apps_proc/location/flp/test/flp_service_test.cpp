// The position adapter over the engine interface and the modem's location
// service in process, in virtual time: the shared engine session follows
// the tracking sessions, and the service's fixes reach the client with
// their NMEA sentences.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flp_location_adapter.h"
#include "gpx_track.h"
#include "loc_cfg.h"
#include "loc_eng_service_testing.h"
#include "modem_loc.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

std::mutex gLock;

struct Client {
    std::vector<Location> fixes;
    std::vector<std::pair<uint32_t, std::string>> nmea;
    LocationAPI *api() { return reinterpret_cast<LocationAPI *>(this); }
    static Client &of(LocationAPI *a) { return *reinterpret_cast<Client *>(a); }
    LocationCallbacks callbacks() {
        LocationCallbacks cb{};
        cb.size = sizeof cb;
        cb.responseCb = [](LocationAPI *, int32_t, uint32_t) {};
        cb.trackingCb = [](LocationAPI *a, const Location &l) {
            std::lock_guard<std::mutex> g(gLock);
            of(a).fixes.push_back(l);
        };
        cb.gnssNmeaCb = [](LocationAPI *a, const GnssNmeaNotification &n) {
            std::lock_guard<std::mutex> g(gLock);
            of(a).nmea.push_back({n.source, std::string(n.nmea, n.length)});
        };
        return cb;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(gLock);
        return fixes.size();
    }
};

const char *kGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"-33.5\" lon=\"151.2\"><ele>40</ele><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"-33.501\" lon=\"151.2\"><ele>40</ele><time>2026-12-15T01:00:10Z</time></trkpt></trkseg></trk></gpx>\n";

template <typename F>
void run(F body) {
    loc_eng_testing::with_loc_service([&](Env &, modem_loc::LocService &loc) { body(loc); });
}

TEST(FlpOverTheModemService, TheEngineSessionFollowsTheTrackingSessionsAndFixesComeWithNmea) {
    loc_core_conf_read("/nonexistent/location.conf");
    gLocCoreConf.nmea_provider = 0;
    gLocCoreConf.intermediate_pos = 0;
    gLocCoreConf.nmea_for_intermediate_pos = 0;
    run([](modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        loc.set_track(track);
        loc.set_intermediate(true);   // the engine is active once a fix is in progress
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto flp = std::make_unique<FlpLocationAdapter>(ctx);
        // The engine opens on the task; requests go after it has. This
        // processor makes the NMEA: the satellite reports (0x2) are asked
        // for beside the adapter's mask 0x180D.
        ASSERT_TRUE(wait_for([&] { return ctx->getVemoApi()->eventMask() == 0x180Fu; }, 5000))
            << std::hex << ctx->getVemoApi()->eventMask();
        Client a, b;
        flp->addClientCommand(a.api(), a.callbacks());
        flp->addClientCommand(b.api(), b.callbacks());
        const uint32_t ten = flp->startTrackingCommand(a.api(), LocationOptions{sizeof(LocationOptions), 10000, 0, 0, 1}, false);
        flp->startTrackingCommand(b.api(), LocationOptions{sizeof(LocationOptions), 60000, 0, 0, 1}, false);
        ASSERT_TRUE(wait_for([&] { return loc.session().running; }, 5000));
        EXPECT_EQ(loc.session().interval_ms, 10000u);

        ASSERT_TRUE(loc.step());   // one report set now, whatever the interval
        ASSERT_TRUE(wait_for([&] { return a.count() >= 1 && b.count() >= 1; }, 5000));
        {
            std::lock_guard<std::mutex> g(gLock);
            EXPECT_DOUBLE_EQ(a.fixes[0].latitude, -33.5);
            ASSERT_FALSE(a.nmea.empty());
            EXPECT_EQ(a.nmea[0].first, GNSS_NMEA_SOURCE_POSITION);
            EXPECT_NE(a.nmea[0].second.find(",3330.00000,S,15112.00000,E,"), std::string::npos) << a.nmea[0].second;
            for (const auto &n : a.nmea) EXPECT_NE(n.first, GNSS_NMEA_SOURCE_INTERMEDIATE_POSITION);
        }

        flp->stopTrackingCommand(a.api(), ten, false);
        ASSERT_TRUE(wait_for([&] { return loc.session().interval_ms == 60000u; }, 5000));
        EXPECT_TRUE(loc.session().running);
        flp.reset();
    });
}

}  // namespace
