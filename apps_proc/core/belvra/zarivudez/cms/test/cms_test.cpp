// The configuration store over a file store in RAM: gets, sets and deletes
// of real files, the factory reset against the golden files, and bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "blv_uart_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "zv_build_file.h"
#include "zv_kernel_test.h"

namespace {

// One path for most cases; with_store makes its directory anew, so no text is carried over from an
// earlier test.
constexpr const char *kFile = "/belvra_cfg/t.conf";

// Gives f an empty file store, no old console text and a fresh kernel to run in. The mutex is
// forgotten before and after the run, because one made under an earlier kernel means nothing to
// the next.
template <typename F>
void with_store(F &&f) {
    efs_pending_reset();
    cms_testing_forget();
    blv_uart_pending_clear();
    zv_test::run_in_kernel([&] {
        efs_mkdir(BLV_CFG_DIR, 0666);
        f();
    });
    cms_testing_forget();
}

// Truncates, so the file holds exactly the given text afterwards. A failed ASSERT here leaves only
// this helper, and the calling test goes on.
void put(const char *path, const std::string &text) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(efs_write(fd, text.data(), uint32_t(text.size())), int32_t(text.size()));
    efs_close(fd);
}

// Reports a failure as a marker text instead of asserting, so a comparison in the test prints
// "<missing>" or "<unreadable>" beside the text it wanted.
std::string text_of(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "<missing>";
    std::string s(st.st_size, '\0');
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return "<unreadable>";
    const int32_t n = efs_read(fd, s.data(), uint32_t(s.size()));
    efs_close(fd);
    // Cuts the zero padding after a short read; a negative result, a failed read, becomes an empty
    // string instead of a huge size.
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

bool exists(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0;
}

// Names of files and subdirectories alike, in a set so that the store's own order does not matter.
// A directory that cannot be opened looks the same as an empty one.
std::set<std::string> listing(const char *dir) {
    std::set<std::string> names;
    EFSDIR *d = efs_opendir(dir);
    if (d == nullptr) return names;
    while (efs_dir_entry *e = efs_readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    efs_closedir(d);
    return names;
}

TEST(Cms, SetReplacesInPlaceAppendsAndDropsEmptyLines) {
    with_store([] {
        // attach_Apn stands before apn to catch a search that matches inside a line or ignores
        // case. The two blank lines must vanish with the first rewrite.
        put(kFile, "#confver 00.00.01\n\nattach_Apn=x\napn=old\n\nother=1\n");
        EXPECT_EQ(cms_set_str(kFile, "apn", "new"), 0);
        EXPECT_EQ(text_of(kFile), "#confver 00.00.01\nattach_Apn=x\napn=new\nother=1\n");
        // count is not in the file yet, so it goes to the end; the second set below must find that
        // line and replace it, not add another.
        EXPECT_EQ(cms_set_int(kFile, "count", -42), 0);
        EXPECT_EQ(text_of(kFile), "#confver 00.00.01\nattach_Apn=x\napn=new\nother=1\ncount=-42\n");
        EXPECT_EQ(cms_set_int(kFile, "count", 7), 0);
        EXPECT_EQ(text_of(kFile), "#confver 00.00.01\nattach_Apn=x\napn=new\nother=1\ncount=7\n");
        EXPECT_FALSE(exists(CMS_TEMP_FILE));
    });
}

TEST(Cms, TwoLinesOfOneKey) {
    with_store([] {
        // With a key on two lines a get answers the first; a set rewrites the first and drops the
        // second, so that one line is left.
        put(kFile, "k=first\n\nj=1\nk=second\n");
        char v[CMS_VALUE_MAX];
        EXPECT_EQ(cms_get_str(kFile, "k", v), 0);
        EXPECT_STREQ(v, "first");
        EXPECT_EQ(cms_set_str(kFile, "k", "third"), 0);
        EXPECT_EQ(text_of(kFile), "k=third\nj=1\n");

        // Deleting takes out both lines of the key; were only the first removed, "second" would
        // come back to life as the value.
        put(kFile, "k=first\nj=1\nk=second\n");
        EXPECT_EQ(cms_del_value(kFile, "k"), 0);
        EXPECT_EQ(text_of(kFile), "j=1\n");
        // Nothing to delete: the file stays byte for byte, no working file left.
        put(kFile, "j=1\n\n");
        EXPECT_EQ(cms_del_value(kFile, "k"), 0);
        EXPECT_EQ(text_of(kFile), "j=1\n\n");
        EXPECT_FALSE(exists(CMS_TEMP_FILE));
    });
}

TEST(Cms, GetsByLineStartAndDecimalText) {
    with_store([] {
        // Number texts are read up to the first character that does not fit: 12abc gives 12, abc
        // gives 0, and 99999999999 stops at INT32_MAX. Each of these still counts as found.
        put(kFile, "attach_Apn=a\nn1=12abc\nn2=abc\nn3=-5\nn4=99999999999\ns=  spaced value \r\nempty=\n");
        struct Case {
            const char *key;
            int result;
            int value;
        } const ints[] = {{"n1", 0, 12}, {"n2", 0, 0}, {"n3", 0, -5}, {"n4", 0, INT32_MAX}, {"apn", -1, 77},
                          {"Apn", -1, 77}, {"n", -1, 77}};
        for (const Case &c : ints) {
            // 77 is planted to show that a failed get leaves the caller's variable alone. The key
            // "n" is only the start of n1 and must not match.
            int v = 77;
            EXPECT_EQ(cms_get_int(kFile, c.key, &v), c.result) << c.key;
            EXPECT_EQ(v, c.value) << c.key;
        }
        char s[CMS_VALUE_MAX];
        EXPECT_EQ(cms_get_str(kFile, "s", s), 0);
        // Only the newline ends a value: leading and trailing spaces and the carriage return come
        // back as they were stored.
        EXPECT_STREQ(s, "  spaced value \r");
        EXPECT_EQ(cms_get_str(kFile, "empty", s), 0);
        EXPECT_STREQ(s, "");
        int v = 0;
        EXPECT_EQ(cms_get_int("/belvra_cfg/none.conf", "n1", &v), -1);
    });
}

TEST(Cms, AMissingFileIsNotCreated) {
    with_store([] {
        // Set and delete answer 0 for a missing file although nothing is stored, so a caller
        // cannot learn from the result that the file is absent.
        EXPECT_EQ(cms_set_int("/belvra_cfg/none.conf", "a", 1), 0);
        EXPECT_EQ(cms_del_value("/belvra_cfg/none.conf", "a"), 0);
        EXPECT_FALSE(exists("/belvra_cfg/none.conf"));
        EXPECT_FALSE(exists(CMS_TEMP_FILE));
    });
}

TEST(Cms, AShorterRewriteLeavesNoStaleTail) {
    with_store([] {
        put(kFile, "a=1\n");
        // Were the working file not cut before its reuse, the stale=1 line behind the 600 z's
        // would end up in the configuration file.
        put(CMS_TEMP_FILE, std::string(600, 'z') + "\nstale=1\n");   // a longer earlier working file
        EXPECT_EQ(cms_set_int(kFile, "a", 2), 0);
        EXPECT_EQ(text_of(kFile), "a=2\n");
        // The same for the file itself: 306 bytes shrink to 7, and none of the x's may remain.
        put(kFile, "long=" + std::string(300, 'x') + "\n");
        EXPECT_EQ(cms_set_str(kFile, "long", "y"), 0);
        EXPECT_EQ(text_of(kFile), "long=y\n");
    });
}

TEST(Cms, BadArgumentsChangeNothing) {
    with_store([] {
        put(kFile, "a=1\nb=2\n");
        int v;
        char s[CMS_VALUE_MAX];
        // A get must answer exactly -1; the set and delete calls below are only required to answer
        // something other than 0.
        EXPECT_EQ(cms_get_int(nullptr, "a", &v), -1);
        EXPECT_EQ(cms_get_int(kFile, nullptr, &v), -1);
        EXPECT_EQ(cms_get_int(kFile, "a", nullptr), -1);
        EXPECT_NE(cms_set_str(kFile, "a", nullptr), 0);
        EXPECT_NE(cms_set_str(kFile, nullptr, "x"), 0);
        EXPECT_NE(cms_del_value(kFile, nullptr), 0);
        // A line end in a value or key would plant a key of its own; '=' in
        // a key would be read back as another key.
        EXPECT_NE(cms_set_str(kFile, "a", "1\nb=evil"), 0);
        EXPECT_NE(cms_set_str(kFile, "b=x", "1"), 0);
        EXPECT_NE(cms_set_str(kFile, "", "1"), 0);
        // Compared once after the whole run of refused calls: a single one that wrote would show
        // here.
        EXPECT_EQ(text_of(kFile), "a=1\nb=2\n");
        EXPECT_NE(std::string(blv_uart_pending_text()).find("(cms_get_value/"), std::string::npos);
        // A value longer than the buffer is cut at 511 characters.
        EXPECT_EQ(cms_set_str(kFile, "big", std::string(2000, 'v').c_str()), 0);
        EXPECT_EQ(cms_get_str(kFile, "big", s), 0);
        EXPECT_EQ(std::string(s), std::string(511, 'v'));
        EXPECT_EQ(cms_get_int(kFile, "b", &v), 0);
        EXPECT_EQ(v, 2);
    });
}

TEST(Cms, CreateNew) {
    with_store([] {
        // 0 tells that the file was made, 1 that it was there already. Once it exists, even empty,
        // a set does store its line.
        EXPECT_EQ(cms_file_create_new(kFile), 0);
        EXPECT_EQ(text_of(kFile), "");
        EXPECT_EQ(cms_file_create_new(kFile), 1);
        EXPECT_EQ(cms_set_int(kFile, "a", 3), 0);
        EXPECT_EQ(text_of(kFile), "a=3\n");
    });
}

// Read as binary so that line ends compare byte for byte. A file that cannot be opened gives an
// empty string, which the caller must rule out.
std::string golden(const std::string &name) {
    std::ifstream in(std::string(CMS_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Cms, FactoryResetWritesExactlyTheBuiltInFiles) {
    with_store([] {
        // Three things the reset has to undo: a file that is not built in, a built-in file with
        // other content, and a subdirectory that is not empty.
        put(kFile, "junk=1\n");
        put("/belvra_cfg/debug.conf", "dbg_cm=1\n");
        efs_mkdir("/belvra_cfg/sub", 0666);
        put("/belvra_cfg/sub/deep", "x");
        blv_cfg_reset_default();
        const std::set<std::string> want = {"debug.conf",       "fota.conf", "hostname.conf", "lte_cm.conf",
                                            "ntpd.conf",        "pdn_context.conf", "sms.conf", "sysini.conf"};
        EXPECT_EQ(listing(BLV_CFG_DIR), want);
        for (const std::string &name : want) {
            const std::string g = golden(name);
            ASSERT_FALSE(g.empty()) << name;
            EXPECT_EQ(text_of(("/belvra_cfg/" + name).c_str()), g) << name;
        }
        char s[CMS_VALUE_MAX];
        for (const char *key : {"fota_skip_peer_verification", "fota_skip_hostname_verification"}) {
            ASSERT_EQ(cms_get_str("/belvra_cfg/fota.conf", key, s), 0);
            EXPECT_STREQ(s, "disable") << key;
        }
        // The count itself is one past the last valid index and must give null.
        EXPECT_EQ(blv_cfg_default_name(blv_cfg_default_count()), nullptr);
        // The provisioning key is a setting: readable, never printed.
        EXPECT_EQ(cms_get_str("/belvra_cfg/sysini.conf", "auto_provision_key", s), 0);
        EXPECT_STREQ(s, "quilmo");
        // The search covers all console text since with_store cleared it, the reset and the get
        // above included.
        EXPECT_EQ(std::string(blv_uart_pending_text()).find("quilmo"), std::string::npos);
    });
}

}  // namespace
