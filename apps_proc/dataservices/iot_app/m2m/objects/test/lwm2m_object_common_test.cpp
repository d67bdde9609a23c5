// The standard objects' shared steps, on a single-instance object made of
// them: write checks, marker files across restarts and tagged records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_engine_fixture.h"
#include "efs.h"
#include "lwm2m_object_common.h"
#include "lwm2m_object_test_values.h"

namespace {

using namespace lwm2m_object_test;

// The two files answer different questions at start-up: the marker says that there must be no
// instance, the state file says which values an instance begins with.
constexpr const char *kMarker = "/datatx/lwm2m/pattern_obj_delete_pr";
constexpr const char *kState = "/datatx/lwm2m/pattern_obj_pr";

// Resource 0 writable integer, 1 read-only text, 2 writable text; 0 and 2
// are kept in the state file.
struct State {
    // These defaults are what a start without a usable state file gives. The label is not stored,
    // so it returns to "fixed" at each start even if a bootstrap write changed it.
    int64_t number = 7;
    std::string label = "fixed";
    std::string note;
};

// The shared checks call this for each resource id. Ids other than 0, 1 and 2 are unknown, such as
// the 9 used in the tests.
lwm2m_obj_access classify(uint16_t id, const void *) {
    return id == 0 || id == 2 ? LWM2M_OBJ_WRITABLE : id == 1 ? LWM2M_OBJ_READ_ONLY : LWM2M_OBJ_UNKNOWN;
}

State *state(lwm2m_object_t *o) { return static_cast<State *>(o->objData); }

// The tag of a record is its resource id, which take() uses to put the value back. The number is
// stored as its eight raw bytes, so take() accepts it only at that length.
void store(lwm2m_object_t *o) {
    const State &s = *state(o);
    const lwm2m_obj_tagged_t r[] = {{0, &s.number, sizeof s.number}, {2, s.note.data(), s.note.size()}};
    lwm2m_obj_tagged_store(kState, r, 2);
}

// The length comes from the data because the buffer need not end in a zero.
std::string text_of(const lwm2m_data_t &d) {
    return std::string(reinterpret_cast<const char *>(d.value.buffer.data), d.value.buffer.length);
}

// Internal writes set the read-only resource and skip unknown ids.
uint8_t write_resources(lwm2m_object_t *o, int count, lwm2m_data_t *data, bool internal) {
    // Changes are collected in a copy and become the state only after the whole list was accepted.
    // A bad integer after a good note therefore leaves both the object and its file as they were.
    State next = *state(o);
    for (int i = 0; i < count; i++) {
        const lwm2m_data_t &d = data[i];
        const lwm2m_obj_access a = classify(d.id, nullptr);
        if (a == LWM2M_OBJ_READ_ONLY && internal) {
            next.label = text_of(d);
            continue;
        }
        if (a != LWM2M_OBJ_WRITABLE) {
            // A server's write that holds nothing but this one resource gets an error, while the
            // same resource among others is skipped. An internal write skips it either way.
            const uint8_t rc = internal ? 0 : lwm2m_obj_refuse_alone(count, a);
            if (rc != 0) return rc;
            continue;
        }
        if (d.id == 0 && lwm2m_data_decode_int(&d, &next.number) != 1) return LWM2M_OBJ_BAD_REQUEST;
        if (d.id == 2) next.note = text_of(d);
    }
    *state(o) = next;
    // The file is rewritten after every accepted write, including one where all the values were
    // skipped.
    store(o);
    return LWM2M_OBJ_CHANGED;
}

uint8_t write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o, const lwm2m_obj_call_t &call) {
    // objData is null once the instance has been deleted, so this check also protects
    // write_resources(), which copies from it.
    if (iid != 0 || o->objData == nullptr) return LWM2M_OBJ_NOT_FOUND;
    const uint8_t rc = lwm2m_obj_create_write_check(count, data, call.internal, classify, nullptr);
    return rc != LWM2M_OBJ_CHANGED ? rc : write_resources(o, count, data, call.internal);
}

// The shared delete step knows objData only as a void pointer, so it is given this function to run
// the right destructor.
void release(void *s) { delete static_cast<State *>(s); }

// Creation checks first, then links an instance with defaults, then fills it. A failure while
// filling has to undo the link and the state again.
uint8_t create(int count, lwm2m_data_t *data, lwm2m_object_t *o, const lwm2m_obj_call_t &call) {
    static const uint16_t kMandatory[] = {0};
    uint8_t rc = lwm2m_obj_single_create_check(o, count, data, call.internal, kMandatory, 1, classify, nullptr);
    if (rc != LWM2M_OBJ_CHANGED) return rc;
    o->objData = new State;
    lwm2m_obj_single_link(o);
    // Passing true lets a creating server supply read-only resources: {0: 5, 1: "x"} succeeds
    // here, though a later write of resource 1 alone would be refused.
    rc = write_resources(o, count, data, true);
    if (rc != LWM2M_OBJ_CHANGED) {
        // With its last field 0 this call counts as the application's own removal, so undoing a
        // failed create leaves no marker behind.
        const lwm2m_obj_call_t quiet{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 0};
        lwm2m_obj_single_delete(o, 0, &quiet, kMarker, release);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // Done only after success. If the marker stayed, the next start would come up without the
    // instance that was just created.
    lwm2m_obj_marker_remove(kMarker);
    return LWM2M_OBJ_CREATED;
}

int take(void *arg, uint32_t tag, const uint8_t *value, uint8_t length) {
    auto *s = static_cast<State *>(arg);
    // Copied with memcpy because the bytes in the file buffer need not be aligned for an int64_t.
    // A number of any other length falls through to the refusal, as an unknown tag does.
    if (tag == 0 && length == sizeof s->number) std::memcpy(&s->number, value, length);
    else if (tag == 2) s->note.assign(reinterpret_cast<const char *>(value), length);
    else return 1;
    return 0;
}

// The object as its constructor makes it at start-up.
struct PatternObject {
    lwm2m_object_t o{};
    PatternObject() {
        o.objID = 30999;
        // An earlier server delete wins over the state file: neither an instance nor a State is
        // made.
        if (lwm2m_obj_marker_exists(kMarker)) return;
        lwm2m_obj_single_link(&o);
        auto *s = new State;
        // take() may already have filled some fields when a later record turns out to be broken,
        // so a failed load resets the whole state instead of keeping half of it.
        if (lwm2m_obj_tagged_load(kState, take, s) < 0) *s = State{};
        o.objData = s;
    }
    // Ending a scope plays the part of a shutdown. The quiet delete frees the state without
    // leaving a marker, so the files look the same to the next PatternObject.
    ~PatternObject() {
        const lwm2m_obj_call_t quiet{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 0};
        lwm2m_obj_single_delete(&o, 0, &quiet, kMarker, release);
    }
    bool has_instance() const { return o.instanceList != nullptr; }
};

class ObjectPattern : public lwm2m_test::EngineInVirtualTime {};

// The server and application calls differ only in the last field, and that decides whether a
// delete leaves the marker. The bootstrap call also sets the field before it, which makes a write
// internal.
const lwm2m_obj_call_t kServer{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 1};
const lwm2m_obj_call_t kBootstrap{LWM2M_OBJ_ALL_INSTANCES, 0, 1, 1};
const lwm2m_obj_call_t kApplication{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 0};

TEST_F(ObjectPattern, ReadOnlyAndUnknownResourcesAreRefusedAloneIgnoredAmongOthersAndPassBootstrap) {
    run([&] {
        PatternObject p;
        struct Case {
            Values values;
            const lwm2m_obj_call_t *call;
            uint8_t answer;
            int64_t number;
            const char *label;
        };
        // The rows share one object, so number and label carry over. 11 from the third row is
        // still expected in the two bootstrap rows after it, and "both" survives the last server
        // write.
        Case cases[] = {
            {{text_value(1, "new")}, &kServer, LWM2M_OBJ_NOT_ALLOWED, 7, "fixed"},
            {{text_value(9, "x")}, &kServer, LWM2M_OBJ_NOT_FOUND, 7, "fixed"},
            {{int_value(0, 11), text_value(1, "new"), text_value(9, "x")}, &kServer, LWM2M_OBJ_CHANGED, 11, "fixed"},
            {{text_value(1, "boot")}, &kBootstrap, LWM2M_OBJ_CHANGED, 11, "boot"},
            {{text_value(9, "x")}, &kBootstrap, LWM2M_OBJ_CHANGED, 11, "boot"},
            {{int_value(0, 12), text_value(1, "both"), text_value(9, "x")}, &kBootstrap, LWM2M_OBJ_CHANGED, 12, "both"},
            {{int_value(0, 13)}, &kServer, LWM2M_OBJ_CHANGED, 13, "both"},
        };
        for (auto &c : cases) {
            EXPECT_EQ(write(0, int(c.values.size()), c.values.data(), &p.o, *c.call), c.answer);
            EXPECT_EQ(state(&p.o)->number, c.number);
            EXPECT_EQ(state(&p.o)->label, c.label);
        }
        Values any{int_value(0, 14)};
        EXPECT_EQ(write(1, 1, any.data(), &p.o, kServer), LWM2M_OBJ_NOT_FOUND);
    });
}

TEST_F(ObjectPattern, AServerDeleteStaysAcrossRestartsUntilACreate) {
    run([&] {
        {
            PatternObject p;
            ASSERT_TRUE(p.has_instance());
            // Instance 1 does not exist, so this must neither delete instance 0 nor disturb the
            // real delete after it.
            EXPECT_EQ(lwm2m_obj_single_delete(&p.o, 1, &kServer, kMarker, release), LWM2M_OBJ_NOT_FOUND);
            EXPECT_EQ(lwm2m_obj_single_delete(&p.o, 0, &kServer, kMarker, release), LWM2M_OBJ_DELETED);
            EXPECT_EQ(p.o.objData, nullptr);
            EXPECT_EQ(lwm2m_obj_single_delete(&p.o, 0, &kServer, kMarker, release), LWM2M_OBJ_NOT_FOUND);
        }
        {
            PatternObject restarted;
            EXPECT_FALSE(restarted.has_instance());
            // Resource 0 is mandatory and absent, so nothing is created and the next attempt still
            // starts without an instance.
            Values without{text_value(2, "n")};
            EXPECT_EQ(create(1, without.data(), &restarted.o, kServer), LWM2M_OBJ_BAD_REQUEST);
            Values read_only{int_value(0, 5), text_value(1, "x")};
            EXPECT_EQ(create(2, read_only.data(), &restarted.o, kServer), LWM2M_OBJ_CREATED);
            EXPECT_TRUE(restarted.has_instance());
            // The object holds at most one instance; the same values that just succeeded are
            // refused while it exists.
            EXPECT_EQ(create(2, read_only.data(), &restarted.o, kServer), LWM2M_OBJ_BAD_REQUEST);
        }
        PatternObject again;
        ASSERT_TRUE(again.has_instance());
        // The 5 can only come from the state file, since the default is 7. It shows that the
        // create both stored its values and removed the marker.
        EXPECT_EQ(state(&again.o)->number, 5);
    });
}

TEST_F(ObjectPattern, ARemovalByTheApplicationLeavesNoMarker) {
    run([&] {
        {
            PatternObject p;
            EXPECT_EQ(lwm2m_obj_single_delete(&p.o, 0, &kApplication, kMarker, release), LWM2M_OBJ_DELETED);
        }
        // The missing marker is checked before the next object is built, and that object then
        // starts with an instance.
        EXPECT_FALSE(lwm2m_obj_marker_exists(kMarker));
        PatternObject restarted;
        EXPECT_TRUE(restarted.has_instance());
    });
}

TEST_F(ObjectPattern, TaggedRecordsKeepTheLengthModulo256AndABrokenFileIsDropped) {
    run([&] {
        // The length field is one byte, so 300 is stored as 300 - 256 = 44. The running object
        // holds all 300 characters, but the file gets only the first 44.
        const std::string long_text(300, 'a');
        {
            PatternObject p;
            Values v{int_value(0, 99), text_value(2, long_text)};
            ASSERT_EQ(write(0, 2, v.data(), &p.o, kServer), LWM2M_OBJ_CHANGED);
        }
        const std::vector<uint8_t> b = file_bytes(kState);
        // {0, 8, number} then {2, 44, 44 bytes}.
        ASSERT_EQ(b.size(), 5u + 8u + 5u + 44u);
        // The first record takes 5 + 8 = 13 bytes, so the second starts at 13: four bytes of tag,
        // low byte first, then the length.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 13, b.begin() + 18), (std::vector<uint8_t>{2, 0, 0, 0, 44}));
        {
            PatternObject restarted;
            EXPECT_EQ(state(&restarted.o)->note, std::string(44, 'a'));
            EXPECT_EQ(state(&restarted.o)->number, 99);
        }
        // A record cut short: the file goes, the object keeps its defaults.
        ASSERT_TRUE(put_file(kState, std::vector<uint8_t>(b.begin(), b.begin() + 20)));
        PatternObject broken;
        // The 20 bytes hold the number's record in full and only 2 of the note's 44 bytes. The
        // readable 99 is dropped as well: loading is all or nothing.
        EXPECT_EQ(state(&broken.o)->number, 7);
        EXPECT_EQ(state(&broken.o)->note, "");
        EXPECT_TRUE(file_bytes(kState).empty());
        // An empty file would pass the check above too; the failing open shows that the file is
        // gone.
        EXPECT_LT(efs_open(kState, EFS_O_RDONLY, 0), 0);
    });
}

}  // namespace
