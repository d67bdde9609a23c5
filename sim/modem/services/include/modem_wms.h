/*
 * The modem's short-message service (0x05): routes per message class
 * (0x32), the report of mobile-terminated messages (0x01), raw read (0x22)
 * with the service-centre prefix, delete by index or tag (0x24), raw send
 * (0x20, the SUBMIT PDUs captured), the service-centre address (read 0x34,
 * set 0x35) and the acknowledgement of a routed message (0x37).
 *
 * A message from the network (deliver(), modem.ctl sms deliver) goes by the
 * route of its class: stored in the modem's non-volatile store and reported
 * by index, or handed over whole in the report (transfer route) with a
 * transaction id that the client acknowledges. Before any routes are set,
 * every class is stored. With loopback on, each sent SUBMIT comes back as
 * a DELIVER from the number it was sent to.
 */
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modem_services.h"

namespace modem_svc {

class WmsService {
public:
    static constexpr size_t kStoreSlots = 50;
    // A message class without a class in its coding scheme.
    static constexpr uint8_t kNoClass = 4;

    struct Stored {
        uint8_t tag;
        uint8_t format;
        std::vector<uint8_t> raw;   // service-centre address and the TPDU
    };
    struct Ack {
        uint32_t transaction;
        uint8_t protocol;
        uint8_t success;
    };
    // What a delivery became: stored at an index, routed with a
    // transaction id, discarded, or refused (store full, no such class).
    struct Delivery {
        enum Kind { kStored, kRouted, kDiscarded, kRefused } kind;
        uint32_t value;
    };

    explicit WmsService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }

    // A TPDU (SMS-DELIVER, or a CDMA message with cdma) for the module.
    Delivery deliver(uint8_t message_class, const std::vector<uint8_t> &tpdu, bool cdma = false);
    // The raw messages sent so far, oldest first.
    std::vector<std::vector<uint8_t>> sent();
    std::vector<Ack> acks();
    std::map<uint32_t, Stored> store();
    std::array<uint8_t, 6> routes();
    // The route of a class as a client would set it (ZVMI_WMS_ACTION_*):
    // false for no such class or action.
    bool set_route(uint8_t message_class, uint8_t action);
    size_t registered();
    void set_loopback(bool on);
    bool loopback();
    // The modem's service-centre number, international digits with an
    // optional leading '+' (stored messages carry it); false for anything
    // but 1 to 20 digits.
    bool set_smsc(const std::string &number);
    std::string smsc();

    // The DELIVER that answers a SUBMIT from the number it was sent to, with
    // the time stamp given; nothing when the SUBMIT is malformed.
    static std::optional<std::vector<uint8_t>> deliver_of_submit(const std::vector<uint8_t> &submit,
                                                                 const uint8_t (&scts)[7]);

private:
    void report(const Tlvs &tlvs);
    std::vector<uint8_t> smsc_prefix();

    std::mutex mu_;
    std::array<uint8_t, 6> routes_{};
    std::set<Address> registered_;
    std::map<uint32_t, Stored> store_;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<Ack> acks_;
    uint32_t next_transaction_ = 1;
    uint16_t next_reference_ = 0;
    bool loopback_ = false;
    std::string smsc_ = "15550000";
    std::unique_ptr<Service> svc_;
};

// Adds "sms ..." to a control socket.
void add_wms_commands(SimControlSocket &ctl, WmsService &wms);

}  // namespace modem_svc
