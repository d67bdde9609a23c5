// The chip of the driver's own tests: a fresh chip in virtual time with the
// heap where start-up puts it (the default pool keeps its own 512 KB), the
// secure-call client against the chip's secure world in either convention,
// the driver framework (the crypto clocks), the file store in RAM holding
// the common library signed by the key the secure world trusts, the F3
// messages captured, and the driver started. A test links efs_testing.
//
//   zvseecom_test::on_chip([] {
//       int32_t h;
//       ZVSEECom_register_listener(&h, 10, 8192, 0);
//       ...
//   });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dalsys.h"
#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "memheap.h"
#include "scm_test_chip.h"
#include "zvseecom_testing.h"
#include "zvtee_invoke.h"

namespace zvseecom_test {

struct Options {
    sim_tz::Convention convention = sim_tz::Convention::register_based;
    uint32_t version = 0x01401000u;
    uint32_t refused_call = 0;     // a call the secure world refuses (with -1)
    bool library = true;           // the common library's image on the file system
    bool start = true;             // the driver started before the body
};

// A file of the RAM file store (directories made).
inline void put_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        efs_mkdir(path.substr(0, at).c_str(), 0755);
    ASSERT_EQ(efs_put(path.c_str(), bytes.data(), uint32_t(bytes.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0)
        << path;
}

inline void on_chip(const std::function<void()> &body, const Options &o = Options()) {
    scm_test::on_chip(
        [&] {
            // The heap draws its check values with a register-based call
            // when it is made: it is made before the secure world takes
            // only the other convention.
            sys_free(sys_malloc(16));
            if (o.convention != sim_tz::Convention::register_based) {
                sim_tz::Settings conv = sim_tz::settings();
                conv.convention = o.convention;
                sim_tz::set_settings(conv);
                scm_testing_forget();
                ASSERT_EQ(scm_init(), 0);
            }
            dalsys();
            diag_test::capture_f3();
            efs_pending_reset();
            zvseecom_testing_forget();
            sim_tz::Settings s = sim_tz::settings();
            s.version = o.version;
            if (o.refused_call) {
                s.refused_call = o.refused_call;
                s.refused_status = -1;
            }
            sim_tz::set_settings(s);
            if (o.library) {
                put_file("/firmware/image/commonlib.sec",
                         signed_image("commonlib", sim_tz::ImageKind::common_library, std::vector<uint8_t>(200, 7)));
            }
            if (o.start) {
                ASSERT_EQ(zvseecom_driver_init(), 0);
            }
            body();
            // The registry and what it holds go with the chip.
            zvtee_invoke_deinit();
            zvseecom_testing_forget();
            dal_sys_deinit();
        },
        sim_tz::Convention::register_based);
}

}  // namespace zvseecom_test
