// Subsystem-restart notifications: the fourteen names, the one the modem
// last reported, and telling the modem and the local registrants.
#include <string.h>

#include "rcevt.h"
#include "ssctl_v02.h"
#include "sys_m_internal.h"
#include "zvmi_ssctl_v02.h"

namespace sys_m {

namespace {

// Turns a notification text into an index of a fixed table, keeps that index in g.notification,
// and later passes the event on. sys_m_update_notification_id stores the index, and
// sys_m_notify_ssr_event reads it back, so the update has to come first unless the caller brings
// its own record. The event goes to the modem through the subsystem-control client and then to
// local registrants by name.
struct Notification {
    const char *name;
    const char *subsystem;
    uint32_t kind;   // 2 before shutdown, 1 after power-up
};

// The position here is the notification id: 0 to 6 are the shutdowns, 7 to 13 the power-ups, so
// "ssr:modem:after_powerup" is 7.
constexpr Notification kNotifications[kNotificationCount] = {
    {"ssr:modem:before_shutdown", "modem", 2},         {"ssr:wcnss:before_shutdown", "wcnss", 2},
    {"ssr:dsps:before_shutdown", "dsps", 2},           {"ssr:gnss:before_shutdown", "gnss", 2},
    {"ssr:ext_modem:before_shutdown", "ext_modem", 2}, {"ssr:lpass:before_shutdown", "lpass", 2},
    {"ssr:adsp:before_shutdown", "adsp", 2},           {"ssr:modem:after_powerup", "modem", 1},
    {"ssr:wcnss:after_powerup", "wcnss", 1},           {"ssr:dsps:after_powerup", "dsps", 1},
    {"ssr:gnss:after_powerup", "gnss", 1},             {"ssr:ext_modem:after_powerup", "ext_modem", 1},
    {"ssr:lpass:after_powerup", "lpass", 1},           {"ssr:adsp:after_powerup", "adsp", 1},
};

}  // namespace

const char *notification_name(int32_t index) {
    return index >= 0 && uint32_t(index) < kNotificationCount ? kNotifications[index].name : nullptr;
}

int32_t find_notification(const char *text) {
    if (text == nullptr) return -1;
    // Names are shorter than the compare limit, so only a whole match counts; trailing characters
    // make the text unknown.
    for (uint32_t i = 0; i < kNotificationCount; ++i)
        if (strncmp(text, kNotifications[i].name, kNotificationCompare) == 0) return int32_t(i);
    return -1;
}

}  // namespace sys_m

using namespace sys_m;

extern "C" {

void sys_m_update_notification_id(const char *text) {
    const int32_t index = find_notification(text);
    SYS_M_MSG(MSG_LVL_HIGH, "notification %d", index);
    SYS_M_ULOG(1, "notification id %d", index);
    lock();
    // An unknown text stores -1, which replaces the earlier notification.
    g.notification = index;
    unlock();
}

void sys_m_notify_ssr_event(const sys_m_ssr_event *record) {
    lock();
    // One copy taken under the mutex serves the whole call, even if another notification is stored
    // meanwhile.
    const int32_t index = g.notification;
    unlock();
    ssctl_subsys_event_req_msg_v02 req{};
    if (record != nullptr) {
        req.subsys_name_len = record->name_len < SYS_M_SUBSYS_NAME_LEN ? record->name_len : SYS_M_SUBSYS_NAME_LEN;
        memcpy(req.subsys_name, record->name, req.subsys_name_len);
        // A caller's record overrides the table for the modem's message; its name is cut to the
        // request's field.
        req.event = record->event;
    } else if (notification_name(index) != nullptr) {
        const Notification &n = kNotifications[index];
        req.subsys_name_len = uint32_t(strnlen(n.subsystem, SYS_M_SUBSYS_NAME_LEN));
        memcpy(req.subsys_name, n.subsystem, req.subsys_name_len);
        req.event = n.kind;
    } else {
        SYS_M_MSG(MSG_LVL_ERROR, "no notification to send");
        return;
    }
    zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_SUBSYS_EVENT, &req);
    // Runs whatever the send returned, so a busy or absent modem does not keep the event from
    // local registrants.
    if (const char *name = notification_name(index)) rcevt_signal_by_name(name);
}

}  // extern "C"
