// The port map "rdm_config.csv": written whole, read back at the next
// start, rewritten when it is not a file of this format, and read without
// trusting a byte of it (the file is writable from the host).
#include <gtest/gtest.h>

#include "rdm_internal.h"
#include "rdm_test_util.h"

namespace {

using namespace rdm_test;

// The map of a first start, from the tables of devices and services.
const std::string kDefaultRows =
    "4,RDM_USB_RDX_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "5,RDM_USB_RDX2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n"
    "11,RDM_USB_NET_WWAN_DEV,RDM_DATA_WWAN_SRVC,RDM_DATA_WWAN_SRVC,\n"
    "12,RDM_SMD_DS_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "13,RDM_SMD_DATA1_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "14,RDM_SMD_DATA2_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "15,RDM_SMD_DATA3_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "16,RDM_SMD_DATA4_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "17,RDM_SMD_DATA11_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "20,RDM_MUX_PHYSICAL_DEV,RDM_DATA_MUX_SRVC,RDM_DATA_MUX_SRVC,\n"
    "61,RDM_USB_SER3_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "103,RDM_USB_SER4_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "104,RDM_USB_SER5_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "105,RDM_USB_SER6_DEV,RDM_RSP_SRVC,RDM_RSP_SRVC,\n"
    "134,RDM_USB_SMCT_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "135,RDM_USB_DCI_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "136,RDM_USB_IPCR_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "137,RDM_USB_LWIP_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "138,,RDM_DATA_SRVC,RDM_DATA_SRVC,\n";

// The mapper's tables and a read of the file, as start-up group 7 begins.
template <typename F>
void with_tables(F body) {
    zv_test::run_in_kernel([&] {
        rdm_init();
        body();
    });
}

TEST(RdmConfig, AFirstStartWritesExactly2048BytesOfHeaderAndTheDefaultMap) {
    with_tables([] {
        efs_unlink(RDM_CONFIG_FILE);
        rdm_persistence();
        char buf[RDM_CONFIG_FILE_SIZE + 1];
        EXPECT_EQ(efs_get(RDM_CONFIG_FILE, buf, RDM_CONFIG_FILE_SIZE), RDM_CONFIG_FILE_SIZE);
        for (uint32_t wrong : {RDM_CONFIG_FILE_SIZE - 1, RDM_CONFIG_FILE_SIZE + 1}) {
            EXPECT_EQ(efs_get(RDM_CONFIG_FILE, buf, wrong), -1);
            EXPECT_EQ(efs_errno, EFS_ESIZE);
        }
        const std::string all = read_map();
        EXPECT_EQ(map_text(), kHeader + kDefaultRows);
        EXPECT_EQ(all.find_first_not_of('\0', map_text().size()), std::string::npos);
    });
}

// A restart on the same file system: the map a request left is the map of
// the next start. (That the file itself outlives a reset of the chip is the
// file system's part: tests/system/rdm_restart_test.cpp.)
TEST(RdmConfig, TheMapAnAssignmentLeftIsTheMapOfTheNextStart) {
    with_mapper([] {
        rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_RDX_DEV, record_outcome);
        ASSERT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        const std::string written = read_map();
        restart();
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DIAG_SRVC);
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_DUN_SRVC);
        rdm_device_info info = {};
        rdm_get_device_info(RDM_USB_RDX_DEV, &info);
        EXPECT_EQ(info.default_service, RDM_DUN_SRVC);
        EXPECT_EQ(read_map(), written);
    });
}

TEST(RdmConfig, AFileOfAnotherSizeOrFormatVersionIsRewrittenFromTheDefaults) {
    const std::string moved = std::string(kHeader) + "4,RDM_USB_RDX_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n";
    auto other_version = [&](const char *line) {
        return std::string(line) + moved.substr(std::string("#Format Version:140.4.2\n").size());
    };
    struct Case {
        const char *what;
        std::string text;
        size_t size;
    };
    const Case cases[] = {
        {"2047 bytes", moved, 2047},
        {"2049 bytes", moved, 2049},
        {"empty", "", 0},
        {"version 140.4.1", other_version("#Format Version:140.4.1\n"), 2048},
        {"version 141.4.2", other_version("#Format Version:141.4.2\n"), 2048},
        {"version 140.5.2", other_version("#Format Version:140.5.2\n"), 2048},
        {"no version line", moved.substr(moved.find('\n') + 1), 2048},
        {"a blank before the version", " " + moved, 2048},
    };
    with_tables([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            rdm_init();
            put_map(c.text, c.size);
            rdm_persistence();
            EXPECT_EQ(map_text(), kHeader + kDefaultRows);
            EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DUN_SRVC);
        }
        // The file of this format and size is read, not rewritten.
        rdm_init();
        put_map(moved);
        rdm_persistence();
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DIAG_SRVC);
        EXPECT_EQ(map_text(), moved);
    });
}

TEST(RdmConfig, ARowSetsCurrentAndDefaultWhateverItsNameAndTheOpensDropWhatCannotStand) {
    with_tables([] {
        put_map(std::string(kHeader) + "5,x,RDM_DIAG_SRVC, ,\n");
        rdm_persistence();
        rdm_device_info info = {};
        ASSERT_EQ(rdm_get_device_info(RDM_USB_RDX2_DEV, &info), 1u);
        EXPECT_EQ(info.current, RDM_DIAG_SRVC);
        EXPECT_EQ(info.default_service, RDM_SRVC_NONE);
        rdm_opens();   // DIAG cannot serve device 5
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_SRVC_NONE);
    });
}

// Mended: a field longer than the mapper's 39 characters skips its row (and
// is logged); it never spills into the mapper's names.
TEST(RdmConfig, ARowWithAFieldOver39CharactersIsSkippedAndLoggedAndTheOthersAreRead) {
    const std::string f39(39, 'N'), f40(40, 'N');
    diag_test::capture_f3();
    with_tables([&] {
        put_map(std::string(kHeader) +
                "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,\n" +               // line 9
                "4," + f40 + ",RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n" +        // line 10
                "1," + f39 + ",RDM_DIAG_SRVC, ,\n" +                    // line 11
                "2,RDM_UART2_DEV,RDM_DIAG_SRVC," + f40 + ",\n" +        // line 12
                "5,RDM_USB_RDX2_DEV, , ,\n");                           // line 13
        rdm_persistence();
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DUN_SRVC);     // the table's
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_DIAG_SRVC);
        EXPECT_EQ(rdm_get_service(RDM_UART2_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_SRVC_NONE);
        const std::vector<std::string> logged = f3();
        EXPECT_TRUE(any_contains(logged, "line 10 has a field over 39 characters"));
        EXPECT_TRUE(any_contains(logged, "line 12 has a field over 39 characters"));
        EXPECT_FALSE(any_contains(logged, "line 11"));
    });
}

// The reader on its own, over rows a host editor may leave.
TEST(RdmConfigParse, ReadsEachRowOnItsOwnLineWhateverItsSpacingAndIgnoresWhatItCannotUse) {
    struct Case {
        const char *what;
        std::string row;
        int device;   // 0: no row expected
        int current, default_service;
    };
    const Case cases[] = {
        {"as written", "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,", 7, RDM_DIAG_SRVC, RDM_DIAG_SRVC},
        {"blank service", "4,RDM_USB_RDX_DEV, ,RDM_DUN_SRVC,", 4, RDM_SRVC_NONE, RDM_DUN_SRVC},
        // Mended: an empty name field no longer shifts the fields.
        {"no device name", "138,,RDM_DATA_SRVC,RDM_DATA_SRVC,", 138, RDM_DATA_SRVC, RDM_DATA_SRVC},
        {"no trailing comma", "2,x,RDM_DIAG_SRVC,RDM_DUN_SRVC", 2, RDM_DIAG_SRVC, RDM_DUN_SRVC},
        {"host line end", "2,x,RDM_DIAG_SRVC,RDM_DUN_SRVC\r", 2, RDM_DIAG_SRVC, RDM_DUN_SRVC},
        {"tabs and blanks", " 2 ,\tx , RDM_DIAG_SRVC ,\tRDM_DUN_SRVC ,", 2, RDM_DIAG_SRVC, RDM_DUN_SRVC},
        {"other characters in the id", "1x2,x,RDM_DATA_SRVC, ,", 12, RDM_DATA_SRVC, RDM_SRVC_NONE},
        {"unknown service", "2,x,RDM_NO_SRVC,RDM_DIAG_SRVC", 2, RDM_SRVC_NONE, RDM_DIAG_SRVC},
        {"a name of 32 characters", "2,x,RDM_DIAG_SRVC_AND_THEN_SOMETHING,", 2, RDM_SRVC_NONE,
         RDM_SRVC_NONE},
        {"lower case", "2,x,rdm_diag_srvc,", 2, RDM_SRVC_NONE, RDM_SRVC_NONE},
        {"only an id", "3", 3, RDM_SRVC_NONE, RDM_SRVC_NONE},
        {"id 0", "0,RDM_NULL_DEV,RDM_DIAG_SRVC,", 0, 0, 0},
        {"id 140", "140,x,RDM_DIAG_SRVC,", 0, 0, 0},
        {"a huge id", "99999999999999999999,x,RDM_DIAG_SRVC,", 0, 0, 0},
        {"no id", "x,RDM_DIAG_SRVC,RDM_DIAG_SRVC,", 0, 0, 0},
        {"a comment", "#7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,", 0, 0, 0},
        {"an empty line", "", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<rdm_internal::file_row> rows;
        const std::string file = std::string(kHeader) + c.row + "\n" + "9,RDM_USB_SER2_DEV,RDM_NMEA_SRVC, ,\n";
        const rdm_internal::parse_sink sink = {
            [](void *ctx, const rdm_internal::file_row &r) {
                static_cast<std::vector<rdm_internal::file_row> *>(ctx)->push_back(r);
            },
            nullptr, &rows};
        ASSERT_TRUE(rdm_internal::parse_config(std::span<const char>(file.data(), file.size()), sink));
        ASSERT_EQ(rows.size(), c.device != 0 ? 2u : 1u);
        if (c.device != 0) {
            EXPECT_EQ(rows[0].device, c.device);
            EXPECT_EQ(rows[0].current, c.current);
            EXPECT_EQ(rows[0].default_service, c.default_service);
        }
        // The next line is read as its own row.
        EXPECT_EQ(rows.back().device, RDM_USB_SER2_DEV);
        EXPECT_EQ(rows.back().current, RDM_NMEA_SRVC);
    }
}

TEST(RdmConfig, TheMapIsWrittenOnlyWhenTheFileDiffersFromIt) {
    with_tables([] {
        efs_unlink(RDM_CONFIG_FILE);
        rdm_persistence();
        const std::string before = read_map();
        ASSERT_EQ(before.size(), size_t(RDM_CONFIG_FILE_SIZE));
        // The same map again: the file stays as it was.
        rdm_internal::write_file();
        EXPECT_EQ(read_map(), before);
        // A file that differs from the map (a byte changed, one byte short,
        // empty) is written anew.
        std::string changed = before;
        changed[changed.size() - 1] = 'x';
        const std::pair<std::string, size_t> others[] = {
            {changed, before.size()}, {before, before.size() - 1}, {"", 0}};
        for (const auto &[text, size] : others) {
            put_map(text, size);
            rdm_internal::write_file();
            EXPECT_EQ(read_map(), before) << size;
        }
    });
}

TEST(RdmConfig, AMapThatDoesNotFitTheFileIsLoggedAndNotWritten) {
    with_tables([] {
        efs_unlink(RDM_CONFIG_FILE);
        rdm_persistence();
        const std::string before = read_map();
        // Every device on a service of long name: far more than 2048 bytes.
        for (int d = 1; d < RDM_DEV_MAX; ++d)
            rdm_internal::g.map[d] = {RDM_KIVA_EXTENDED_SRVC, RDM_KIVA_EXTENDED_SRVC, 1};
        diag_test::capture_f3();
        rdm_internal::write_file();
        EXPECT_TRUE(any_contains(f3(), "does not fit"));
        EXPECT_EQ(read_map(), before);
    });
}

}  // namespace
