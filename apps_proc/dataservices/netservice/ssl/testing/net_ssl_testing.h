// What tests of the TLS layer and of its users need of it: the credential
// store's reset and the secure world's key manager loaded from a signed
// image, as start-up loads it.
#pragma once

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "efs.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_testing.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zvtee_invoke.h"

namespace net_ssl {
// The store forgets the key blob held in memory and the count of
// invalid-blob answers (unless keep_count): the next use reads the files
// again, as after a restart.
void ssl_store_reset_for_tests(bool keep_count);
void ssl_store_reset_for_tests();
}  // namespace net_ssl

namespace net_ssl_test {

// The key manager loaded from a signed image, the store forgetting what
// an earlier chip of the same process left in memory.
inline void key_manager_up() {
    ssl_km_testing_forget();
    net_ssl::ssl_store_reset_for_tests();
    std::string why;
    const std::string priv = sim_tz::image_private_key_path();
    if (access(priv.c_str(), R_OK) != 0) {
        ASSERT_EQ(sim_tz::make_key_pair(priv, sim_tz::image_public_key_path(), &why), 0) << why;
    }
    std::vector<uint8_t> img;
    ASSERT_EQ(sim_tz::make_image(priv, "keymgrapp32", sim_tz::ImageKind::key_manager, std::vector<uint8_t>(64, 1), img,
                                 &why),
              0)
        << why;
    efs_mkdir("/firmware", 0755);
    efs_mkdir("/firmware/image", 0755);
    ASSERT_EQ(efs_put(ZVTEE_KEYMGR_IMAGE, img.data(), uint32_t(img.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
    ASSERT_EQ(zvtee_invoke_init(), ZVTEE_OK);
}

// The module's clock set to a host time (UTC), for the certificates'
// validity checks. A test chip runs no time start-up: the time-of-day base
// is made here.
inline void set_clock(time_t t) {
    struct tm u;
    gmtime_r(&t, &u);
    time_julian j{};
    j.year = uint16_t(u.tm_year + 1900);
    j.month = uint16_t(u.tm_mon + 1);
    j.day = uint16_t(u.tm_mday);
    j.hour = uint16_t(u.tm_hour);
    j.minute = uint16_t(u.tm_min);
    j.second = uint16_t(u.tm_sec);
    time_genoff_base_init(TIME_GENOFF_BASE_TOD, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
    time_set_julian(&j);
}
inline void set_clock_now() { set_clock(time(nullptr)); }

}  // namespace net_ssl_test
