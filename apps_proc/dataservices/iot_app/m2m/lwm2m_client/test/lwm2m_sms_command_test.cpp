// SMS commands against the modem's short-message service in this process:
// the message transferred and acknowledged, the sender matched with the
// accounts' SMS numbers, factory reset, reboot and registration update
// trigger with their hourly limits, pushes for another application and
// stored messages left alone.
#include "lwm2m_sms_fixture.h"

namespace {

using lwm2m_sms_test::sms;

class SmsCommands : public lwm2m_sms_test::SmsFixture {};

TEST_F(SmsCommands, TriggerFromTheServersNumberIsAcknowledgedAndExecuted) {
    run([&] {
        EXPECT_EQ(deliver(sms('1', '0', '8')), 1);
        EXPECT_EQ(lwm2m_server_pending()->bits & LWM2M_SERVER_PENDING_UPDATE, LWM2M_SERVER_PENDING_UPDATE);
        EXPECT_EQ(lwm2m_server_pending()->short_server_id, 101);
        EXPECT_EQ(lwm2m_client_app()->sleeping, 0);
        const auto acks = wms_->acks();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].transaction, 1u);
        EXPECT_EQ(acks[0].protocol, 1);
        EXPECT_EQ(acks[0].success, 1);
        // From another number, or only the bootstrap account's: nothing.
        for (uint8_t last : {0x20, 0x10}) {
            SCOPED_TRACE(int(last));
            EXPECT_EQ(deliver(sms('1', '0', '8', last)), 0);
            EXPECT_EQ(lwm2m_server_pending()->bits, 0);
            EXPECT_EQ(lwm2m_client_app()->sleeping, 1);
        }
        EXPECT_EQ(wms_->acks().size(), 3u);
        // A trigger for an instance that does not exist changes nothing,
        // not even the sleep state.
        EXPECT_EQ(deliver(sms('1', '5', '8')), 1);
        EXPECT_EQ(lwm2m_server_pending()->bits, 0);
        EXPECT_EQ(lwm2m_client_app()->sleeping, 1);
        // The limit of one trigger per hour was taken by the first.
        EXPECT_EQ(deliver(sms('1', '0', '8')), 0);
        EXPECT_EQ(lwm2m_server_pending()->bits, 0);
    });
}

TEST_F(SmsCommands, FactoryResetOncePerHourRebootAlways) {
    run([&] {
        EXPECT_EQ(deliver(sms('3', '0', '5')), 0);
        EXPECT_EQ(lwm2m_client::globals().factory_reset_requested, 1);
        EXPECT_EQ(deliver(sms('3', '0', '5')), 0);
        EXPECT_EQ(lwm2m_client::globals().factory_reset_requested, 0);
        // The trigger has its own record.
        EXPECT_EQ(deliver(sms('1', '0', '8')), 1);
        EXPECT_EQ(lwm2m_server_pending()->bits & LWM2M_SERVER_PENDING_UPDATE, LWM2M_SERVER_PENDING_UPDATE);
        seconds(3602);
        EXPECT_EQ(deliver(sms('3', '0', '5')), 0);
        EXPECT_EQ(lwm2m_client::globals().factory_reset_requested, 1);
        EXPECT_EQ(deliver(sms('3', '0', '4')), 0);
        EXPECT_EQ(lwm2m_client::globals().reboot_requested, 1);
    });
}

TEST_F(SmsCommands, OtherApplicationsAndStoredMessagesAreNotActedOn) {
    run([&] {
        auto other = sms('3', '0', '4');
        other[31] = 0x9B;
        EXPECT_EQ(deliver(other), 0);
        EXPECT_EQ(lwm2m_client::globals().reboot_requested, 0);
        EXPECT_TRUE(wms_->acks().empty());
        ASSERT_TRUE(wms_->set_route(1, ZVMI_WMS_ACTION_STORE_NOTIFY));
        EXPECT_EQ(deliver(sms('3', '0', '4'), modem_svc::WmsService::Delivery::kStored), 0);
        EXPECT_EQ(lwm2m_client::globals().reboot_requested, 0);
        const auto store = wms_->store();
        ASSERT_EQ(store.size(), 1u);
        EXPECT_EQ(store.begin()->second.tag, ZVMI_WMS_TAG_MT_READ);
    });
}

TEST_F(SmsCommands, TransferOfMoreThan255BytesIsDropped) {
    run([&] {
        wms_event_report_ind_msg_v01 report{};
        report.transfer_route_mt_message_valid = 1;
        report.transfer_route_mt_message.data_len = 256;
        lwm2m_sms_take_report(&report);
        EXPECT_EQ(lwm2m_sms_waiting(), 0);
    });
}

}  // namespace
