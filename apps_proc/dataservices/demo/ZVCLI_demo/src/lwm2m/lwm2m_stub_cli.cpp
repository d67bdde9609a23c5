// The console groups "LWM2M_Stub" and "LWM2M_Stub_v2": every row queues its
// words to the addressed demo task, whose work checks them and calls the
// stub application.
#include <stdlib.h>
#include <string.h>

#include <array>
#include <utility>

#include "blv_fota_app.h"
#include "blv_shell.h"
#include "lwm2m_client_app.h"
#include "lwm2m_data.h"
#include "lwm2m_demo.h"
#include "lwm2m_stub.h"
#include "lwm2m_stub_apps.h"
#include "multi_app.h"
#include "zvrt.h"

// Builds two tables of console commands and the work behind them. A typed command enters
// queue_row, which splits off the "-app" option, stamps the row's id on the result and queues it;
// the work registered under that id then runs with the remaining words, checks them and calls a
// stub function. Commands common to both generations are written once in Shared and reach their
// stubs through a StubOps table. Each register function has to fill its row table before handing
// the group to the shell, and it stores the resulting handle here for later printing.
zvcli_group_handle stub_cli_group;
zvcli_group_handle stub_cli_group_v2;

namespace {

using multi_app::WordsRelease;

constexpr uint32_t kTextCopy = 257;       // a zero-filled copy of at most 256 characters
// Bounds the wait in lwm2m_stub_register_cli_v2 to 20 sleeps of 100 ticks, about 20 seconds in
// all.
constexpr int kClientWaitRounds = 20;
constexpr uint32_t kClientWaitTicks = 100;  // one second

// Prints through the first group's handle, also from the handlers that serve the second group.
#define STUB_PRINTF(...) zvcli_printf(stub_cli_group, __VA_ARGS__)

// ---- shared checks -------------------------------------------------------------

// True (after the text) when the client has not come up yet.
bool client_missing(const char *text) {
    if (lwm2m_client_initialised() != 0) return false;
    STUB_PRINTF("%s", text);
    return true;
}

constexpr const char *kStartClient = "start the client first \n";
constexpr const char *kStartClientCap = "Start the client first \n";
constexpr const char *kStartLwm2m = "Start LWM2M  client \n";

// A zero-filled buffer of `size` bytes holding at most `size - 1`
// characters of the text (size 0: exactly the text's length, at most 256);
// null without memory. *length is what the stub is given.
char *text_copy(const char *text, uint32_t size, int32_t *length) {
    size_t n = strlen(text);
    // The clamp uses kTextCopy and not size, so a nonzero size has to be larger than the clamped
    // text. The callers pass either 257, which leaves room for 256 characters and a zero, or 0.
    if (n > kTextCopy - 1) n = kTextCopy - 1;
    // With size 257, "abc" yields 257 bytes, zeros after the text, and a length of 257. With size
    // 0 it yields three bytes, no terminator and a length of 3. An empty text with size 0 still
    // allocates one byte, so that a null result can only mean lack of memory, but its length is 0.
    const size_t bytes = size != 0 ? size : (n != 0 ? n : 1);
    char *copy = static_cast<char *>(calloc(1, bytes));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n);
    *length = int32_t(size != 0 ? size : n);
    return copy;
}

// Results outside 0 to -3 print nothing.
void print_set_result(int rc) {
    switch (rc) {
        case 0: STUB_PRINTF("Value successfully set"); break;
        case -1: STUB_PRINTF("Not able to set resource value."); break;
        case -2: STUB_PRINTF("Invalid parameters paased."); break;
        case -3: STUB_PRINTF("Memory allocation failure."); break;
        default: break;
    }
}

// A get's id chain from the leading integer words (object, instance,
// resource); null for none or without memory.
template <typename Entry>
Entry *get_entry(uint32_t count, const zvcli_parameter *params) {
    // The ids form a chain that ends at the first word that is not an integer, and id_set records
    // how far it got. The words 3 0 2 set all three bits, while 3 x 2 sets only the object bit and
    // ignores the 2. The entry starts zeroed, so unset ids read as 0; the caller frees it.
    if (count == 0 || params[0].value_valid == 0) return nullptr;
    auto *e = static_cast<Entry *>(lwm2m_calloc(1, sizeof(Entry)));
    if (e == nullptr) return nullptr;
    e->object_ID = uint16_t(params[0].value);
    e->id_set = ZVAPI_LWM2M_OBJECT_ID_E;
    if (count > 1 && params[1].value_valid != 0) {
        e->instance_ID = decltype(e->instance_ID)(params[1].value);
        e->id_set |= ZVAPI_LWM2M_INSTANCE_ID_E;
        if (count > 2 && params[2].value_valid != 0) {
            e->resource_ID = decltype(e->resource_ID)(params[2].value);
            e->id_set |= ZVAPI_LWM2M_RESOURCE_ID_E;
        }
    }
    return e;
}

template <typename Entry>
int32_t run_get(uint32_t count, zvcli_parameter *params, int (*get)(Entry *), const char *failed, bool any_error) {
    if (count == 0) {
        STUB_PRINTF("Invalid!!");
        return 2;
    }
    Entry *entry = get_entry<Entry>(count, params);
    // The get function is called even when the entry is null, which happens when the first word is
    // no integer or memory ran out, so it has to cope with that. It must not keep the pointer
    // either, because the entry is freed right after the call.
    const int rc = get(entry);
    lwm2m_free(entry);
    // With any_error false only -1 counts as a failure and other codes print the success text;
    // with it true every nonzero code fails. The row itself returns 0 either way, and 2 is kept
    // for a command without words.
    if (any_error ? rc != 0 : rc == -1) STUB_PRINTF("%s", failed);
    else STUB_PRINTF("Get operation successful.");
    return 0;
}

// A value word limited to [low, high] for a setting: 2 without it or out of
// range.
int32_t run_ranged(uint32_t count, const zvcli_parameter *params, int low, int high, void (*set)(int)) {
    if (client_missing(kStartClient)) return 0;
    if (count == 0) {
        STUB_PRINTF("Invalid!!");
        return 2;
    }
    // Both limits are inclusive. A value outside them ends the command with 2 and no text, before
    // the setter is called.
    if (params[0].value < low || params[0].value > high) return 2;
    set(params[0].value);
    return 0;
}

// Unlike run_ranged this applies no limits: the setter receives the number as typed and has to
// judge it.
int32_t run_first_value(uint32_t count, const zvcli_parameter *params, void (*set)(int)) {
    if (client_missing(kStartClient)) return 0;
    if (count == 0) {
        STUB_PRINTF("Invalid!!");
        return 2;
    }
    set(params[0].value);
    return 0;
}

// A text word of a set: 1 for none or no memory, else the stub's result
// printed and 0.
int32_t run_text_set(const zvcli_parameter &word, uint32_t size, int (*set)(const char *, int32_t, void *),
                     void *arg) {
    if (word.text == nullptr) {
        STUB_PRINTF("Resource value passed is NULL");
        return 1;
    }
    int32_t length = 0;
    char *copy = text_copy(word.text, size, &length);
    if (copy == nullptr) return 1;
    // The setter runs to completion before the copy is freed, so it must take its own copy of
    // whatever it wants to keep. A refusal shows only in the printed text, as the return value
    // stays 0.
    print_set_result(set(copy, length, arg));
    free(copy);
    return 0;
}

// The setter here has no argument for context, so its own address travels through run_text_set as
// the void pointer, and the lambda casts it back to exactly the same function type before calling
// it. The lambda captures nothing because run_text_set takes a plain function pointer. With
// kTextCopy as the size, the setter is given a length of 257 whatever the text.
int32_t run_pkg_version(uint32_t count, zvcli_parameter *params, int (*set)(const char *, int32_t)) {
    if (client_missing(kStartClientCap)) return 0;
    if (count == 0) return 2;
    return run_text_set(
        params[0], kTextCopy,
        [](const char *t, int32_t n, void *fn) { return reinterpret_cast<int (*)(const char *, int32_t)>(fn)(t, n); },
        reinterpret_cast<void *>(set));
}

// Context carried through run_text_set's void pointer. run_resource_set fills in set and leaves
// instance at 0; apninfo_set uses both ids and leaves set null, because its lambda names the
// function directly.
struct ResourceSet {
    uint16_t instance;
    uint16_t resource;
    int (*set)(uint16_t, const char *, int32_t);
};

// Makes no client check of its own; cell_nw_set makes one before calling it. The size goes on to
// text_copy and decides whether the stub sees a padded 257-byte buffer or exactly the typed
// characters.
int32_t run_resource_set(uint32_t count, zvcli_parameter *params, int (*set)(uint16_t, const char *, int32_t),
                         uint32_t size) {
    if (count < 2) return 2;
    // A resource word that is not an integer becomes 0xFFFF rather than ending the command, so the
    // stub is still called, with id 65535. The struct may live on the stack because run_text_set
    // uses it only during the call.
    ResourceSet r{0, params[0].value_valid != 0 ? uint16_t(params[0].value) : uint16_t(0xFFFF), set};
    if (params[1].text == nullptr) {
        STUB_PRINTF("Resource value passed is NULL");
        return 1;
    }
    STUB_PRINTF("Setting resource value for %d \n", int(r.resource));
    return run_text_set(
        params[1], size,
        [](const char *t, int32_t n, void *a) {
            const auto *rs = static_cast<const ResourceSet *>(a);
            return rs->set(rs->resource, t, n);
        },
        &r);
}

// A row that starts or stops an application: its text once done.
int32_t app_row(uint32_t c, zvcli_parameter *p, const char *check, void (*op)(), const char *done) {
    // Constructed before the client check, so its destructor runs on both return paths, after the
    // last use of the words. The other work functions open the same way.
    WordsRelease words(c, p);
    if (client_missing(check)) return 0;
    op();
    // op returns nothing, so this text says that the call was made, not that it succeeded.
    STUB_PRINTF("%s", done);
    return 0;
}

// ---- first group -----------------------------------------------------------------------

int32_t fw_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (!client_missing(kStartClient)) fota_init();
    return 0;
}
int32_t fw_set(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_first_value(c, p, fota_set_update_result);
}
int32_t fw_set_protocol(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_ranged(c, p, 0, 15, fota_set_protocol_support);
}
int32_t fw_set_delivery_method(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_ranged(c, p, 0, 2, fota_set_delivery_method);
}
int32_t fw_set_pkg_version(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_pkg_version(c, p, fota_set_pkg_version);
}

// The device-capability, software-management and device stubs of either
// generation, with ids as int.
struct StubOps {
    void (*devcap_init)();
    int (*devcap_create)();
    int (*devcap_delete)(int);
    int (*devcap_observe)(int);
    int (*devcap_cancel)(int);
    int (*devcap_notify)(int, uint8_t);
    void (*devcap_stop)();
    // The gets take the raw words instead of an entry, which keeps the entry type that run_get
    // deduces from the stub's signature inside each table's lambda. Both generations can then
    // share one member type here.
    int (*devcap_get)(uint32_t, zvcli_parameter *);
    void (*sw_init)();
    void (*sw_update)(int);
    int (*sw_delete)(int);
    int (*sw_get)(uint32_t, zvcli_parameter *);
    void (*device_init)();
    int (*device_set)(uint16_t, const char *, int32_t);
};

// The initialisers are positional and must follow the member order of StubOps; several neighbours
// share a signature, so a swap would compile unnoticed. The lambdas narrow the typed id to the 8
// bits this generation takes, so 300 would arrive as 44. They capture nothing, which lets them
// become plain function pointers in a constant.
constexpr StubOps kV1 = {
    devicecap_init,
    devicecap_handle_create_instance,
    [](int s) { return devicecap_handle_delete_instance(uint8_t(s)); },
    [](int s) { return devicecap_handle_observe(uint8_t(s)); },
    [](int s) { return devicecap_handle_cancel_observe(uint8_t(s)); },
    [](int s, uint8_t v) { return set_notify_en_value(uint8_t(s), v); },
    devicecap_app_deregister,
    [](uint32_t c, zvcli_parameter *p) { return run_get(c, p, device_cap_get, "Error in devcap get", false); },
    software_mngt_init,
    sw_mgnt_handle_update_state_input,
    [](int i) { return sw_mgnt_handle_delete_instance(uint8_t(i)); },
    [](uint32_t c, zvcli_parameter *p) { return run_get(c, p, software_mngt_get, "Error in software mngt get", false); },
    device_stub_app_init,
    set_device_resource_value,
};

// Same order as kV1, but ids are narrowed to 16 bits, so 300 passes unchanged here and 65536 would
// arrive as 0.
constexpr StubOps kV2 = {
    devicecap_init_v2,
    devicecap_handle_create_instance_v2,
    [](int s) { return devicecap_handle_delete_instance_v2(uint16_t(s)); },
    [](int s) { return devicecap_handle_observe_v2(uint16_t(s)); },
    [](int s) { return devicecap_handle_cancel_observe_v2(uint16_t(s)); },
    [](int s, uint8_t v) { return set_notify_en_value_v2(uint16_t(s), v); },
    devicecap_app_deregister_v2,
    [](uint32_t c, zvcli_parameter *p) { return run_get(c, p, device_cap_get_v2, "Error in devcap get", false); },
    software_mngt_init_v2,
    sw_mgnt_handle_update_state_input_v2,
    [](int i) { return sw_mgnt_handle_delete_instance_v2(uint16_t(i)); },
    [](uint32_t c, zvcli_parameter *p) {
        return run_get(c, p, software_mngt_get_v2, "Error in software mngt get", false);
    },
    device_stub_app_init_v2,
    set_device_resource_value_v2,
};

// A slot command: 2 without a word, else the outcome's text.
int32_t slot_command(uint32_t c, const zvcli_parameter *p, int (*op)(int), const char *failed, const char *done) {
    if (client_missing(kStartClient)) return 0;
    if (c == 0) {
        STUB_PRINTF("Invalid!!");
        return 2;
    }
    // Only -1 counts as a failure; any other result prints the success text.
    if (op(p[0].value) == -1) STUB_PRINTF("%s", failed);
    else STUB_PRINTF("%s", done);
    return 0;
}

// The table is a template argument, so each generation gets its own set of static functions with
// its stubs bound at compile time. That gives them the plain signature RowSpec's work member
// needs, with no room for a context argument. A change made here affects both console groups; what
// differs between generations belongs in StubOps.
template <const StubOps &Ops>
struct Shared {
        static int32_t devicecap_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
        return app_row(c, p, kStartClient, Ops.devcap_init, "Device capability app started\n");
    }
    static int32_t devicecap_create(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        if (client_missing(kStartClient)) return 0;
        const int rc = Ops.devcap_create();
        // Any result besides these three is passed over without a text.
        if (rc == -2) STUB_PRINTF("Device capability app not registered");
        else if (rc == -1) STUB_PRINTF("Error in creating instance");
        else if (rc == 0) STUB_PRINTF("Instance created successfully.");
        return 0;
    }
    static int32_t devicecap_delete(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return slot_command(c, p, Ops.devcap_delete, "Error in deleting instance \n",
                            " [Device CAP]INSTANCE DELETED SUCCESSFULLY \n");
    }
    static int32_t devicecap_observe(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return slot_command(c, p, Ops.devcap_observe, "Error in observation", "Observe operation successful.");
    }
    static int32_t devicecap_cancel_observe(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return slot_command(c, p, Ops.devcap_cancel, "Error in cancel observation",
                            "Cancel Observe operation successful.");
    }
    static int32_t set_notify(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        if (client_missing(kStartClient)) return 0;
        if (c < 2) return 2;
        // An instance word that is not an integer, or a notify value other than 0 or 1, ends with
        // 1 and never reaches the stub.
        if (p[0].value_valid == 0 || (p[1].value != 0 && p[1].value != 1)) return 1;
        // Success is 1 here, unlike the create and delete calls, where 0 or anything but -1 is
        // good.
        if (Ops.devcap_notify(p[0].value, uint8_t(p[1].value)) == 1) STUB_PRINTF("Notify_en resource value is set \n");
        else STUB_PRINTF("Unable to set Notify_en resource value \n");
        return 0;
    }
        static int32_t devicecap_app_stop(uint32_t c, zvcli_parameter *p, uint32_t) {
        return app_row(c, p, kStartClientCap, Ops.devcap_stop, "Device capability app stopped\n");
    }
        static int32_t sw_mgnt_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
        return app_row(c, p, kStartClient, Ops.sw_init, "software init successful\n");
    }
    static int32_t sw_mgnt_update_result(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return run_first_value(c, p, Ops.sw_update);
    }
    static int32_t sw_mgnt_delete(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return slot_command(c, p, Ops.sw_delete, "registration update triggered \n",
                            " [SW_MGNT]INSTANCE DELETED SUCCESSFULLY \n");
    }
        static int32_t device_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
        return app_row(c, p, kStartLwm2m, Ops.device_init, "Device stub application started\n");
    }
    static int32_t device_app_set_resource(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return run_resource_set(c, p, Ops.device_set, kTextCopy);
    }
    static int32_t sw_mgnt_get(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return Ops.sw_get(c, p);
    }
    static int32_t devicecap_get(uint32_t c, zvcli_parameter *p, uint32_t) {
        WordsRelease words(c, p);
        return Ops.devcap_get(c, p);
    }
};

using V1 = Shared<kV1>;
using V2 = Shared<kV2>;

int32_t location_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
    return app_row(c, p, kStartLwm2m, location_stub_app_init, "Location stub application started\n");
}
int32_t location_app_set_radius(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    // Takes exactly one word; more than one is refused with 2 just like none. A single word that
    // is not an integer passes this test but then has no effect, and the row returns 0.
    if (c != 1) return 2;
    if (p[0].value_valid != 0) {
        STUB_PRINTF("input radius: %d", int(p[0].value));
        STUB_PRINTF("result is : %d\n", location_stub_set_radius(double(p[0].value)));
    }
    return 0;
}

// ---- second group's own rows --------------------------------------------------------------

int32_t fw_app_start_v2(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (!client_missing(kStartClient)) fota_init_v2();
    return 0;
}
int32_t fw_update_result(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_first_value(c, p, handle_update_state_input_v2);
}
int32_t fw_set_protocol_v2(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    // The lambda adapts the 16-bit parameter to the setter type run_ranged expects. The cast loses
    // nothing because the value has already been held to 0 to 15.
    return run_ranged(c, p, 0, 15, [](int v) { handle_fw_set_protocol_support_v2(uint16_t(v)); });
}
int32_t fw_set_delivery_method_v2(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_ranged(c, p, 0, 2, handle_fw_set_delivery_method_v2);
}
int32_t fw_set_pkg_version_v2(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    // Adapts the unsigned length to the signature run_pkg_version carries. The length is never
    // negative, as text_copy sets it to 257 here.
    return run_pkg_version(c, p, [](const char *t, int32_t n) { return handle_fw_set_pkg_version_v2(t, uint32_t(n)); });
}

int32_t cell_nw_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
    return app_row(c, p, kStartClient, cell_con_init_v2, "cellular connectivity nw app started\n");
}
int32_t cell_nw_app_stop(uint32_t c, zvcli_parameter *p, uint32_t) {
    return app_row(c, p, kStartClientCap, cell_con_app_deregister_v2, "cell nw conn connection profile app stopped\n");
}
int32_t cell_nw_get(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    // Passes true for any_error, so every nonzero result is reported, while the gets in the
    // StubOps tables report only -1.
    return run_get(c, p, cell_con_get_v2, "Error in cell nw conn get", true);
}

// An existing instance gets its own text, so repeating a create can be told from a real failure.
// The calling row returns 0 in all three cases.
void print_create_result(int rc, const char *created) {
    if (rc == 0) STUB_PRINTF("%s", created);
    else if (rc == ZVAPI_ERR_EXISTS) STUB_PRINTF("Instance already exists.\n");
    else STUB_PRINTF("Error in creating instance \n");
}
void print_delete_result(int rc, const char *deleted) {
    if (rc != 0) STUB_PRINTF("Error in deleting instance \n");
    else STUB_PRINTF("%s", deleted);
}

int32_t cell_nw_create(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (client_missing(kStartClient)) return 0;
    // The stub takes no id, so words typed after the command have no effect; apninfo_create, by
    // contrast, needs an instance id.
    print_create_result(cell_con_create_instance_v2(), " [cell NW]INSTANCE CREATED SUCCESSFULLY \n");
    return 0;
}
int32_t cell_nw_delete(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (client_missing(kStartClient)) return 0;
    print_delete_result(cell_con_delete_instance_v2(), " [CELL NW]INSTANCE DELETED SUCCESSFULLY \n");
    return 0;
}
int32_t cell_nw_set(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (client_missing(kStartClient)) return 0;
    // Size 0 gives the stub an exact-length copy without a terminator, so it has to work from the
    // length and not search for a zero.
    return run_resource_set(c, p, cell_con_set_v2, 0);
}

int32_t apninfo_app_start(uint32_t c, zvcli_parameter *p, uint32_t) {
    return app_row(c, p, kStartClient, apn_info_init_v2, "APN connection profile app started\n");
}
int32_t apninfo_app_stop(uint32_t c, zvcli_parameter *p, uint32_t) {
    return app_row(c, p, kStartClientCap, apn_info_app_deregister_v2, "APN connection profile app stopped\n");
}
int32_t apninfo_get(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    return run_get(c, p, apn_info_get_v2, "Error in apn connection profile get", true);
}
int32_t apninfo_create(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (client_missing(kStartClient)) return 0;
    if (c == 0) {
        STUB_PRINTF("Invalid!!");
        return 2;
    }
    print_create_result(apn_info_create_instance_v2(uint16_t(p[0].value)), " [APN CONN]INSTANCE CREATED SUCCESSFULLY \n");
    return 0;
}
int32_t apninfo_delete(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (client_missing(kStartClient)) return 0;
    if (c == 0) {
        STUB_PRINTF("Invalid!!");
        return 2;
    }
    print_delete_result(apn_info_delete_instance_v2(uint16_t(p[0].value)), " [APN CONN]INSTANCE DELETED SUCCESSFULLY \n");
    return 0;
}
int32_t apninfo_set(uint32_t c, zvcli_parameter *p, uint32_t) {
    WordsRelease words(c, p);
    if (client_missing(kStartClient)) return 0;
    if (c < 3) return 2;
    // Either id falls back to 0xFFFF when its word is not an integer. Filling the struct here
    // instead of using run_resource_set is what lets the instance id through to the stub.
    ResourceSet r{p[0].value_valid != 0 ? uint16_t(p[0].value) : uint16_t(0xFFFF),
                  p[1].value_valid != 0 ? uint16_t(p[1].value) : uint16_t(0xFFFF), nullptr};
    if (p[2].text == nullptr) {
        STUB_PRINTF("Resource value passed is NULL");
        return 1;
    }
    // An empty value ends the row quietly with 0. Without this the exact-size copy would hand the
    // stub a length of 0.
    if (p[2].text[0] == '\0') return 0;
    STUB_PRINTF("Setting resource value for %d \n", int(r.resource));
    return run_text_set(
        p[2], 0,
        [](const char *t, int32_t n, void *a) {
            const auto *rs = static_cast<const ResourceSet *>(a);
            return apn_info_set_v2(rs->instance, rs->resource, t, n);
        },
        &r);
}

// ---- rows -------------------------------------------------------------------------------------

struct RowSpec {
    const char *name;
    // Links the two halves of a command: fill_rows registers the work under this id and queue_row
    // stamps it on the queued words. Ids must differ across both tables, since both register
    // through the same multi_app_work_set and a repeat would give one id two works. The first
    // table uses 42 to 63 and the second 67 to 104, each with gaps.
    uint8_t id;
    const char *usage;
    const char *description;
    multi_app_work_fn work;
};

constexpr const char *kGiveInstance = "usage : give [-app <app id: 0/1>] instance id\n ";
constexpr const char *kGiveProper = "give proper instance id \n";
constexpr const char *kGetUsage = "Usage : [-app <app id: 0/1>] <object id> <instance id>(optional) <resource id>(optional)";
constexpr const char *kSetResource = "Usage : [-app <app id: 0/1>] <resource_id> [0,1,2,3,17,18,19] <resource value>";
constexpr const char *kSetResourceText =
    " Give access to write resource value for device resource id 0,1,2,3,17,18,19";
constexpr const char *kCreateUsage = "usage : create new instance [-app <app id: 0/1>] instance id\n ";

// The rows both groups share, from "devicecap_app_start" on, by generation.
#define STUB_SHARED_ROWS(G, ID0)                                                                                         \
    {"devicecap_app_start", ID0, "usage: device capability application [-app <app id: 0/1>] start",                     \
     "Start Device cap application", G::devicecap_app_start},                                                            \
        {"devicecap_create", ID0 + 1, "usage : create new instance [-app <app id: 0/1>]\n ", "Create new instance\n",  \
         G::devicecap_create},                                                                                           \
        {"devicecap_delete", ID0 + 2, kGiveInstance, kGiveProper, G::devicecap_delete},                                 \
        {"devicecap_observe", ID0 + 3, kGiveInstance, kGiveProper, G::devicecap_observe},                               \
        {"devicecap_cancel_observe", ID0 + 4, kGiveInstance, kGiveProper, G::devicecap_cancel_observe},                 \
        {"set_notify", ID0 + 5, "usage: set_notify [-app <app id: 0/1>] <instance id> <notify value (0/1)>",          \
         "Set notify value for any device capability object instance", G::set_notify},                                  \
        {"devicecap_app_stop", ID0 + 6, "usage: device capability application stopped [-app <app id: 0/1>]",           \
         "Stop Device cap application", G::devicecap_app_stop},                                                          \
        {"sw_mgnt_app_start", ID0 + 7, "usage: fw application start [-app <app id: 0/1>]", "Start firmware application", \
         G::sw_mgnt_app_start},                                                                                          \
        {"sw_mgnt_update_result", ID0 + 8, "usage : update result [-app <app id: 0/1>] [3 , 9 ,51,52,54,3,56 ]\n ",     \
         "update  result  with proper value \n", G::sw_mgnt_update_result},                                              \
        {"sw_mgnt_delete", ID0 + 9, kGiveInstance, kGiveProper, G::sw_mgnt_delete}

// Expands to five rows with ids ID0 to ID0 + 4, so 42 covers 42 to 46 and the shared rows can
// start at 47. Those take ten ids, up to 56. Adding a row to either macro shifts into the id that
// follows, in both tables. SET_NAME is a parameter because the second command is named differently
// in the two groups.
#define STUB_FW_ROWS(ID0, START, SET_NAME, SET, PROTOCOL, METHOD, VERSION)                                               \
    {"fw_app_start", ID0, "usage: fw application [-app <app id: 0/1>] start", "Start firmware application", START},     \
        {SET_NAME, ID0 + 1, "usage : update result [-app <app id: 0/1>] [1 - 9 ] \n ",                                 \
         "update  result  with proper value \n", SET},                                                                   \
        {"fw_set_protocol", ID0 + 2, "usage : update result [-app <app id: 0/1>] [0 - 15]\n ",                          \
         "set supported download protocol \n", PROTOCOL},                                                                \
        {"fw_set_delivery_method", ID0 + 3, "usage : update result [-app <app id: 0/1>] [0 -  2]\n ",                   \
         "set push/pull/both delivery method \n", METHOD},                                                               \
        {"fw_set_pkg_version", ID0 + 4, "usage : Pkg version [-app <app id: 0/1>] <resource value>\n ",                 \
         "Update package version of firmware object.\n", VERSION}

// Five firmware rows, ten shared rows and six listed singly make 21. A row's position matters as
// well as its id, because queue_row derives the row number from the index.
const RowSpec kStubRows[] = {
    STUB_FW_ROWS(42, fw_app_start, "fw_set", fw_set, fw_set_protocol, fw_set_delivery_method, fw_set_pkg_version),
    STUB_SHARED_ROWS(V1, 47),
    {"location_app_start", 57, "usage : start location stub application [-app <app id: 0/1>]",
     " start location stub application", location_app_start},
    {"location_app_set_radius", 58, "usage : location_app_set_radius [-app <app id: 0/1>] <value>",
     " set radius value of the Location object", location_app_set_radius},
    {"device_app_start", 59, " [-app <app id: 0/1>]", " Start device stub application", V1::device_app_start},
    {"device_app_set_resource", 60, kSetResource, kSetResourceText, V1::device_app_set_resource},
    {"sw_mgnt_get", 62, kGetUsage, " Get functionality", V1::sw_mgnt_get},
    {"devicecap_get", 63, kGetUsage, " Get functionality", V1::devicecap_get},
};

// Positions and ids need not run in step: cell_nw_get stands at index 21 with id 96, ahead of
// cell_nw_create with id 94. Reordering rows changes their row numbers but not which work they
// run.
const RowSpec kStubRowsV2[] = {
    STUB_FW_ROWS(67, fw_app_start_v2, "fw_update_result", fw_update_result, fw_set_protocol_v2,
                 fw_set_delivery_method_v2, fw_set_pkg_version_v2),
    STUB_SHARED_ROWS(V2, 72),
    {"device_app_start", 82, " [-app <app id: 0/1>]", " Start device stub application", V2::device_app_start},
    {"device_app_set_resource", 83, kSetResource, kSetResourceText, V2::device_app_set_resource},
    {"sw_mgnt_get", 84, kGetUsage, " Get functionality", V2::sw_mgnt_get},
    {"devicecap_get", 85, kGetUsage, " Get functionality", V2::devicecap_get},
    {"cell_nw_app_start", 92, "usage: cell con nw application [-app <app id: 0/1>] start",
     "Start cellular connectivity nw  application", cell_nw_app_start},
    {"cell_nw_app_stop", 93, "usage: cell con nw application stopped [-app <app id: 0/1>]",
     "Stop  cellular connectivity nw application", cell_nw_app_stop},
    {"cell_nw_get", 96, kGetUsage, " Get functionality", cell_nw_get},
    {"cell_nw_create", 94, kCreateUsage, "Create new instance\n", cell_nw_create},
    {"cell_nw_delete", 95, kGiveInstance, "Delete an instance \n", cell_nw_delete},
    {"cell_nw_set", 97, "usage: cell_nw_set [-app <app id: 0/1>] <resource_id> [0,1,4,5] <resource value>",
     "Set resource value for any apn conn object instance", cell_nw_set},
    {"apninfo_app_start", 99, "usage: apn conn info application [-app <app id: 0/1>] start",
     "Start APN conn info application", apninfo_app_start},
    {"apninfo_create", 101, kCreateUsage, "Create new instance\n", apninfo_create},
    {"apninfo_delete", 102, kGiveInstance, "Delete an instance \n", apninfo_delete},
    {"apninfo_set", 104,
     "usage: apninfo_set [-app <app id: 0/1>] <instance id> <resource_id> [0,1,2,4,5,6,7,22,24] <resource value>",
     "Set resource value for any apn conn object instance", apninfo_set},
    {"apninfo_get", 103, kGetUsage, " Get functionality", apninfo_get},
    {"apninfo_app_stop", 100, "usage: apn conn info application stopped [-app <app id: 0/1>]",
     "Stop  APN conn info application", apninfo_app_stop},
};

constexpr size_t kStubRowCount = sizeof kStubRows / sizeof kStubRows[0];
constexpr size_t kStubRowCountV2 = sizeof kStubRowsV2 / sizeof kStubRowsV2[0];
// Stops the build when a table gains or loses a row, so a change to a shared macro shows up for
// both groups. The counts here have to be updated along with the tables.
static_assert(kStubRowCount == 21 && kStubRowCountV2 == 31);

// Zero until fill_rows writes them. They have static storage because the group records and every
// queued command keep pointers into them.
zvcli_command_row g_rows[kStubRowCount];
zvcli_command_row g_rows_v2[kStubRowCountV2];

// Every row only splits its words by "-app" and queues them.
template <const RowSpec *Specs, zvcli_command_row *Rows, size_t I>
int32_t queue_row(uint32_t count, zvcli_parameter *params) {
    multi_app_split *split = multi_app_parse_app_option(count, params, 0);
    // No split means nothing was queued, so the row's work does not run.
    if (split == nullptr) {
        STUB_PRINTF("Unable to parse given command");
        return 1;
    }
    // Decides which work runs later: fill_rows registered this row's work under the same id.
    split->cmd_id = Specs[I].id;
    split->row_table = Rows;
    // The row's index plus 4, so the first row of each table gives 4 and the last row of the first
    // table gives 24.
    split->row_number = uint32_t(I + 4);
    // The split is handed over with this call and not touched here again, so all its fields have
    // to be set before it.
    return multi_app_queue_split_cmd(split);
}

// The fold runs once per index, in ascending order, and each step writes the console row and
// registers its work. Every row needs its own instance of queue_row because the shell passes a
// handler only the words, so the index has to be part of the function's type.
template <const RowSpec *Specs, zvcli_command_row *Rows, size_t... I>
void fill_rows(std::index_sequence<I...>) {
    ((Rows[I] = zvcli_command_row{queue_row<Specs, Rows, I>, 0, Specs[I].name, Specs[I].usage, Specs[I].description,
                                  nullptr},
      multi_app_work_set(Specs[I].id, Specs[I].work)),
     ...);
}

// Holds pointers to the row tables and not copies, so it can be constant while the rows are still
// to be filled at run time.
const zvcli_command_group kStubGroup = {"LWM2M_Stub", kStubRowCount, g_rows};
const zvcli_command_group kStubGroupV2 = {"LWM2M_Stub_v2", kStubRowCountV2, g_rows_v2};

}  // namespace

// Only 0 selects the first group; every other number gives the second. The rows behind the pointer
// are empty until the matching register function has run.
extern "C" const zvcli_command_group *lwm2m_stub_cli_group(int generation) {
    return generation == 0 ? &kStubGroup : &kStubGroupV2;
}

extern "C" zvcli_group_handle lwm2m_stub_register_cli(void) {
    // Has to come before the registration, so that the shell never sees an unfilled row and each
    // id already has its work when the first command arrives.
    fill_rows<kStubRows, g_rows>(std::make_index_sequence<kStubRowCount>());
    stub_cli_group = blv_shell_register_group(nullptr, &kStubGroup);
    // The handle is null when registration failed, and there is then no group to print through.
    // The caller receives that null as the result.
    if (stub_cli_group != nullptr) STUB_PRINTF("LWM2m_Stub registered\n");
    return stub_cli_group;
}

// Fills the rows, installs the work for server requests, registers the group and then waits for
// the client before starting the firmware object. The wait happens on the calling thread, so this
// call can block for about 20 seconds.
extern "C" void lwm2m_stub_register_cli_v2(void) {
    fill_rows<kStubRowsV2, g_rows_v2>(std::make_index_sequence<kStubRowCountV2>());
    // A server's request: handled, nothing reported on the console.
    multi_app_payload_work_set(STUB_CELL_CON_CMD_ID, [](void *job, uint32_t) {
        // Whoever queues under this id must pass a stub_request_job, since the payload arrives
        // untyped and is cast without a check.
        cell_con_handle_request_v2(static_cast<stub_request_job *>(job));
        return int32_t(MULTI_APP_NO_REPORT);
    });
    // Same arrangement for the APN object, under its own id, so the two kinds of request reach
    // separate handlers.
    multi_app_payload_work_set(STUB_APN_CONN_CMD_ID, [](void *job, uint32_t) {
        apn_info_handle_request_v2(static_cast<stub_request_job *>(job));
        return int32_t(MULTI_APP_NO_REPORT);
    });
    stub_cli_group_v2 = blv_shell_register_group(nullptr, &kStubGroupV2);
    if (stub_cli_group_v2 != nullptr) zvcli_printf(stub_cli_group_v2, "LWM2m_Stub_v2 registered\n");
    // The client is tested before each sleep, so there is no delay when it is already up and at
    // most one extra second once it comes up. left runs from 19 down to 0, which makes 20 rounds,
    // and the text shows the rounds still to come after the present one. If the client never
    // appears the loop simply ends.
    for (int left = kClientWaitRounds - 1; left >= 0 && lwm2m_client_initialised() == 0; --left) {
        zvcli_printf(stub_cli_group_v2, "Sleep for %d seconds to wait client start\n", left);
        zvrt_thread_sleep_ticks(kClientWaitTicks);
    }
    // The firmware object of this generation is served whether the
    // client came up or not.
    fota_init_v2();
}
