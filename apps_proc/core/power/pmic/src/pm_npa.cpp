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
#include "rpm.h"

namespace pmic {

namespace {

constexpr uint32_t key4(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A linear regulator's buffer: twelve {key, length 4, value} triples.
enum LdoKey : uint32_t { kSwen, kLsmd, kPcen, kPcmd, kUv, kMa, kHr, kBypa, kCorn, kVfc, kVlvl, kVfl, kLdoKeys };
constexpr uint32_t kLdoKeyCodes[kLdoKeys] = {key4("swen"), key4("lsmd"), key4("pcen"), key4("pcmd"),
                                             key4("uv\0\0"), key4("ma\0\0"), key4("hr\0\0"), key4("bypa"),
                                             key4("corn"), key4("vfc\0"), key4("vlvl"), key4("vfl\0")};
constexpr uint32_t kLdoWords = 3 * kLdoKeys;   // 36

uint32_t &value(npa_resource_state *buf, uint32_t k) { return buf[3 * k + 2]; }

void default_buffer(npa_resource_state *buf) {
    for (uint32_t k = 0; k < kLdoKeys; ++k) {
        buf[3 * k] = kLdoKeyCodes[k];
        buf[3 * k + 1] = 4;
        buf[3 * k + 2] = 0;
    }
}

// One client's votes folded into a set.
void fold(npa_resource_state *set, const npa_resource_state *other) {
    for (uint32_t k = 0; k < kLdoKeys; ++k) {
        const uint32_t v = other[3 * k + 2];
        uint32_t &s = value(set, k);
        switch (k) {
        case kPcen: case kPcmd: s |= v; break;
        case kMa: s += v; break;
        default: s = s > v ? s : v; break;
        }
    }
}

// Each client keeps its current buffer (the request it made last).
struct ClientBuffer {
    npa_resource_state words[kLdoWords];
};

void ldo_client_create(npa_client *c) {
    auto *b = static_cast<ClientBuffer *>(sys_calloc(1, sizeof(ClientBuffer)));
    if (b != nullptr) default_buffer(b->words);
    c->resource_data = b;
}

void ldo_client_destroy(npa_client *c) {
    sys_free(c->resource_data);
    c->resource_data = nullptr;
}

bool is_vector(const npa_client *c) { return c->type == NPA_CLIENT_VECTOR; }

}  // namespace

}  // namespace pmic

using namespace pmic;

extern "C" npa_resource_state pm_npa_ldo_kvps_update_fcn(npa_resource *r, npa_client *c) {
    auto *mine = static_cast<ClientBuffer *>(c->resource_data);
    if (mine == nullptr || r->state_vector == nullptr || r->required_state_vector == nullptr) return r->request_state;
    // A request of another length, or none (a completed client), is taken
    // as all zero.
    const npa_work_request &w = NPA_PENDING_REQUEST(c);
    default_buffer(mine->words);
    if (w.pointer != nullptr && w.state == kLdoWords)
        for (uint32_t k = 0; k < kLdoKeys; ++k) value(mine->words, k) = w.pointer[3 * k + 2];
    npa_resource_state *active = r->state_vector, *required = r->required_state_vector;
    // The required set is what the power processor keeps while the
    // processor sleeps: only a vector client's request changes it.
    memcpy(active, mine->words, sizeof mine->words);
    if (is_vector(c)) memcpy(required, mine->words, sizeof mine->words);
    for (npa_client *o = r->clients; o != nullptr; o = o->next) {
        const auto *theirs = static_cast<const ClientBuffer *>(o->resource_data);
        if (o == c || theirs == nullptr) continue;
        fold(active, theirs->words);
        if (is_vector(c) && is_vector(o)) fold(required, theirs->words);
    }
    log("Debug: pm_npa_ldo_kvps_update_fcn: ActiveSet: enable = %d, mode=%d, uV = %d, current=%d",
        value(active, kSwen), value(active, kLsmd), value(active, kUv), value(active, kMa));
    return value(active, kUv);
}

namespace pmic {

namespace {

const npa_resource_plugin kLdoPlugin = {pm_npa_ldo_kvps_update_fcn, NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR,
                                        ldo_client_create, ldo_client_destroy, nullptr, nullptr};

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
