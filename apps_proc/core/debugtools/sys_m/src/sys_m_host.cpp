// The external host: the platform flag, the status lines (GPIOs), the
// serial link (the device mapper's service 9) and the host's text commands.
#include <string.h>

#include "chipinfo.h"
#include "devcfg.h"
#include "dsm.h"
#include "err.h"
#include "gpioint.h"
#include "platforminfo.h"
#include "sys_m_internal.h"
#include "sys_m_testing.h"
#include "tlmm.h"
#include "zvrt_guard.h"

namespace sys_m {

namespace {

// A row of "pl_info_struct_arr": {chip id, chip version, error out, ack out,
// error in, watchdog in}; a chip id of 255 ends the table.
constexpr uint32_t kRowWords = 6;
// Compared with the first word of a row only, so 255 may stand elsewhere in a row without ending
// the table.
constexpr uint32_t kEndOfRows = 255;
constexpr uint32_t kRxDontExceed = 1024;

// Sets the line up as an output and drives it low, its idle level. A failure is fatal and carries
// the line's number, with 0 as second value; configure_input() uses 1 there, which tells the two
// apart.
void configure_output(uint32_t gpio) {
    if (tlmm_configure_gpio(g.host.tlmm, TLMM_GPIO_CFG(gpio, 0, TLMM_OUTPUT, TLMM_NO_PULL, 1), 1) != DAL_SUCCESS ||
        tlmm_gpio_out(g.host.tlmm, TLMM_GPIO_CFG(gpio, 0, TLMM_OUTPUT, TLMM_NO_PULL, 1), 0) != DAL_SUCCESS)
        ERR_FATAL(gpio, 0, 0);
}

// The pull-down holds a line nobody drives at low, so only a host that raises it causes the rising
// edge that runs the handler.
void configure_input(uint32_t gpio, gpioint_isr isr) {
    if (tlmm_configure_gpio(g.host.tlmm, TLMM_GPIO_CFG(gpio, 0, TLMM_INPUT, TLMM_PULL_DOWN, 1), 1) != DAL_SUCCESS ||
        gpioint_register_isr(g.host.gpioint, gpio, GPIOINT_TRIGGER_RISING, isr, nullptr) != DAL_SUCCESS)
        ERR_FATAL(gpio, 1, 0);
}

// Does nothing until sys_m_gpio_init() has finished, so callers need not check whether there is a
// host or whether the lines are set up.
void drive(uint32_t gpio, uint32_t level) {
    if (g.host.lines_ready) tlmm_gpio_out(g.host.tlmm, TLMM_GPIO_CFG(gpio, 0, TLMM_OUTPUT, TLMM_NO_PULL, 1), level);
}

// The first value in the fatal error tells the two input lines apart: 1 for the host's error, 2
// for its watchdog.
void external_error(void *) { ERR_FATAL(1, 0, 0); }
void external_wdog_bite(void *) { ERR_FATAL(2, 0, 0); }

// Each item the host sends wakes the task, which takes it from the queue.
void rx_queued(dsm_watermark *, void *) { signal_task(kSigHostText); }

// The stream on the port: true when it opened.
bool open_stream(sio_port_id port) {
    HostLink &h = g.host;
    // The queue and its callback are in place before the port opens, since text may arrive from
    // that moment on.
    dsm_queue_init(&h.rx, kRxDontExceed, &h.rx_queue);
    h.rx.on_each_enqueue = rx_queued;
    sio_open_record rec{};
    rec.stream_mode = 0;
    rec.rx_queue = &h.rx;
    rec.rx_bitrate = SIO_RATE_FROM_PORT;
    rec.tx_bitrate = SIO_RATE_FROM_PORT;
    rec.port_id = port;
    h.stream = sio_open(&rec);
    SYS_M_MSG(MSG_LVL_HIGH, "host link on port 0x%x: stream %d", port, h.stream);
    return h.stream != SIO_NO_STREAM;
}

// The device mapper's open of service 9.
void link_open(uint16_t port) { rdm_notify(RDM_SYSM_SRVC, open_stream(port) ? 0 : -1); }

void link_closed() { rdm_notify(RDM_SYSM_SRVC, 0); }

void link_close() {
    HostLink &h = g.host;
    const sio_stream_id stream = h.stream;
    // Forgotten before the close begins, so host_send() finds no stream rather than one that is
    // closing. The device mapper is told by link_closed() when the close completes, or at once
    // when nothing was open.
    h.stream = SIO_NO_STREAM;
    if (stream == SIO_NO_STREAM) {
        rdm_notify(RDM_SYSM_SRVC, 0);
        return;
    }
    sio_close(stream, link_closed);
}

// The answer to a text that is no command: its version query, or the text
// itself marked unknown under a known prefix.
void answer_query(const char *text) {
    if (strstr(text, "info:version") != nullptr) {
        host_send("info:version:0:1", false);
        return;
    }
    const char *colon = strchr(text, ':');
    const size_t token = colon != nullptr ? size_t(colon - text) : strlen(text);
    // The part before the first colon must match exactly: "ssr:foo" is answered "ssr:foo:unknown",
    // while "infox:1" has a first part of 5 characters and gets "err:unknown".
    if ((token == 3 && strncmp(text, "ssr", 3) == 0) || (token == 4 && strncmp(text, "info", 4) == 0)) {
        // Room for a text of kCmdLen characters, the 8 of the suffix and the terminator.
        char answer[kCmdLen + sizeof ":unknown"];
        memcpy(answer, text, strlen(text) + 1);
        strcat(answer, ":unknown");
        host_send(answer, false);
        return;
    }
    host_send("err:unknown", false);
}

// Tries the fixed commands first, then the failure reason, then the notification names, and leaves
// the rest to answer_query(). It runs on the task "sys_m" itself, so a request made here only sets
// a bit that a later pass of the task's loop serves.
void act_on(const char *text) {
    const int32_t notification = find_notification(text);
    SYS_M_MSG(MSG_LVL_HIGH, "host text, notification %d", notification);
    SYS_M_ULOG(1, "host text, notification %d", notification);
    struct Command {
        const char *text;
        const char *answer;
        bool restart;
    };
    static constexpr Command kCommands[] = {
        {"ssr:shutdown", "ssr:ack", true},
        {"system:reset", "system:ack", true},
        {"ssr:poweroff", "ssr:ack", false},
        {"system:shutdown", "system:ack", false},
    };
    for (const Command &c : kCommands) {
        if (strcmp(text, c.text) != 0) continue;
        // Stored before the request is made, because answer_requester() sends it at the last step:
        // "system:reset" is answered "system:ack", "ssr:shutdown" "ssr:ack".
        g.host.answer = c.answer;
        // Answered once the request is carried out.
        if (c.restart) sys_m_request_restart();
        else sys_m_request_poweroff();
        return;
    }
    if (strcmp(text, "ssr:retrieve:sfr") == 0) {
        // One byte longer than the reason buffer and zeroed, so the copy ends in a terminator even
        // if the buffer is full.
        char reason[SYS_M_FAILURE_REASON_LEN + 1] = {};
        memcpy(reason, g.reason, SYS_M_FAILURE_REASON_LEN);
        host_send(reason, false);
        return;
    }
    if (notification >= 0) {
        // The order matters: the null record below makes the notification use the place remembered
        // here.
        sys_m_update_notification_id(text);
        sys_m_notify_ssr_event(nullptr);
        host_send("ssr:ack", true);
        return;
    }
    answer_query(text);
}

}  // namespace

// Asks the platform driver once and keeps the answer. If the driver cannot be attached the flags
// stay 0, which means no external host, and that answer is kept as well.
bool external_flag() {
    if (g.external_known) return g.external;
    dal_device_handle pi = nullptr;
    platforminfo_info info{};
    if (dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &pi) == DAL_SUCCESS) {
        platforminfo_get_platform_info(pi, &info);
        dal_device_detach(pi);
    }
    g.external = (info.flags & PLATFORMINFO_FLAG_EXTERNAL_HOST) != 0;
    g.external_known = true;
    return g.external;
}

void host_link_setup() {
    HostLink &h = g.host;
    // Called each time USB reports the configured state, but the service is registered with the
    // device mapper only once.
    if (h.registered) return;
    h.registered = true;
    h.stream = SIO_NO_STREAM;
    rdm_register_open_func(RDM_SYSM_SRVC, link_open);
    rdm_register_close_func(RDM_SYSM_SRVC, link_close);
    rdm_set_srv_compat(RDM_SYSM_SRVC, RDM_USB_SER3_DEV);
    SYS_M_MSG(MSG_LVL_HIGH, "host link offered on device %d", RDM_USB_SER3_DEV);
}

void host_send(const char *text, bool ack) {
    const uint32_t len = uint32_t(strlen(text)) + 1;   // the terminator goes too
    // Raised before the link is checked, so the line reaches the host even when no stream is open
    // to carry the text.
    if (ack) drive(g.host.ack_out, 1);
    if (g.host.stream == SIO_NO_STREAM) {
        SYS_M_MSG(MSG_LVL_ERROR, "no host link for an answer");
        return;
    }
    dsm_item *item = DSM_NEW_BUFFER_BY_SIZE(len, 1);
    if (item == nullptr) {
        SYS_M_MSG(MSG_LVL_ERROR, "no buffer for an answer to the host");
        return;
    }
    // A smaller count means the buffers ran out part-way. The partial item is freed, so the host
    // never gets a truncated answer.
    if (DSM_PUSHDOWN_TAIL(&item, text, uint16_t(len), nullptr) != len) {
        DSM_FREE_PACKET(&item);
        return;
    }
    sio_transmit(g.host.stream, item);
}

void host_text_received() {
    // One bit may stand for several queued items, so the queue is emptied. The task clears the bit
    // before this call; an item that arrives during the loop sets it again, and at worst a later
    // pass finds nothing.
    while (dsm_item *item = dsm_dequeue(&g.host.rx, DSM_FILE, __LINE__)) {
        const uint32_t len = dsm_length_packet(item);
        if (len == 0 || len > kCmdLen) {
            // Too long for the command buffer, or nothing: dropped, and the
            // link goes on with the next text.
            SYS_M_MSG(MSG_LVL_ERROR, "host text of %d bytes dropped", len);
            SYS_M_ULOG(1, "host text of %d bytes dropped", len);
            DSM_FREE_PACKET(&item);
            continue;
        }
        // The host need not send a terminator. Without the clearing, "ssr" after "ssr:shutdown"
        // would read as the longer command again.
        memset(g.cmd, 0, sizeof g.cmd);
        dsm_extract_long(item, 0, g.cmd, len);
        DSM_FREE_PACKET(&item);
        act_on(g.cmd);
    }
}

}  // namespace sys_m

using namespace sys_m;

extern "C" {

// Reports only what external_flag() has already found and calls no driver, so it gives 0 until
// that function has run.
int sys_m_is_external(void) { return g.external_known && g.external ? 1 : 0; }

void sys_m_raise_error_line(void) { drive(g.host.error_out, 1); }

void sys_m_gpio_init(void) {
    if (!external_flag()) return;
    HostLink &h = g.host;
    dal_prop_handle props;
    dal_prop_value rows{};
    if (dal_sys_get_property_handle_str("tms_sys_m", &props) != DAL_SUCCESS ||
        dal_sys_get_property_value(&props, "pl_info_struct_arr", 0, &rows) != DAL_SUCCESS)
        ERR_FATAL(0, 0, 0);
    dal_device_handle ci = nullptr;
    uint32_t chip_id = 0, version = 0;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &ci) != DAL_SUCCESS ||
        chipinfo_get_chip_id(ci, &chip_id) != DAL_SUCCESS || chipinfo_get_chip_version(ci, &version) != DAL_SUCCESS)
        ERR_FATAL(0, 1, 0);
    const uint32_t words = rows.length - 1;   // a number array's length counts one more
    const uint32_t *row = nullptr;
    // A row must lie wholly inside the array. With a length of 14 there are 13 words: rows start
    // at 0 and 6, and the word at 12 can only be the end mark.
    for (uint32_t at = 0; at + kRowWords <= words && rows.val.numbers[at] != kEndOfRows; at += kRowWords) {
        if (rows.val.numbers[at] == chip_id && rows.val.numbers[at + 1] == version) {
            row = &rows.val.numbers[at];
            break;
        }
    }
    // There is no default row: a chip and version missing from the table are fatal, and the report
    // carries both numbers.
    if (row == nullptr) ERR_FATAL(chip_id, version, 0);
    h.error_out = row[2];
    h.ack_out = row[3];
    h.error_in = row[4];
    h.wdog_in = row[5];
    if (dal_device_attach(DAL_DEVICE_ID_TLMM, &h.tlmm) != DAL_SUCCESS ||
        dal_device_attach(DAL_DEVICE_ID_GPIOINT, &h.gpioint) != DAL_SUCCESS)
        ERR_FATAL(0, 2, 0);
    configure_output(h.error_out);
    configure_output(h.ack_out);
    configure_input(h.error_in, external_error);
    configure_input(h.wdog_in, external_wdog_bite);
    // Set last, as from here on drive() really moves the lines.
    h.lines_ready = true;
}

}  // extern "C"

// Opens the stream directly, without the device mapper's open call and so without notifying it.
extern "C" int sys_m_testing_host_open(sio_port_id port) { return open_stream(port) ? 1 : 0; }
