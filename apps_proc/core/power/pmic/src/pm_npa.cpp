// The regulators as the power processor switches them: remote resources of
// key-value buffers whose clients' votes are aggregated here, and the PMIC
// client resources ("/pmic/client/...") whose modes become rows of those
// buffers.
#include <string.h>

#include "memheap.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "pm_internal.h"
#include "../testing/pmic_testing.h"
#include "rpm.h"

namespace pmic {

namespace {

constexpr uint32_t key4(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// How a key's votes combine: the highest, OR-ed, summed; a switched-mode
// regulator's frequency goes with the reason that wins.
enum Fold : uint8_t { kMax, kOr, kSum, kFreq, kResn };

// A rail kind's buffer: {key, length 4, value} triples in its key order.
struct Kind {
    const char *log_format;      // its set in the log (strings go as literal formats)
    const uint32_t *codes;
    const Fold *folds;
    uint32_t keys;
    uint32_t state_key;          // the key whose aggregate is the state
};

// Linear regulators.
enum LdoKey : uint32_t { kSwen, kLsmd, kPcen, kPcmd, kUv, kMa, kHr, kBypa, kCorn, kVfc, kVlvl, kVfl, kLdoKeys };
constexpr uint32_t kLdoKeyCodes[kLdoKeys] = {key4("swen"), key4("lsmd"), key4("pcen"), key4("pcmd"),
                                             key4("uv\0\0"), key4("ma\0\0"), key4("hr\0\0"), key4("bypa"),
                                             key4("corn"), key4("vfc\0"), key4("vlvl"), key4("vfl\0")};
constexpr Fold kLdoFolds[kLdoKeys] = {kMax, kMax, kOr, kOr, kMax, kSum, kMax, kMax, kMax, kMax, kMax, kMax};
constexpr uint32_t kLdoWords = 3 * kLdoKeys;   // 36
// Switched-mode regulators.
constexpr uint32_t kSmpsKeyCodes[] = {key4("swen"), key4("ssmd"), key4("pcen"), key4("pcmd"), key4("uv\0\0"),
                                      key4("ma\0\0"), key4("freq"), key4("resn"), key4("qm\0\0"), key4("bypa"),
                                      key4("corn"), key4("vfc\0"), key4("hr\0\0"), key4("vlvl"), key4("vfl\0")};
constexpr Fold kSmpsFolds[] = {kMax, kMax, kOr, kOr, kMax, kSum, kFreq, kResn, kMax, kMax, kMax, kMax, kMax, kMax, kMax};
// Voltage switches and clock buffers.
constexpr uint32_t kVsKeyCodes[] = {key4("swen"), key4("pcen"), key4("uv\0\0"), key4("ma\0\0")};
constexpr Fold kVsFolds[] = {kMax, kOr, kMax, kSum};
constexpr uint32_t kClkKeyCodes[] = {key4("swen"), key4("pcen")};
constexpr Fold kClkFolds[] = {kMax, kOr};

constexpr Kind kLdoKind = {"Debug: pm_npa_ldo_kvps_update_fcn: ActiveSet: enable = %d, mode=%d, uV = %d",
                           kLdoKeyCodes, kLdoFolds, kLdoKeys, kUv};
constexpr Kind kSmpsKind = {"Debug: pm_npa_smps_kvps_update_fcn: ActiveSet: enable = %d, mode = %d, uV = %d",
                            kSmpsKeyCodes, kSmpsFolds, 15, 4};
constexpr Kind kVsKind = {"Debug: pm_npa_vs_kvps_update_fcn: ActiveSet: enable = %d, pin_ctrl_value = %d",
                          kVsKeyCodes, kVsFolds, 4, 0};
constexpr Kind kClkKind = {"Debug: pm_npa_clk_buff_kvps_update_fcn: ActiveSet: enable = %d, pin_ctrl = %d",
                           kClkKeyCodes, kClkFolds, 2, 0};
constexpr uint32_t kMaxWords = 45;

uint32_t &value(npa_resource_state *buf, uint32_t k) { return buf[3 * k + 2]; }

void default_buffer(const Kind &kind, npa_resource_state *buf) {
    for (uint32_t k = 0; k < kind.keys; ++k) {
        buf[3 * k] = kind.codes[k];
        buf[3 * k + 1] = 4;
        buf[3 * k + 2] = 0;
    }
}
void default_buffer(npa_resource_state *buf) { default_buffer(kLdoKind, buf); }

// One client's votes folded into a set.
void fold(const Kind &kind, npa_resource_state *set, const npa_resource_state *other) {
    for (uint32_t k = 0; k < kind.keys; ++k) {
        const uint32_t v = other[3 * k + 2];
        uint32_t &s = value(set, k);
        switch (kind.folds[k]) {
        case kOr: s |= v; break;
        case kSum: s += v; break;
        case kFreq: break;   // with its reason, the next key
        case kResn: {
            // The higher reason brings its frequency; with no reason on
            // either side the lowest frequency asked for wins.
            uint32_t &freq = value(set, k - 1);
            const uint32_t their_freq = other[3 * (k - 1) + 2];
            if (v > s) freq = their_freq;
            else if (v == 0 && s == 0 && their_freq != 0 && (freq == 0 || their_freq < freq)) freq = their_freq;
            s |= v;
            break;
        }
        default: s = s > v ? s : v; break;
        }
    }
}

// Each client keeps its current buffer (the request it made last).
struct ClientBuffer {
    npa_resource_state words[kMaxWords];
};

template <const Kind &K>
void client_create(npa_client *c) {
    auto *b = static_cast<ClientBuffer *>(sys_calloc(1, sizeof(ClientBuffer)));
    if (b != nullptr) default_buffer(K, b->words);
    c->resource_data = b;
}

void client_destroy(npa_client *c) {
    sys_free(c->resource_data);
    c->resource_data = nullptr;
}

bool is_vector(const npa_client *c) { return c->type == NPA_CLIENT_VECTOR; }

// A client's new request and the sets of every client's current ones.
npa_resource_state update(const Kind &kind, npa_resource *r, npa_client *c) {
    auto *mine = static_cast<ClientBuffer *>(c->resource_data);
    if (mine == nullptr || r->state_vector == nullptr || r->required_state_vector == nullptr) return r->request_state;
    const uint32_t words = 3 * kind.keys;
    // A request of another length, or none (a completed client), is taken
    // as all zero.
    const npa_work_request &w = NPA_PENDING_REQUEST(c);
    default_buffer(kind, mine->words);
    if (w.pointer != nullptr && w.state == words)
        for (uint32_t k = 0; k < kind.keys; ++k) value(mine->words, k) = w.pointer[3 * k + 2];
    npa_resource_state *active = r->state_vector, *required = r->required_state_vector;
    // The required set is what the power processor keeps while the
    // processor sleeps: only a vector client's request changes it.
    memcpy(active, mine->words, words * sizeof(npa_resource_state));
    if (is_vector(c)) memcpy(required, mine->words, words * sizeof(npa_resource_state));
    for (npa_client *o = r->clients; o != nullptr; o = o->next) {
        const auto *theirs = static_cast<const ClientBuffer *>(o->resource_data);
        if (o == c || theirs == nullptr) continue;
        fold(kind, active, theirs->words);
        if (is_vector(c) && is_vector(o)) fold(kind, required, theirs->words);
    }
    log(kind.log_format, value(active, 0), value(active, 1), value(active, kind.state_key));
    return value(active, kind.state_key);
}

}  // namespace

}  // namespace pmic

using namespace pmic;

extern "C" {

npa_resource_state pm_npa_ldo_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kLdoKind, r, c); }
npa_resource_state pm_npa_smps_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kSmpsKind, r, c); }
npa_resource_state pm_npa_vs_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kVsKind, r, c); }
npa_resource_state pm_npa_clk_buff_kvps_update_fcn(npa_resource *r, npa_client *c) {
    return update(kClkKind, r, c);
}

}  // extern "C"

namespace pmic {

namespace {

constexpr unsigned int kVectorClients = NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR;
const npa_resource_plugin kLdoPlugin = {pm_npa_ldo_kvps_update_fcn, kVectorClients, client_create<kLdoKind>,
                                        client_destroy, nullptr, nullptr};
const npa_resource_plugin kSmpsPlugin = {pm_npa_smps_kvps_update_fcn, kVectorClients, client_create<kSmpsKind>,
                                         client_destroy, nullptr, nullptr};
const npa_resource_plugin kVsPlugin = {pm_npa_vs_kvps_update_fcn, kVectorClients, client_create<kVsKind>,
                                       client_destroy, nullptr, nullptr};
const npa_resource_plugin kClkPlugin = {pm_npa_clk_buff_kvps_update_fcn, kVectorClients, client_create<kClkKind>,
                                        client_destroy, nullptr, nullptr};

// The linear regulators the power processor switches for this model.
constexpr npa_rpm_remote_name kLdo2 = {{'l', 'd', 'o', 'a'}, 2};
constexpr npa_rpm_remote_name kLdo5 = {{'l', 'd', 'o', 'a'}, 5};
constexpr char kLdo2Name[] = "/pmic/device/ldo/A/ldo2/vec";
constexpr char kLdo5Name[] = "/pmic/device/ldo/A/ldo5/vec";

npa_remote_resource_definition g_remote[] = {
    {kLdo2Name, NPA_RPM_REMOTE_NAME(kLdo2), "/protocol/rpm/rpm", &kLdoPlugin, npa_remote_driver, "kvps", kLdoWords,
     NPA_RESOURCE_VECTOR_STATE | NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE, nullptr, nullptr},
    {kLdo5Name, NPA_RPM_REMOTE_NAME(kLdo5), "/protocol/rpm/rpm", &kLdoPlugin, npa_remote_driver, "kvps", kLdoWords,
     NPA_RESOURCE_VECTOR_STATE | NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE, nullptr, nullptr},
};

// A PMIC client resource: per dependency (required and suppressible
// clients of each rail, in pairs) its rows by mode id, modes 0..2.
constexpr uint32_t kModes = 3;
struct Row {
    uint32_t swen, lsmd, uv;
};
struct Rail {
    Row modes[kModes];
};
struct ClientNode {
    uint32_t rails;
    const Rail *rail;   // one per pair of dependencies
};

constexpr Rail kRail1v8 = {{{0, 0, 0}, {1, 1, 1800000}, {1, 0, 1800000}}};
constexpr Rail kRail1v2 = {{{0, 0, 0}, {1, 1, 1200000}, {1, 0, 1200000}}};
constexpr Rail kUsbRails[] = {kRail1v2, kRail1v8};
const ClientNode kCodec = {1, &kRail1v8};
const ClientNode kUsb = {2, kUsbRails};

npa_node_dependency g_codec_deps[] = {{kLdo5Name, NPA_CLIENT_VECTOR, nullptr},
                                      {kLdo5Name, NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr}};
npa_node_dependency g_usb_deps[] = {{kLdo2Name, NPA_CLIENT_VECTOR, nullptr},
                                    {kLdo2Name, NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr},
                                    {kLdo5Name, NPA_CLIENT_VECTOR, nullptr},
                                    {kLdo5Name, NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr}};

}  // namespace

}  // namespace pmic

// A mode id of a client resource becomes the rows of its rails, sent to
// the rails' clients of the requesting client's class.
extern "C" npa_resource_state pm_npa_resource_set(npa_resource *r, npa_client *c, npa_resource_state state) {
    if (c->type == NPA_CLIENT_RESERVED1) return state;
    const auto *node = static_cast<const ClientNode *>(r->node->data);
    const bool suppressible = c->type == NPA_CLIENT_SUPPRESSIBLE;
    uint32_t mode = r->internal_state.aggregate[suppressible ? 1 : 0];
    if (mode >= kModes) mode = kModes - 1;
    log("Info: pm_npa_resource_set: ModeId=%d, Type=0x%x", mode, c->type);
    for (uint32_t i = 0; node != nullptr && i < node->rails; ++i) {
        const Row &row = node->rail[i].modes[mode];
        npa_resource_state kvps[kLdoWords];
        default_buffer(kvps);
        value(kvps, kSwen) = row.swen;
        value(kvps, kLsmd) = row.lsmd;
        value(kvps, kUv) = row.uv;
        npa_client_handle dep = r->node->dependencies[2 * i + (suppressible ? 1 : 0)].handle;
        if (dep != nullptr) npa_issue_vector_request(dep, kLdoWords, kvps);
    }
    return mode;
}

namespace pmic {

namespace {

npa_resource_definition g_codec_res = {"/pmic/client/codec", "ModeID", kModes - 1, &npa_identity_plugin,
                                       NPA_RESOURCE_DRIVER_UNCONDITIONAL, const_cast<ClientNode *>(&kCodec), nullptr, nullptr, nullptr};
npa_resource_definition g_usb_res = {"/pmic/client/usb_hs1", "ModeID", kModes - 1, &npa_identity_plugin,
                                     NPA_RESOURCE_DRIVER_UNCONDITIONAL, const_cast<ClientNode *>(&kUsb), nullptr, nullptr, nullptr};
npa_node_definition g_codec_node = {"/node/pmic/client/codec", pm_npa_resource_set, 0, const_cast<ClientNode *>(&kCodec),
                                    2, g_codec_deps, 1, &g_codec_res};
npa_node_definition g_usb_node = {"/node/pmic/client/usb_hs1", pm_npa_resource_set, 0, const_cast<ClientNode *>(&kUsb),
                                  4, g_usb_deps, 1, &g_usb_res};

// Rails a test defines over the power processor with a kind's plugin.
constexpr uint32_t kTestRails = 4;
npa_rpm_remote_name g_test_names[kTestRails];
npa_remote_resource_definition g_test_rails[kTestRails];
uint32_t g_test_count;

// The rails once the power-processor client is up (its protocol follows):
// a graph without that client (a test's) has no rails to wait for.
void define_rails(void *, unsigned int, void *, unsigned int) {
    for (npa_remote_resource_definition &d : g_remote) npa_remote_define_resource_cb(&d, 0, nullptr, nullptr);
    // Rails whose voltage others set alone: the client keeps room for it.
    rpm_reserve_key(key4("ldoa"), 3, key4("uv\0\0"), 4);
    rpm_reserve_key(key4("smpa"), 3, key4("uv\0\0"), 4);
}

}  // namespace

// Once per graph (a test's new chip rebuilds it): the rails over the power
// processor, then the client resources that depend on them.
void npa_init_resources() {
    const npa_resource *known = npa_find_resource(g_usb_res.name);
    if (known != nullptr && known->node != nullptr) return;
    for (npa_remote_resource_definition &d : g_remote) d.handle = nullptr;
    npa_resource_available_cb("/init/rpm", define_rails, nullptr);
    for (npa_node_dependency &d : g_codec_deps) d.handle = nullptr;
    for (npa_node_dependency &d : g_usb_deps) d.handle = nullptr;
    npa_define_node(&g_codec_node, nullptr, nullptr, nullptr);
    npa_define_node(&g_usb_node, nullptr, nullptr, nullptr);
}

}  // namespace pmic

extern "C" int pm_testing_npa_define_remote(uint32_t kind, const char *name, const char *type, uint32_t id) {
    const npa_resource_plugin *plugin;
    uint32_t words;
    switch (kind) {
    case PM_NPA_RAIL_SMPS: plugin = &kSmpsPlugin; words = 3 * kSmpsKind.keys; break;
    case PM_NPA_RAIL_VS: plugin = &kVsPlugin; words = 3 * kVsKind.keys; break;
    case PM_NPA_RAIL_CLK_BUFF: plugin = &kClkPlugin; words = 3 * kClkKind.keys; break;
    default: plugin = &kLdoPlugin; words = kLdoWords; break;
    }
    if (g_test_count >= kTestRails) return -1;
    const uint32_t i = g_test_count++;
    memcpy(g_test_names[i].type, type, 4);
    g_test_names[i].id = id;
    g_test_rails[i] = {name, NPA_RPM_REMOTE_NAME(g_test_names[i]), "/protocol/rpm/rpm", plugin, npa_remote_driver,
                       "kvps", words, NPA_RESOURCE_VECTOR_STATE | NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE, nullptr, nullptr};
    npa_remote_define_resource_cb(&g_test_rails[i], 0, nullptr, nullptr);
    return 0;
}

extern "C" void pm_testing_npa_forget_rails(void) { g_test_count = 0; }
