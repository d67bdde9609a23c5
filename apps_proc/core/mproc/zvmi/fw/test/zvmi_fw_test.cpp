// The registry of service descriptions, and the common messages 30 and 31
// that a service of this processor answers from it: a client on the modem
// (the real far side with its own codec) asks over the IPC router. The
// expected payloads are written out by hand from the descriptions' bitmaps
// and the interface tables below.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "zvmi_csi.h"
#include "zvmi_fw.h"
#include "zvmi_test_chip.h"
#include "zvrt_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Message = modem_svc::Client::Message;

constexpr uint32_t kServiceId = 0x0FE2;   // no system service uses the id
constexpr uint8_t kInstance = 3;
constexpr uint16_t kPing = 1;              // {u32 TLV 1} -> {result}
constexpr uint16_t kMsgs = ZVMI_FW_MSG_SUPPORTED_MSGS;
constexpr uint16_t kFields = ZVMI_FW_MSG_SUPPORTED_FIELDS;

// ---- the service's interface tables -------------------------------------------------

const uint8_t kPingReq[] = {0x81, 0x02, 0x00};                 // u32 at 0
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};      // the result aggregate at 0
// {result; valid at 8; u32 count at 12; u8 bitmap[8192] at 16} with a
// 16-bit count on the wire.
const uint8_t kMsgsResp[] = {0x02, 0x07, 0x00, 0x00, 0x01,
                             0xC8, 0x10, 0x70, 0x10, 0x00, 0x20, 0x04};
const uint8_t kFieldsReq[] = {0x81, 0x01, 0x00};               // u16 at 0
// {result; three forms of {valid, u32 count, u8 bitmap[32]}} as TLVs 0x10,
// 0x11 and 0x12 with an 8-bit count on the wire.
const uint8_t kFieldsResp[] = {0x02, 0x07, 0x00, 0x00, 0x01,
                               0x48, 0x10, 0x50, 16, 32, 4,
                               0x48, 0x11, 0x50, 56, 32, 4,
                               0xC8, 0x12, 0x50, 96, 32, 4};

const zvmi_idl_message_table_entry kMessages[] = {
    {4, kPingReq},
    {sizeof(zvmi_response_type), kResult},
    {1, nullptr},
    {sizeof(zvmi_fw_supported_msgs_resp), kMsgsResp},
    {sizeof(zvmi_fw_supported_fields_req), kFieldsReq},
    {sizeof(zvmi_fw_supported_fields_resp), kFieldsResp},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 6, 1, nullptr, kMessages, kRefs, nullptr};
const zvmi_idl_service_message_table_entry kRequests[] = {{kPing, 0, 7}, {kMsgs, 2, 0}, {kFields, 4, 5}};
const zvmi_idl_service_message_table_entry kResponses[] = {{kPing, 1, 7}, {kMsgs, 3, 8204}, {kFields, 5, 115}};
const zvmi_idl_service_object kService = {
    6, 1, kServiceId, 8204, {3, 3, 0}, {kRequests, kResponses, nullptr}, &kTable, 0, nullptr};

// ---- descriptions ---------------------------------------------------------------------

// Ping: request TLVs 1 and 0x10, response TLVs 1 and 2 given with trailing
// zero bytes, no indication.
const uint8_t kPingReqTlvs[] = {0x02, 0x00, 0x01};
const uint8_t kPingRespTlvs[] = {0x06, 0x00, 0x00, 0x00};
const zvmi_fw_msg_desc kDescribed[] = {
    {kPing, {{1, 3, kPingReqTlvs}, {1, 4, kPingRespTlvs}, {0, 0, nullptr}}},
    {kMsgs, {{1, 0, nullptr}, {1, 0, nullptr}, {0, 0, nullptr}}},
    {kFields, {{1, 0, nullptr}, {1, 0, nullptr}, {0, 0, nullptr}}},
    {33, {{0, 0, nullptr}, {0, 0, nullptr}, {1, 0, nullptr}}},
};
const zvmi_fw_service_desc kDesc = {4, kDescribed};

// A service on its own thread, as a component's service task runs it; it
// answers 30 and 31 itself with an empty answer, and counts them.
struct Served {
    zvrt_signal signal;
    zvmi_csi_os_params os{&signal, 1};
    zvmi_csi_service_handle handle = 0;
    bool stop = false;
    std::vector<uint32_t> own;   // the messages it answered itself

    static zvmi_csi_cb_error connect(zvmi_csi_client_handle, void *self, void **cookie) {
        *cookie = self;
        return ZVMI_CSI_CB_NO_ERR;
    }
    static void disconnect(void *, void *) {}
    static zvmi_csi_cb_error request(void *, zvmi_csi_req_handle req, uint32_t msg, void *, uint32_t, void *self) {
        static_cast<Served *>(self)->own.push_back(msg);
        if (msg == kMsgs) {
            zvmi_fw_supported_msgs_resp r{};
            return zvmi_csi_send_resp(req, msg, &r, sizeof r) == 0 ? ZVMI_CSI_CB_NO_ERR : ZVMI_CSI_CB_INTERNAL_ERR;
        }
        if (msg == kFields) {
            zvmi_fw_supported_fields_resp r{};
            return zvmi_csi_send_resp(req, msg, &r, sizeof r) == 0 ? ZVMI_CSI_CB_NO_ERR : ZVMI_CSI_CB_INTERNAL_ERR;
        }
        zvmi_response_type r{};
        return zvmi_csi_send_resp(req, msg, &r, sizeof r) == 0 ? ZVMI_CSI_CB_NO_ERR : ZVMI_CSI_CB_INTERNAL_ERR;
    }
    static void thread(void *arg) {
        auto *self = static_cast<Served *>(arg);
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_INSTANCE_ID;
        o.instance_id = kInstance;
        EXPECT_EQ(zvmi_csi_register_with_options(&kService, connect, disconnect, request, self, &self->os, &o,
                                                 &self->handle),
                  ZVMI_CSI_NO_ERR);
        while (!self->stop) {
            zvrt_signal_wait(&self->signal, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
            zvmi_csi_handle_event(self->handle, &self->os);
        }
    }
};

void run(Served &served, const std::function<void(modem_svc::Client &)> &body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        zvrt_signal_init_default(&served.signal);
        ASSERT_NE(zvrt_test::spawn("fw_service", 20, Served::thread, &served), nullptr);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return served.handle != 0; }));
        modem_svc::Client client(env.chip.far, {kServiceId, 1u | uint32_t(kInstance) << 8});
        ASSERT_TRUE(zvmi_test::wait_for([&] { return client.server_known(); }));
        body(client);
        served.stop = true;
        zvrt_signal_set(&served.signal, 1);
        zvmi_test::sleep_ms(10);
    });
}

// The payload of the answer to a request (empty when none came).
Bytes ask(modem_svc::Client &c, uint16_t msg, const modem_svc::Tlvs &tlvs = modem_svc::Tlvs()) {
    const uint16_t txn = c.send(msg, tlvs);
    std::optional<Message> m;
    zvmi_test::wait_for([&] {
        if (!m) m = c.wait_response(txn, 0);
        return m.has_value();
    });
    if (!m || m->bytes.size() < ZVMI_HEADER_LEN) return {};
    return Bytes(m->bytes.begin() + ZVMI_HEADER_LEN, m->bytes.end());
}

const Bytes kSuccess = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kFailure3 = {0x02, 0x04, 0x00, 0x01, 0x00, 0x03, 0x00};

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

zvmi_fw_svc_entry entry(uint32_t service_id, uint32_t instance, const zvmi_fw_service_desc *d = &kDesc) {
    return {service_id, instance, 1, 0, d};
}

TEST(ZvmiFw, TheRegistryKeepsOneEntryPerServiceAndInstance) {
    Served served;
    run(served, [&](modem_svc::Client &) {
        EXPECT_EQ(zvmi_fw_svc_desc_list(nullptr, 0), 0u);   // emptied at start-up
        zvmi_fw_svc_entry e = entry(kServiceId, kInstance);
        EXPECT_EQ(zvmi_fw_svc_desc_add(&e), ZVMI_FW_OK);
        EXPECT_EQ(zvmi_fw_svc_desc_add(&e), ZVMI_FW_DUPLICATE);
        zvmi_fw_svc_entry other = entry(kServiceId, 4);
        EXPECT_EQ(zvmi_fw_svc_desc_add(&other), ZVMI_FW_OK);
        zvmi_fw_svc_entry bad = entry(0, 1);
        EXPECT_EQ(zvmi_fw_svc_desc_add(&bad), ZVMI_FW_BAD_ENTRY);
        bad = entry(7, 1, nullptr);
        EXPECT_EQ(zvmi_fw_svc_desc_add(&bad), ZVMI_FW_BAD_ENTRY);
        EXPECT_EQ(zvmi_fw_svc_desc_add(nullptr), ZVMI_FW_BAD_ENTRY);

        zvmi_fw_svc_entry found[2] = {};
        ASSERT_EQ(zvmi_fw_svc_desc_find(kServiceId, 4, found, 2), 1u);
        EXPECT_EQ(found[0].instance, 4u);
        EXPECT_EQ(found[0].desc, &kDesc);
        EXPECT_EQ(zvmi_fw_svc_desc_find(kServiceId, 9, found, 2), 0u);
        ASSERT_EQ(zvmi_fw_svc_desc_list(found, 2), 2u);
        EXPECT_EQ(found[0].instance, uint32_t(kInstance));   // oldest first
        EXPECT_EQ(found[1].instance, 4u);
        EXPECT_EQ(zvmi_fw_svc_desc_list(found, 1), 2u);       // the count, whatever fits

        EXPECT_EQ(zvmi_fw_svc_desc_remove(kServiceId, 4), ZVMI_FW_OK);
        EXPECT_EQ(zvmi_fw_svc_desc_remove(kServiceId, 4), ZVMI_FW_NOT_FOUND);
        EXPECT_EQ(zvmi_fw_svc_desc_list(nullptr, 0), 1u);
        EXPECT_EQ(zvmi_fw_svc_desc_add(&other), ZVMI_FW_OK);  // free again
    });
}

TEST(ZvmiFw, AServiceWithADescriptionAnswersMessages30And31FromIt) {
    Served served;
    run(served, [&](modem_svc::Client &client) {
        // Without a description the service answers both itself.
        EXPECT_EQ(ask(client, kMsgs), kSuccess);
        EXPECT_EQ(ask(client, kFields, modem_svc::Tlvs().u16(1, kPing)), kSuccess);
        EXPECT_EQ(served.own, (std::vector<uint32_t>{kMsgs, kFields}));

        zvmi_fw_svc_entry e = entry(kServiceId, kInstance);
        ASSERT_EQ(zvmi_fw_svc_desc_add(&e), ZVMI_FW_OK);
        // Ids 1, 30, 31 and 33: the highest is 33, so 5 bytes
        // {bit 1}, {}, {}, {bits 6 and 7}, {bit 1}, in TLV 0x10 behind a
        // 16-bit count.
        EXPECT_EQ(ask(client, kMsgs), cat(kSuccess, {0x10, 0x07, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0xC0, 0x02}));
        // Ping: the request form carries TLVs 1 and 0x10 (bit 1 of byte 0,
        // bit 0 of byte 2), the response TLVs 1 and 2 (trimmed to 1 byte),
        // no indication form; each in its TLV behind an 8-bit count.
        EXPECT_EQ(ask(client, kFields, modem_svc::Tlvs().u16(1, kPing)),
                  cat(kSuccess, {0x10, 0x04, 0x00, 0x03, 0x02, 0x00, 0x01, 0x11, 0x02, 0x00, 0x01, 0x06}));
        // A form without TLVs is there with an empty bitmap.
        EXPECT_EQ(ask(client, kFields, modem_svc::Tlvs().u16(1, 33)), cat(kSuccess, {0x12, 0x01, 0x00, 0x00}));
        // A message the description does not name.
        EXPECT_EQ(ask(client, kFields, modem_svc::Tlvs().u16(1, 2)), kFailure3);
        EXPECT_EQ(served.own.size(), 2u);

        // Another instance of the service has no description.
        ASSERT_EQ(zvmi_fw_svc_desc_remove(kServiceId, kInstance), ZVMI_FW_OK);
        e = entry(kServiceId, kInstance + 1);
        ASSERT_EQ(zvmi_fw_svc_desc_add(&e), ZVMI_FW_OK);
        EXPECT_EQ(ask(client, kMsgs), kSuccess);
        EXPECT_EQ(served.own.size(), 3u);
    });
}

TEST(ZvmiFw, ADescriptionTheAnswerCannotHoldIsAnsweredWithError3) {
    const zvmi_fw_msg_desc far_id[] = {{kPing, {}}, {0x10000, {}}};
    const zvmi_fw_service_desc far_desc = {2, far_id};
    uint8_t wide[40] = {};
    wide[32] = 0x01;   // TLV type 256 cannot be: 33 bytes
    uint8_t padded[40] = {};
    padded[1] = 0x80;  // TLV 15, then zero bytes
    const zvmi_fw_msg_desc wide_fields[] = {{kPing, {{1, 40, wide}, {1, 40, padded}, {0, 0, nullptr}}},
                                            {2, {{1, 40, padded}, {0, 0, nullptr}, {1, 1, padded}}}};
    const zvmi_fw_service_desc wide_desc = {2, wide_fields};
    Served served;
    run(served, [&](modem_svc::Client &client) {
        zvmi_fw_svc_entry e = entry(kServiceId, kInstance, &far_desc);
        ASSERT_EQ(zvmi_fw_svc_desc_add(&e), ZVMI_FW_OK);
        EXPECT_EQ(ask(client, kMsgs), kFailure3);
        ASSERT_EQ(zvmi_fw_svc_desc_remove(kServiceId, kInstance), ZVMI_FW_OK);

        e = entry(kServiceId, kInstance, &wide_desc);
        ASSERT_EQ(zvmi_fw_svc_desc_add(&e), ZVMI_FW_OK);
        EXPECT_EQ(ask(client, kFields, modem_svc::Tlvs().u16(1, kPing)), kFailure3);
        // 40 bytes given, 2 after trimming; an all-zero bitmap is empty.
        EXPECT_EQ(ask(client, kFields, modem_svc::Tlvs().u16(1, 2)),
                  cat(kSuccess, {0x10, 0x03, 0x00, 0x02, 0x00, 0x80, 0x12, 0x01, 0x00, 0x00}));
        EXPECT_TRUE(served.own.empty());
    });
}

}  // namespace
