// Property lookups over a database packed by the builder.
#include "devcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devcfg_builder.h"
#include "sim_chip.h"
#include "sim_hw_model.h"

namespace {

// The SoC hardware version register: chip 0x2013, version 1.0.
class version_reg : public SimDevice {
public:
    // Answers the same at each offset; the upper half is what selects the 0x2013 entry of
    // k_select.
    uint32_t read32(uint32_t) override { return 0x20130100u; }
    void write32(uint32_t, uint32_t) override {}
};

// Two words, 8 bytes in all, which ValuesByKind compares as raw little-endian bytes.
struct pair_rec {
    uint32_t a, b;
};
constexpr pair_rec k_pair{1, 2};
constexpr uint32_t k_numbers[] = {7, 8, 9};
constexpr uint8_t k_bytes[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// Order matters: InlineStringPadsToTheNextWord expects the inline string first and the number
// right after it. Lookups of later entries also have to skip the earlier kinds.
constexpr devcfg::prop k_numbered_props[] = {
    devcfg::inline_string("Inline", "abcde"),
    devcfg::number("Number", 0x1234),
    devcfg::string("String", "hello"),
    devcfg::numbers("Array", k_numbers),
    devcfg::bytes("Bytes", k_bytes),
    devcfg::structure("Struct", 0),
};
// Both colliding devices hold a property of the same name, so its value, 1 or 2, tells which
// device was found.
constexpr devcfg::prop k_named_props[] = {devcfg::number("Which", 1)};
constexpr devcfg::prop k_colliding_props[] = {devcfg::number("Which", 2)};

// "ab" and "bA" share a djb2 hash, and so does the unknown name "c ".
static_assert(devcfg::detail::hash("ab") == devcfg::detail::hash("bA"));
static_assert(devcfg::detail::hash("c ") == devcfg::detail::hash("bA"));

constexpr std::array k_devices = {
    devcfg::numbered(0x2000999, k_numbered_props),
    devcfg::named("ab", k_named_props),
    devcfg::named("bA", k_colliding_props),
    devcfg::named("Empty"),
};
using test_db = devcfg::database<k_devices>;
// Entry 0 is the one the "Struct" property refers to by index.
constexpr dal_prop_struct_entry k_structs[] = {{sizeof k_pair, &k_pair}};
constexpr dal_props_db k_db = test_db::db(k_structs);
constexpr dal_db_select k_select[] = {{0x2013, &k_db, {}}, {0, nullptr, {}}};
// Lists the same database under a chip number that the simulated register doesn't report, so that
// no entry matches.
constexpr dal_db_select k_select_other_chip[] = {{0x1234, &k_db, {}}, {0, nullptr, {}}};

// At namespace scope so that the log hook, a lambda without captures, can reach it.
std::vector<std::string> g_reports;

// Gives each test a simulated chip, an empty report list and a fresh database choice. The register
// must be mapped before the first lookup, because that is when it is read.
class DevCfg : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        // The chip may already model the register; a test one is mapped only
        // where nothing is.
        sim_hw_map_device(DAL_SOC_HW_VERSION_ADDR, 4, &reg_);
        g_reports.clear();
        dal_sys_log_hook_set([](const char *text) { g_reports.emplace_back(text); });
        // Leaves the hook installed just above in place, and drops any database chosen by an
        // earlier test.
        dal_sys_config_set(k_select);
    }
    void TearDown() override {
        dal_sys_log_hook_set(nullptr);
        // reg_ dies with the fixture, so the simulator must not keep a pointer to it.
        sim_hw_unmap_device(&reg_);
    }
    version_reg reg_;
};

TEST_F(DevCfg, HashIsDjb2) {
    // An empty name leaves the seed unchanged.
    EXPECT_EQ(dal_sys_hash_name(""), 5381u);
    EXPECT_EQ(dal_sys_hash_name("a"), 5381u * 33u + 'a');
    // Values of a python3 reference:
    // h = 5381; for c in name: h = (h * 33 + c) % 2**32
    EXPECT_EQ(dal_sys_hash_name("SystemTimer"), 0xD65A1DEBu);
    EXPECT_EQ(dal_sys_hash_name("INTERRUPT_CONFIG_DATA"), 0xA521AFC0u);
    EXPECT_EQ(dal_sys_hash_name("ab"), 0x00597728u);
    // The table's build-time hash is the same function.
    static_assert(devcfg::detail::hash("SystemTimer") == 0xD65A1DEBu);
}

TEST_F(DevCfg, ValuesByKind) {
    dal_prop_handle h{};
    ASSERT_EQ(dal_sys_get_property_handle(0x2000999, &h), 0);
    struct row {
        const char *name;
        uint32_t kind;
        uint32_t length;
        std::vector<uint8_t> bytes;   // expected bytes at the value pointer
    };
    const std::vector<uint8_t> numbers = {7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0};
    const row rows[] = {
        {"Inline", DAL_PROP_TYPE_BYTES_PTR, 6, {'a', 'b', 'c', 'd', 'e', 0}},
        {"String", DAL_PROP_TYPE_STRING_PTR, 5, {'h', 'e', 'l', 'l', 'o', 0}},
        {"Array", DAL_PROP_TYPE_STRUCT_PTR, 4, numbers},
        {"Bytes", DAL_PROP_TYPE_BYTES_PTR, 6, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
        {"Struct", DAL_PROP_TYPE_STRUCT_PTR, sizeof(pair_rec), {1, 0, 0, 0, 2, 0, 0, 0}},
    };
    // Lengths follow the kind: the inline string counts its NUL (6) and the pooled one doesn't
    // (5), while arrays and byte sequences report one more than their element count. The
    // comparison covers just the bytes listed in the row.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dal_prop_value v{};
        ASSERT_EQ(dal_sys_get_property_value(&h, r.name, 0, &v), 0);
        EXPECT_EQ(v.kind, r.kind);
        EXPECT_EQ(v.length, r.length);
        EXPECT_EQ(std::memcmp(v.val.bytes, r.bytes.data(), r.bytes.size()), 0);
    }
    dal_prop_value v{};
    ASSERT_EQ(dal_sys_get_property_value(&h, "Number", 0, &v), 0);
    EXPECT_EQ(v.kind, DAL_PROP_TYPE_NUMBER);
    EXPECT_EQ(v.length, 4u);
    EXPECT_EQ(v.val.number, 0x1234u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.val.numbers) % 4, 0u);
    // Successful lookups must leave no report behind.
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(DevCfg, InlineStringPadsToTheNextWord) {
    dal_prop_handle h{};
    ASSERT_EQ(dal_sys_get_property_handle(0x2000999, &h), 0);
    const uint8_t *section = static_cast<const uint8_t *>(h.db->blob) + h.offset;
    uint32_t first, second;
    std::memcpy(&first, section, 4);
    // The second property starts at byte 12: 4 for the first word, then 8 for the padded value.
    std::memcpy(&second, section + 12, 4);
    EXPECT_EQ(first >> 24, DAL_PROP_STORED_INLINE_STRING);
    EXPECT_EQ(section[4], 5);   // length byte, then 5 characters, a NUL and one pad byte
    EXPECT_EQ(second >> 24, DAL_PROP_STORED_NUMBER);
}

TEST_F(DevCfg, Misses) {
    dal_prop_handle h{};
    dal_prop_value v{};
    ASSERT_EQ(dal_sys_get_property_handle(0x2000999, &h), 0);
    // A name that matches nothing makes the walk step over each of the six kinds before it reaches
    // the end word.
    EXPECT_EQ(dal_sys_get_property_value(&h, "Missing", 0, &v), -1);
    ASSERT_EQ(g_reports.size(), 1u);
    // rfind with position 0 is a prefix test; the rest of the message holds addresses that vary
    // between runs.
    EXPECT_EQ(g_reports[0].rfind("Property not found- pszName:Missing", 0), 0u);

    g_reports.clear();
    // Starts from a non-empty handle so that the checks below show the failed lookup clearing it.
    h = dal_prop_handle{&k_db, 1};
    EXPECT_EQ(dal_sys_get_property_handle(0x2000998, &h), -1);
    EXPECT_EQ(h.db, nullptr);
    EXPECT_EQ(h.offset, 0u);
    EXPECT_EQ(g_reports, std::vector<std::string>{"Failed- DeviceId:0x2000998"});

    g_reports.clear();
    // Uses the handle just cleared, whose null database is refused before any section is read.
    EXPECT_EQ(dal_sys_get_property_value(&h, "Number", 0, &v), -1);
    EXPECT_EQ(g_reports, std::vector<std::string>{"DALPROP_PropsInfo is NULL- pszName:Number"});

    // An empty section ends at once.
    ASSERT_EQ(dal_sys_get_property_handle_str("Empty", &h), 0);
    EXPECT_EQ(dal_sys_get_property_value(&h, "Which", 0, &v), -1);
}

TEST_F(DevCfg, NamedDevicesSharingAHash) {
    struct row {
        const char *name;
        int result;
        uint32_t which;
    };
    // "c " reaches an entry with its hash and must be turned down by the name comparison, both
    // there and in the collision list.
    const row rows[] = {{"ab", 0, 1}, {"bA", 0, 2}, {"c ", -1, 0}, {"nothing", -1, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_reports.clear();
        dal_prop_handle h{};
        ASSERT_EQ(dal_sys_get_property_handle_str(r.name, &h), r.result);
        if (r.result != 0) {
            EXPECT_EQ(h.db, nullptr);
            EXPECT_EQ(dal_sys_find_string_device(r.name), nullptr);
            // Both come from the handle lookup; dal_sys_find_string_device reports nothing on a
            // miss.
            EXPECT_EQ(g_reports.size(), 2u);
            continue;
        }
        dal_prop_value v{};
        ASSERT_EQ(dal_sys_get_property_value(&h, "Which", 0, &v), 0);
        EXPECT_EQ(v.val.number, r.which);
        EXPECT_STREQ(dal_sys_find_string_device(r.name)->name, r.name);
    }
}

// The first lookup caches "no database" for chip 0x2013. Installing k_select must discard that
// cached miss, or the second lookup would fail as well.
TEST_F(DevCfg, DatabaseChosenByChipNumber) {
    dal_prop_handle h{};
    dal_sys_config_set(k_select_other_chip);
    EXPECT_EQ(dal_sys_get_property_handle(0x2000999, &h), -1);
    dal_sys_config_set(k_select);
    EXPECT_EQ(dal_sys_get_property_handle(0x2000999, &h), 0);
}

}  // namespace
