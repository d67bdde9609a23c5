// The key=value store on the flash file system itself: the rename over the
// old store that keeps it whole is the file system's, not a stand-in's.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "loc_cfg.h"
#include "loc_os_iface.h"

namespace {

// Drives the store, the file calls and the configuration reader on the flash file system inside a
// device fixture. The file system task has to be started and /location created before the first
// store write. File contents are compared as whole strings, and a missing or unreadable file
// becomes a marker text, so one comparison covers both presence and content.
std::string read_all(const char *path) {
    efs_stat_info st;
    if (efs_stat(path, &st) != 0) return "<missing>";
    std::string out(st.st_size, '\0');
    if (st.st_size && efs_get(path, out.data(), st.st_size) != int(st.st_size)) return "<unreadable>";
    return out;
}

TEST(LocStoreOnFlash, EntriesReplaceInPlaceAndTheConfigurationReads) {
    fs_device_testing::run({}, [](fs_device_testing::Fixture &) {
        ASSERT_TRUE(efs_task_testing::start());
        ASSERT_EQ(LocFSIface_mkdir("/location", 0755), 0);
        EXPECT_EQ(LocFSIface_mkdir("/location", 0755), 0);   // already there
        const char *store = "/location/pcid.data";
        // Twenty writes go over five keys, so each key is appended once and then replaced three
        // times.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(LocDBIface_setEntry(store, ("cell" + std::to_string(i % 5)).c_str(), std::to_string(i).c_str()), 0);
        // The last round, i from 15 to 19, leaves its values, while the lines keep the order of
        // the first round.
        EXPECT_EQ(read_all(store), "cell0=15\ncell1=16\ncell2=17\ncell3=18\ncell4=19\n");
        char v[16];
        EXPECT_EQ(LocDBIface_getEntry(store, "cell3", v, sizeof v), 0);
        EXPECT_STREQ(v, "18");
        // The rename used up the temporary file.
        EXPECT_EQ(read_all("/location/pcid.data.tmp"), "<missing>");
        // Five lines of nine bytes, LF included.
        EXPECT_EQ(LocFSIface_getFileSize(store), 45);
        EXPECT_EQ(LocFSIface_chmod(store, 0600), 0);

        // BATCH_ALL_POS=0 differs from the built-in 1, so the check below proves that the line was
        // read.
        const std::string conf = "BATCH_SIZE = 20\nNMEA_PROVIDER=1\nBATCH_ALL_POS=0\n";
        ASSERT_EQ(LocFSIface_writeFile(conf.data(), 1, uint32_t(conf.size()), LOC_PATH_CONF, false),
                  int32_t(conf.size()));
        loc_core_conf_read(nullptr);
        EXPECT_EQ(gLocCoreConf.batch_size, 20u);
        EXPECT_EQ(gLocCoreConf.nmea_provider, 1u);
        EXPECT_EQ(gLocCoreConf.batch_all_pos, 0u);
    });
}

}  // namespace
