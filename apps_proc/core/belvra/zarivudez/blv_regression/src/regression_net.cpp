// Regression rows of the network, the connection manager and location.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <utility>

#include "blv_print.h"
#include "blv_regression.h"
#include "blv_socket.h"
#include "lte_cm.h"
#include "regression_rows.h"

namespace blv_reg {

namespace {

// Server address, name and ports come from build macros, so the rows take no arguments for them.
constexpr char kAddress[] = BLV_REGRESSION_SERVER_ADDRESS;
constexpr char kName[] = BLV_REGRESSION_SERVER_NAME;
constexpr uint16_t kUdpPort = BLV_REGRESSION_UDP_PORT, kTcpPort = BLV_REGRESSION_TCP_PORT;
// Used both as the pause after a send and as the last wait in network_test before the error bits
// are read.
constexpr uint32_t kSendWaitMs = 2000;
constexpr uint32_t kModeOffWaitMs = 7000;
constexpr uint32_t kModeOnWaitMs = 60000;
// The service type the rows accept as in service; cm_workmode_on passes with this value only.
constexpr int kInService = 4;

// ---- sockets ----

const char *const kStatusLines[] = {
    "[Receive Msg] size=%u, MSG: OEM_PPPUDP_NET_ISCONN_STATUS,socket num: %d \n\r",
    "[Receive Msg] size=%u, MSG: OEM_PPPUDP_NET_NONET_STATUS,socket num: %d \n\r",
    "[Receive Msg] size=%u, MSG: OEM_PPPUDP_NET_INDORMANCY_STATUS,socket num: %d \n\r",
    "[Receive Msg] size=%u, MSG: OEM_PPPUDP_UDP_SOCKET_CONNECT,socket num: %d \n\r",
    "[Receive Msg] size=%u, MSG: OEM_PPPUDP_UDP_SOCKET_CLOSE,socket num: %d \n\r",
    "[Receive Msg] size=%u, MSG: OEM_PPPSOCKET_TCP_SOCKET_CONNECT,socket num: %d \n\r",
    "[Receive Msg] size=%u, MSG: OEM_PPPSOCKET_TCP_SOCKET_CLOSE,socket num: %d \n\r",
};

// The error bits in the order their lines are looked at; only the first
// set one is printed.
const struct {
    // Mask tested against the value of blv_GetNetworkErrno.
    uint32_t bit;
    const char *line;
} kErrorLines[] = {
    {BLV_NET_ERR_UDP_OPEN, "[BLV_ERRNO] UDP socket open fail \n\r"},
    {BLV_NET_ERR_SET_ADDR, "[BLV_ERRNO] UDP socket connect fail \n\r"},
    {BLV_NET_ERR_UDP_SEND, "[BLV_ERRNO] UDP socket send fail \n\r"},
    {BLV_NET_ERR_UDP_CLOSE, "[BLV_ERRNO] UDP socket close fail \n\r"},
    {BLV_NET_ERR_TCP_SEND, "[BLV_ERRNO] TCP socket send fail \n\r"},
    {BLV_NET_ERR_TCP_CLOSE, "[BLV_ERRNO] TCP socket close fail \n\r"},
    {BLV_NET_ERR_DNS, "[BLV_ERRNO] DNS query fail \n\r"},
};

// Listener of the network rows. It only prints; the verdict comes from the error bits that
// network_test reads, so a dropped or short message does not fail a row.
void net_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id == OEM_PPP_UDP_STATUS_MSG && payload != nullptr && length >= 2) {
        const auto *p = static_cast<const uint8_t *>(payload);
        // Byte 0 picks the line and byte 1 is the socket number. The table has seven lines, so a
        // status of 7 or more prints nothing: status 5 with socket 2 prints the TCP connect line
        // for socket 2.
        if (p[0] < sizeof kStatusLines / sizeof kStatusLines[0]) blv_printf(kStatusLines[p[0]], unsigned(length), p[1]);
    } else if (id == OEM_UDP_RECEIVE_DATA && payload != nullptr && length >= sizeof(blv_udp_recv_view)) {
        const auto *v = static_cast<const blv_udp_recv_view *>(payload);
        char from[INET_ADDRSTRLEN] = {};
        in_addr a{};
        // Stored without a byte swap, as inet_ntop expects the address in network order.
        a.s_addr = v->peer_address;
        inet_ntop(AF_INET, &a, from, sizeof from);
        blv_printf("[Receive Msg] socket num: %u, source address: %s, source port: %u, data len: %u \n\r",
                   unsigned(v->socket_index), from, unsigned(v->peer_port), unsigned(v->length));
        // The payload is printed as text: never past what arrived.
        blv_printf("[Receive Msg] data payload %.*s \n\r", int(v->length), reinterpret_cast<const char *>(v->data));
    }
}

// The frame of every network test: clear the bits, listen, run the steps,
// wait, print the first error and fail when any bit is set.
int32_t network_test(void (*steps)()) {
    // Cleared first, so that bits left by an earlier row cannot fail this one.
    blv_ResetNetworkErrno();
    uint32_t errors = 0;
    {
        Listening listening(net_handler);
        steps();
        // Gives the last replies and late errors time to arrive while the listener is still
        // registered.
        sleep_ms(kSendWaitMs);
        errors = blv_GetNetworkErrno();
        // Table order decides which line is shown: with both a UDP open and a UDP send error set,
        // only the open line is printed.
        for (const auto &e : kErrorLines) {
            if ((errors & e.bit) == 0) continue;
            blv_printf("%s", e.line);
            break;
        }
    }
    // Tests the whole word, so a bit that has no line in the table still fails the row.
    return errors != 0 ? kFail : kPass;
}

// Sends the characters without the closing zero, so "hello" is 5 bytes. Send failures reach the
// row through the error bits.
void tcp_send(uint8_t socket, const char *text) {
    at_TcpIpSocketSendData(socket, reinterpret_cast<const uint8_t *>(text), uint16_t(strlen(text)));
}

// Unlike tcp_send, it waits 2 s itself, so consecutive datagrams are spaced out and replies can be
// printed in between.
void udp_send(uint8_t socket, const char *text) {
    at_UdpIpSocketSendData(socket, reinterpret_cast<const uint8_t *>(text), uint16_t(strlen(text)));
    sleep_ms(kSendWaitMs);
}

// The failure line must hold exactly one %d, which takes the send's result. The result is only
// printed; the pass or fail still comes from the error bits.
void udp_send_with_result(uint8_t socket, const char *text, const char *failure_line) {
    const int32_t rc = at_UdpIpSocketSendDataNew(socket, reinterpret_cast<const uint8_t *>(text), uint16_t(strlen(text)));
    if (rc != 0) blv_printf(failure_line, int(rc));
    sleep_ms(kSendWaitMs);
}

// Takes at least 6 s, because each send waits 2 s.
void three_udp_sends(uint8_t socket) {
    udp_send(socket, "hello");
    udp_send(socket, "good");
    udp_send(socket, "bye");
}

// Same texts and pace as three_udp_sends, through the send call that returns a result.
void three_udp_sends_with_result(uint8_t socket) {
    udp_send_with_result(socket, "hello", "Failed to send hello (net_result: %d)\n\r");
    udp_send_with_result(socket, "good", "Failed to send good (net_result: %d)\n\r");
    udp_send_with_result(socket, "bye", "Failed to send bye (net_result: %d)\n\r");
}

// The address is printed as a number and as dotted text. The row does not judge the address; a
// failed query shows as the DNS error bit.
void steps_dns() {
    const uint32_t address = at_DNSQueryMsg(kName);
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    blv_printf("Test at_DNSQueryMsg IP = %d (%s)\n\r", int(address), text);
}

// Keeps two connections to the same server open at once and alternates between them, so that
// mixing up the sockets would show in the printed messages.
void steps_tcp_ip() {
    at_TcpIpSocketOpen(1, 5599, kAddress, kTcpPort);
    at_TcpIpSocketOpen(2, 5555, kAddress, kTcpPort);
    tcp_send(1, "hello");
    tcp_send(2, "hello");
    // Replies to the first pair get time to arrive before the second pair goes out.
    sleep_ms(kSendWaitMs);
    tcp_send(1, "bye");
    tcp_send(2, "bye");
    sleep_ms(kSendWaitMs);
    at_TcpIpSocketClose(1);
    at_TcpIpSocketClose(2);
}

// One connection opened by the server's name, so the open also depends on name resolution.
void steps_tcp_name() {
    at_TcpIpSocketOpen(2, 5555, kName, kTcpPort);
    tcp_send(2, "hello");
    sleep_ms(kSendWaitMs);
    tcp_send(2, "bye");
    sleep_ms(kSendWaitMs);
    at_TcpIpSocketClose(2);
}

// Three passes of three sends on each of two sockets make 18 datagrams, and at 2 s each the row
// runs for at least 36 s.
void steps_udp_ip() {
    at_UdpIpSocketOpen(1, 5555, kAddress, kUdpPort);
    at_UdpIpSocketOpen(2, 5558, kAddress, kUdpPort);
    for (int pass = 0; pass < 3; ++pass) {
        three_udp_sends(1);
        three_udp_sends(2);
    }
    at_UdpIpSocketClose(1);
    at_UdpIpSocketClose(2);
}

// The single socket form by name: 9 datagrams, at least 18 s.
void steps_udp_name() {
    at_UdpIpSocketOpen(1, 5555, kName, kUdpPort);
    for (int pass = 0; pass < 3; ++pass) three_udp_sends(1);
    at_UdpIpSocketClose(1);
}

// Socket 1 to the server, the peer fixed or not, sending with or without
// the send's result.
template <bool kByName, bool kConnect, bool kWithResult>
void steps_udp_one() {
    // The choices are template arguments, so each combination is a plain function without
    // parameters, which is what network_test takes.
    const char *server = kByName ? kName : kAddress;
    at_UdpIpSocketOpen(1, 5555, server, kUdpPort);
    // Fixes the peer of the open socket to the same server and port that the open was given.
    if (kConnect) at_TcpIpSetUdpAddrPort(1, server, kUdpPort);
    if (kWithResult)
        three_udp_sends_with_result(1);
    else
        three_udp_sends(1);
    at_UdpIpSocketClose(1);
}

// ---- connection manager ----

void print_srv_type(const char *format) { blv_printf(format, at_getSrvType()); }

// True marks a service message with an unexpected value; cm_service_msg fails on it.
std::atomic<bool> g_service_marked{false};

void service_handler(blv_msg_id id, void *payload, uint32_t length) {
    // Band and channel are read from bytes 4 to 7, so a message under 8 bytes is dropped.
    if (id != OEM_PSW_IN_SERVICE_MSG || payload == nullptr || length < 8) return;
    const auto *p = static_cast<const uint8_t *>(payload);
    uint16_t band = 0, channel = 0;
    // Copied byte by byte because the payload need not be aligned for 16-bit reads.
    memcpy(&band, p + 4, 2);
    memcpy(&channel, p + 6, 2);
    blv_printf("Send Success\n\r");
    blv_printf("[Receive Msg] size=%u, MSG: : ServiceStatus:%d \n\r", unsigned(length), p[0]);
    blv_printf("[Receive Msg] size=%u, MSG: : ServiceType:%d \n\r", unsigned(length), p[1]);
    blv_printf("[Receive Msg] size=%u, MSG: : Roam_status:%d \n\r", unsigned(length), p[2]);
    blv_printf("[Receive Msg] size=%u, MSG: : Band:%d \n\r", unsigned(length), band);
    blv_printf("[Receive Msg] size=%u, MSG: : Channel:%d \n\r", unsigned(length), channel);
    blv_printf("[Receive Msg] size=%u, MSG: : SysID:%d \n\r", unsigned(length), 0);
    // Each message overwrites the mark, so the last one decides. Status 1, type 4, roaming 0
    // leaves it clear; type 2 or roaming 2 sets it. Type 0 is accepted because the row also
    // switches the link off.
    g_service_marked = p[0] > 1 || (p[1] != 0 && p[1] != kInService) || p[2] > 1;
}

struct RtcTime {
    // Set by rtc_handler once a time has been printed; it also makes the handler ignore later
    // messages.
    std::atomic<bool> received{false};
};
RtcTime g_rtc;

void rtc_handler(blv_msg_id id, void *payload, uint32_t length) {
    // The modem's time: year (full), month 1 to 12, day, hour, minute, second.
    if (id != 35u || payload == nullptr || length < 12 || g_rtc.received) return;
    // Six 16-bit fields fill exactly the 12 bytes checked above.
    uint16_t f[6] = {};
    memcpy(f, payload, sizeof f);
    blv_printf("year = %d\n\r", f[0]);
    blv_printf("month = %d\n\r", f[1]);
    blv_printf("day = %d\n\r", f[2]);
    blv_printf("hour = %d\n\r", f[3]);
    blv_printf("minute = %d\n\r", f[4]);
    blv_printf("second = %d\n\r", f[5]);
    // Set last, so the polling row cannot finish before all the fields are printed.
    g_rtc.received = true;
}

struct PdnExpectation {
    // Starts true and is cleared only by a matching message, so silence counts as a failure.
    std::atomic<bool> failed{true};
    // Written by cm_pdn_status before it listens; the handler only reads it.
    bool expect_success = true;
};
PdnExpectation g_pdn;

// The message is read as 128 bytes of APN, then a 16-bit retry count at 128 and a 16-bit status at
// 130, which gives the minimum of 132 bytes.
void pdn_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_PDN_STATUS_MSG || payload == nullptr || length < 132) return;
    const auto *p = static_cast<const uint8_t *>(payload);
    // One byte longer than the field and zeroed, so the text is terminated even when all 128 bytes
    // are used.
    char apn[129] = {};
    memcpy(apn, p, 128);
    uint16_t retry = 0, status = 0;
    memcpy(&retry, p + 128, 2);
    memcpy(&status, p + 130, 2);
    blv_printf("[Receive Msg] APN: %s, retry: %d, status = %d \n\r", apn, retry, status);
    // One matching message settles the row, and later ones cannot undo it. A connection expected
    // to succeed needs retry 0 with status 1; one expected to fail needs retry 2 with status 0.
    if ((g_pdn.expect_success && retry == 0 && status == 1) || (!g_pdn.expect_success && retry == 2 && status == 0))
        g_pdn.failed = false;
}

}  // namespace

int32_t net_dns_query(uint32_t, zvcli_parameter *) { return network_test(steps_dns); }
int32_t net_tcp_ip(uint32_t, zvcli_parameter *) { return network_test(steps_tcp_ip); }
int32_t net_tcp_name(uint32_t, zvcli_parameter *) { return network_test(steps_tcp_name); }
int32_t net_udp_ip(uint32_t, zvcli_parameter *) { return network_test(steps_udp_ip); }
// The arguments of steps_udp_one read: server by name, peer fixed, result checked. This row uses
// the numeric address, a fixed peer and the plain send.
int32_t net_udp_ip_connect(uint32_t, zvcli_parameter *) { return network_test(steps_udp_one<false, true, false>); }
int32_t net_udp_ip_connect_return(uint32_t, zvcli_parameter *) {
    return network_test(steps_udp_one<false, true, true>);
}
int32_t net_udp_ip_return(uint32_t, zvcli_parameter *) { return network_test(steps_udp_one<false, false, true>); }
int32_t net_udp_name(uint32_t, zvcli_parameter *) { return network_test(steps_udp_name); }
int32_t net_udp_name_connect(uint32_t, zvcli_parameter *) { return network_test(steps_udp_one<true, true, false>); }
int32_t net_udp_name_connect_return(uint32_t, zvcli_parameter *) {
    return network_test(steps_udp_one<true, true, true>);
}
int32_t net_udp_name_return(uint32_t, zvcli_parameter *) { return network_test(steps_udp_one<true, false, true>); }

int32_t cm_get_srv_type(uint32_t, zvcli_parameter *) {
    const int type = at_getSrvType();
    blv_printf("Srv_type:%d\n\r", type);
    // The row does not touch the work mode, so it accepts both 0, the value expected with the
    // radio off, and in service.
    return type == 0 || type == kInService ? kPass : kFail;
}

int32_t cm_read_bsid(uint32_t, zvcli_parameter *) {
    // The neighbour record is 4116 bytes; the serving cell leads it.
    constexpr size_t kRecordBytes = 4116;
    // Zeroed on allocation, so a call that writes nothing leaves the fields at 0 and the row
    // fails. The nothrow form gives null, not an exception, when memory is short.
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[kRecordBytes]());
    if (record == nullptr) return kFail;
    BsidInfoEx *info = reinterpret_cast<BsidInfoEx *>(record.get());
    uint8_t count = 0;
    at_readBsidWithNeighborEx(info, &count);
    blv_printf("[MCC] %u \n\r", unsigned(info->mcc));
    blv_printf("[MNC] %u \n\r", unsigned(info->mnc));
    blv_printf("[SINR] %d \n\r", int(info->sinr));
    blv_printf("[CELL ID] %u \n\r", unsigned(info->cell_id));
    blv_printf("Info num:%d\n\r", int(count));
    // Fails only when all four values are zero; a single zero, such as an SINR of 0, is a legal
    // reading.
    return info->mcc == 0 && info->mnc == 0 && info->sinr == 0 && info->cell_id == 0 ? kFail : kPass;
}

int32_t cm_psw_info(uint32_t, zvcli_parameter *) {
    // Zeroed so that fields the call leaves alone cannot count as data below.
    OemPswInfo info{};
    at_OemPswInfoGet(&info);
    blv_printf("[MCC] %u \n\r", unsigned(info.mcc));
    blv_printf("[MNC] %u \n\r", unsigned(info.mnc));
    blv_printf("[UBAND] %u \n\r", unsigned(info.band));
    blv_printf("[CHANNEL] %u \n\r", unsigned(info.channel));
    blv_printf("[BASE ID] %u \n\r", unsigned(info.base_id));
    blv_printf("[NID] %u \n\r", unsigned(info.nid));
    blv_printf("[SID] %u \n\r", unsigned(info.sid));
    blv_printf("[TX POWER] %d \n\r", int(info.tx_power));
    blv_printf("[RX POWER] %d \n\r", int(info.rx_power));
    blv_printf("[ROAMING] %d \n\r", int(info.roaming));
    // Any one of these six values being set shows that the call delivered something. Band, NID and
    // SID are printed but do not count.
    const bool any = info.mcc != 0 || info.mnc != 0 || info.channel != 0 || info.tx_power != 0 || info.rx_power != 0 ||
                     info.base_id != 0;
    // Roaming must also read as a flag, so a value of 2 fails even with the other fields filled.
    return any && info.roaming <= 1 ? kPass : kFail;
}

int32_t cm_network_info(uint32_t, zvcli_parameter *) {
    uint8_t value[4] = {};
    at_getNetworkInfo(value);
    blv_printf("rssi:%d\n\r", int(value[0]));
    // Only the first of the four bytes is judged, and 0 is taken as no reading.
    return value[0] == 0 ? kFail : kPass;
}

int32_t cm_workmode_on(uint32_t, zvcli_parameter *) {
    at_setWorkMode(1);
    // Registration can take long after the radio comes on, so the service type is read only after
    // a full minute.
    sleep_ms(kModeOnWaitMs);
    const int type = at_getSrvType();
    blv_printf("Srv_type:%d\n\r", type);
    return type == kInService ? kPass : kFail;
}

int32_t cm_workmode_off(uint32_t, zvcli_parameter *) {
    at_setWorkMode(0);
    // Shorter than the wait for switching on, as going down needs no search for a network.
    sleep_ms(kModeOffWaitMs);
    const int type = at_getSrvType();
    blv_printf("Srv_type:%d\n\r", type);
    return type == 0 ? kPass : kFail;
}

int32_t cm_ip_address(uint32_t, zvcli_parameter *) {
    uint32_t address = 0;
    // A return of 32 is the answer for no address; any other value is treated as success.
    if (at_ValNetGetIpAddress(&address) == 32) {
        blv_printf("IP:N/A\n\r");
        return kFail;
    }
    in_addr a{};
    // This call gives the address in host order, unlike the DNS query, so it is swapped before
    // inet_ntop: 0x0A000001 prints as 10.0.0.1.
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    blv_printf("IP:%s\n\r", text);
    return kPass;
}

int32_t cm_service_msg(uint32_t, zvcli_parameter *) {
    // Cleared before listening, so that a mark from an earlier run does not carry over.
    g_service_marked = false;
    {
        Listening listening(service_handler);
        // Switching off and on makes the modem send fresh service messages. With the waits of 7 s,
        // 15 s and 15 s the listener stays up for about 37 s.
        at_setWorkMode(0);
        sleep_ms(kModeOffWaitMs);
        print_srv_type("Srv_type_off:%d\n\r");
        at_setWorkMode(1);
        sleep_ms(15000);
        print_srv_type("Srv_type_on:%d\n\r");
        sleep_ms(15000);
    }
    return g_service_marked ? kFail : kPass;
}

// Sends one valid setting, three with a single value out of range, and one that disables eDRX. It
// has no check of its own: the operator compares the printed lines with the diagnostic tool, so it
// returns kPass.
int32_t cm_set_edrx(uint32_t, zvcli_parameter *) {
    static const struct {
        uint8_t enable, cycle, ptw;
        const char *line;
    } kSteps[] = {
        {1, 4, 2,
         "at_setModemeDrx(1, 4, 2) =>set enable to 1, cycle length to 4, ptw to 2, you can confirm the previous "
         "settings in ZVXDM\n\r"},
        {2, 5, 6,
         "at_setModemeDrx(2, 5, 6) =>set enable to 2, cycle length to 5, ptw to 6, enable should be 0/1, you can not "
         "confirm the previous settings in ZVXDM\n\r"},
        {1, 4, 16,
         "at_setModemeDrx(1, 4, 16) =>set enable to 1, cycle length to 4, ptw to 16, ptw should be 0~15, you can not "
         "confirm the previous settings in ZVXDM\n\r"},
        {1, 16, 3,
         "at_setModemeDrx(1, 16, 3) =>set enable to 1, cycle length to 16, ptw to 3, cycle should be 0~15, you can "
         "not confirm the previous settings in ZVXDM\n\r"},
        {0, 1, 4,
         "at_setModemeDrx(0, 1, 4) =>set enable to 0, cycle length to 1, ptw to 4, you can confirm the edrx is "
         "disabled and the others are no change in ZVXDM\n\r"},
    };
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
        // The pause falls between steps only, giving the operator time to look at one setting
        // before the next replaces it.
        if (i > 0) sleep_ms(2000);
        blv_printf("%s", kSteps[i].line);
        at_setModemeDrx(kSteps[i].enable, kSteps[i].cycle, kSteps[i].ptw);
    }
    return kPass;
}

int32_t cm_get_edrx(uint32_t, zvcli_parameter *) {
    uint8_t enabled = 0, cycle = 0, ptw = 0;
    at_getModemeDrx(&enabled, &cycle, &ptw);
    blv_printf("[edrx_enabled] %u \n\r", unsigned(enabled));
    blv_printf("[edrx_cycle_length] %u \n\r", unsigned(cycle));
    blv_printf("[edrx_ptw] %d \n\r", int(ptw));
    // The limits are the ranges printed by cm_set_edrx: enable 0 or 1, cycle and window 0 to 15.
    return enabled < 2 && cycle < 16 && ptw < 16 ? kPass : kFail;
}

// The neighbour lists of the connection manager's last cell location.
int32_t cm_lte_neighbors(uint32_t, zvcli_parameter *) {
    // Stops the build if the struct no longer has the size the record is expected to have.
    static_assert(sizeof(LteNeighbours) == 4116, "the neighbour record is 4116 bytes");
    // Zeroed, so both counts are 0 and no list is printed if the call fills nothing in.
    std::unique_ptr<LteNeighbours> r(new (std::nothrow) LteNeighbours());
    if (r == nullptr) return kFail;
    at_readLteNeighbors(r.get());
    blv_printf("[RAT] %d \n\r", int(r->service_type));
    blv_printf("[MCC] %d \n\r", int(r->mcc));
    blv_printf("[MNC] %d \n\r", int(r->mnc));
    blv_printf("[LAC] %d \n\r", int(r->lac));
    blv_printf("[TAC] %d \n\r", int(r->tac));
    // The count is printed as reported, while the loop below stops at 255 entries however large it
    // is.
    blv_printf("[LTE NEIGHBOR NUM] %d \n\r", int(r->lte_count));
    blv_printf("[WCDMA NEIGHBOR NUM] %d \n\r", int(r->wcdma_count));
    // Both lists print under the same texts.
    for (const auto &[list, count] : {std::pair{r->lte, r->lte_count}, std::pair{r->wcdma, r->wcdma_count}})
        for (uint32_t i = 0; i < count && i < 255; ++i) {
            blv_printf("LTE NEIGHBOR CELL ID[%d] :%d \n\r", int(i), int(list[i].cell_id));
            blv_printf("LTE NEIGHBOR SIGBAL STRENGTH[%d] : %d \n\r", int(i), int(list[i].strength));
        }
    return kPass;
}

int32_t cm_lte_neighbors_wpn(uint32_t, zvcli_parameter *) {
    // Room for every neighbour the call may write.
    std::unique_ptr<WpnNeighbour[]> items(new (std::nothrow) WpnNeighbour[WPN_NEIGHBOURS_MAX]());
    if (items == nullptr) return kFail;
    // Starts at 0, so nothing is listed if the call does not set it.
    uint32_t count = 0;
    at_readLteNeighborsWPN(items.get(), &count);
    blv_printf("\npMax: %d \n\n\r", int(count));
    // Bounded by the array as well as by the reported count, so a larger count cannot lead to
    // reads past the allocation.
    for (uint32_t i = 0; i < count && i < WPN_NEIGHBOURS_MAX; ++i) {
        const WpnNeighbour &n = items[i];
        blv_printf("nghbrWPN[%d].mcc %d \n\r", int(i), int(n.mcc));
        blv_printf("nghbrWPN[%d].mnc %d \n\r", int(i), int(n.mnc));
        blv_printf("nghbrWPN[%d].tac %d \n\r", int(i), int(n.tac));
        blv_printf("nghbrWPN[%d].ta %d \n\r", int(i), int(n.timing_advance));
        blv_printf("nghbrWPN[%d].earfcn %d \n\r", int(i), int(n.earfcn));
        blv_printf("nghbrWPN[%d].pcid %d \n\r", int(i), int(n.cell_id));
        blv_printf("nghbrWPN[%d].rsrp %d \n\r", int(i), int(n.rsrp));
        blv_printf("nghbrWPN[%d].rsrq %d \n\r", int(i), int(n.rsrq));
        blv_printf("\n\r");
    }
    return kPass;
}

int32_t cm_gettime(uint32_t, zvcli_parameter *) {
    // Must be cleared before listening, because rtc_handler ignores every message while it is set.
    g_rtc.received = false;
    {
        Listening listening(rtc_handler);
        // The time is expected to arrive when the modem comes back on the network, so the row
        // takes it down and up again.
        at_setWorkMode(0);
        sleep_ms(kModeOffWaitMs);
        at_setWorkMode(1);
        // Checks once a second for up to 60 s and ends as soon as the handler has printed a time.
        for (int step = 0; step < 60 && !g_rtc.received; ++step) sleep_ms(1000);
    }
    return g_rtc.received ? kPass : kFail;
}

// Writes a connection profile, restarts the link and waits for a status message that matches the
// outcome named by the first argument.
int32_t cm_pdn_status(uint32_t count, zvcli_parameter *params) {
    const bool outcome_ok =
        count == 4 && (strcmp(params[0].text, "success") == 0 || strcmp(params[0].text, "fail") == 0);
    // The count is tested first, inside outcome_ok, so no parameter is read unless all four are
    // there.
    if (!outcome_ok || params[2].value_valid == 0 || params[3].value_valid == 0) {
        blv_printf("Usage: cm_pdn_status <success | fail> <apn> <pdp type> <roaming_enable>\n\r");
        return kFail;
    }
    constexpr int kApnMax = 100;   // characters of the APN the profile keeps
    const char *apn = strcmp(params[1].text, "auto") == 0 ? "" : params[1].text;
    // The expectation and the failed flag are both set before listening, so the handler never
    // judges by an earlier run.
    g_pdn.expect_success = strcmp(params[0].text, "success") == 0;
    g_pdn.failed = true;
    // Only the failing case sets a retry policy. It has two entries, and pdn_handler then looks
    // for a retry count of 2.
    if (!g_pdn.expect_success) {
        const uint16_t policy[2] = {5, 10};
        at_setPDN_RP(policy, 2);
    }
    // The profile is read first and only three fields are replaced, so the others keep their
    // settings.
    ModemConnInfo info{};
    at_readModemConnInfo(&info);
    // The precision cuts the APN to 100 characters, and snprintf always ends the text with a zero.
    snprintf(info.apn, sizeof info.apn, "%.*s", kApnMax, apn);
    info.pdp_type = uint8_t(params[2].value);
    info.roaming_enable = uint8_t(params[3].value);
    at_setModemConnInfo(info);
    {
        Listening listening(pdn_handler);
        // The radio is cycled so that the connection is set up again with the new profile.
        at_setWorkMode(0);
        sleep_ms(kModeOffWaitMs);
        at_setWorkMode(1);
        sleep_ms(kModeOnWaitMs);
    }
    // The row leaves the changed profile in place, which is why the operator is told to reset it.
    blv_printf("After you test, please reset default and reboot.\n\r");
    return g_pdn.failed ? kFail : kPass;
}

}  // namespace blv_reg

// Returns 1 when the third comma-separated field is exactly "A", the RMC status for a valid fix,
// and 0 otherwise or for null. "$GPRMC,123519,A,4807.038,N" splits into "$GPRMC", "123519" and "A"
// and gives 1; with "V" in that place it gives 0.
extern "C" int blv_regression_rmc_fixed(const char *sentence) {
    if (sentence == nullptr) return 0;
    constexpr int kMaxFields = 16;
    // Field 1 is the sentence's name; the third field is the status.
    const char *field = sentence;
    int index = 1;
    const char *status = nullptr;
    size_t status_length = 0;
    for (const char *c = sentence;; ++c) {
        if (*c == ',' || *c == '\0') {
            // Runs when a field ends, at a comma or at the end of the text, so a sentence that
            // stops right after its status still works.
            if (index == 3) {
                status = field;
                status_length = size_t(c - field);
            }
            // Ends the scan at the closing zero or after 16 fields, whichever comes first.
            if (*c == '\0' || index == kMaxFields) break;
            ++index;
            field = c + 1;
        }
    }
    // The length test refuses an empty status and longer text that merely starts with A.
    return index >= 3 && status != nullptr && status_length == 1 && status[0] == 'A' ? 1 : 0;
}
