// The device mapper's requests: moving a device between services one
// command at a time, and the services' answers (rdm_notify).
//
// One request at a time is admitted: it reserves the mapper under the
// mutex; from then on only the requester and the commanded service's
// rdm_notify change the request, one after the other. Commands to services,
// file writes and callbacks run without the mutex: a service may answer
// inside its command, and a callback may start the next request.
#include "ulog_front.h"
#include "err.h"
#include "rdm_internal.h"
#include "zvrt_guard.h"

namespace rdm_internal {

rdm_state g;

uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const char *service_name(int service) {
    return service_ok(service) ? kServiceNames[service] : "";
}

const char *device_name(int device) { return device_ok(device) ? kDeviceTable[device].enum_name : ""; }

bool compatible(int service, int device) {
    return (g.services[service].compat[device / 32] >> (device % 32) & 1u) != 0;
}

int device_of(int service) {
    for (int d = 1; d < kDevices; ++d)
        if (g.map[d].current == service) return d;
    return 0;
}

bool send(int service, command cmd, int device) {
    if (!device_ok(device) || !service_ok(service)) return false;
    ulog_realtime_printf(g.log, 3, "rdm_send_service_cmd(SRV=%s, CMD=%d, DEV=%s)",
                         word(service_name(service)), uint32_t(cmd), word(device_name(device)));
    uint16_t port;
    rdm_service_record s;
    {
        zvrt::MutexGuard held(&g.mutex);
        s = g.services[service];
        port = g.devices[device].port_id;
    }
    // A service without the operation it needs is not sent the command: the
    // request fails instead of calling nothing.
    if (s.kind == kKindSingle && cmd == command::close && s.close != nullptr) {
        s.close();
    } else if (s.kind == kKindSingle && cmd == command::open && s.open != nullptr) {
        s.open(port);
    } else if (s.kind == kKindMulti && cmd == command::close && s.close_data != nullptr) {
        s.close_data(port, s.data);
    } else if (s.kind == kKindMulti && cmd == command::open && s.open_data != nullptr) {
        s.open_data(port, s.data);
    } else {
        MSG_LOG(MSG_LVL_ERROR, "rdm: service %d (kind %u) has no operation for command %u",
                service, s.kind, uint32_t(cmd));
        return false;
    }
    return true;
}

void complete(rdm_assign_status status) {
    rdm_assign_cb cb;
    rdm_service_id service;
    rdm_device_id device;
    {
        zvrt::MutexGuard held(&g.mutex);
        cb = g.req.cb;
        service = g.req.target_service == kNoService ? rdm_service_id(RDM_SRVC_NONE)
                                                     : rdm_service_id(g.req.target_service);
        device = g.req.target_device;
        g.req.st = state::idle;
        g.req.cb = nullptr;
    }
    if (cb != nullptr) cb(status, service, device);
}

}  // namespace rdm_internal

using namespace rdm_internal;

namespace {

bool reserve() {
    zvrt::MutexGuard held(&g.mutex);
    if (g.req.st != state::idle) return false;
    g.req.st = state::reserved;
    return true;
}

// Sets what the request is about before its first command: a service may
// answer inside the command.
void start(state st, int cmd_service, int cmd_device, int target_service, int target_device) {
    zvrt::MutexGuard held(&g.mutex);
    g.req.st = st;
    g.req.cmd_service = uint8_t(cmd_service);
    g.req.cmd_device = uint8_t(cmd_device);
    g.req.target_service = uint8_t(target_service);
    g.req.target_device = uint8_t(target_device);
}

// Back to idle without calling anything; the caller reports.
void release() {
    zvrt::MutexGuard held(&g.mutex);
    g.req.st = state::idle;
    g.req.cb = nullptr;
}

void report(rdm_assign_cb cb, rdm_assign_status status, int service, int device) {
    if (cb != nullptr) cb(status, service, device);
}

// A command that could not be sent ends the reserved request with -1.
uint32_t not_sent(rdm_assign_cb cb, int service, int device) {
    release();
    report(cb, RDM_ASSIGN_FAILED, service, device);
    return 0;
}

uint32_t close_only(int service, int device, rdm_assign_cb cb) {
    start(state::closing, service, device, service, kNoDevice);
    if (!send(service, command::close, device)) return not_sent(cb, service, kNoDevice);
    return 1;
}

// The device goes to the service: its current service (if any) closes it
// first, then the service opens it.
uint32_t move(int service, int device, rdm_assign_cb cb) {
    int8_t current;
    {
        zvrt::MutexGuard held(&g.mutex);
        current = g.map[device].current;
    }
    if (current == service) {
        release();
        report(cb, RDM_ASSIGN_DONE, service, device);
        return 1;
    }
    bool sent;
    if (current == RDM_SRVC_NONE) {
        start(state::opening, service, device, service, device);
        sent = send(service, command::open, device);
    } else {
        start(state::closing, current, device, service, device);
        sent = send(current, command::close, device);
    }
    return sent ? 1 : not_sent(cb, service, device);
}

uint32_t assign(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb, uint8_t persist) {
    if (zvrt_in_interrupt_context()) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: assign from an interrupt handler, service %d device %d",
                service, device);
        report(cb, RDM_ASSIGN_IN_INTERRUPT, service, device);
        return 0;
    }
    if (!device_ok(device) || !service_ok(service)) {
        report(cb, RDM_ASSIGN_FAILED, service, device);
        return 0;
    }
    ulog_realtime_printf(g.log, 3, "rdm_assign_port(SRVC=%s, DEV=%s, CB=%x)",
                         word(service_name(service)), word(device_name(device)), word((void *)cb));
    bool usable;
    uint8_t group;
    {
        zvrt::MutexGuard held(&g.mutex);
        usable = g.devices[device].available != 0 && compatible(service, device);
        group = g.services[service].group;
    }
    if (!usable) {
        report(cb, RDM_ASSIGN_FAILED, service, device);
        return 0;
    }
    // Late services wait for a start-up round of their own, which this
    // system never asks for.
    if (group != 0 || !reserve()) {
        report(cb, RDM_ASSIGN_BUSY, service, device);
        return 0;
    }
    int held_device;
    uint8_t kind;
    {
        zvrt::MutexGuard held(&g.mutex);
        g.req.cb = cb;
        g.req.persist = persist;
        held_device = device_of(service);
        kind = g.services[service].kind;
    }
    if (device == RDM_NULL_DEV) {
        if (held_device == 0) {
            release();
            report(cb, RDM_ASSIGN_DONE, service, device);
            return 1;
        }
        return close_only(service, held_device, cb);
    }
    if (held_device == 0 || held_device == device || kind != kKindSingle) return move(service, device, cb);
    // A single-device service leaves its device before it takes the new one.
    start(state::closing, service, held_device, service, device);
    if (!send(service, command::close, held_device)) return not_sent(cb, service, 0);
    return 1;
}

// A start-up open ended: a failed service loses the device, and the last
// answer ends the start-up opens.
void startup_answer(int service, int device, rdm_assign_status status) {
    bool last;
    {
        zvrt::MutexGuard held(&g.mutex);
        if (device_ok(device)) g.startup_open[device] = false;
        if (status != RDM_ASSIGN_DONE && device != 0 && g.map[device].current == service) {
            g.map[device].current = RDM_SRVC_NONE;
            MSG_LOG(MSG_LVL_HIGH, "rdm: service %d failed to open device %d at start-up, unmapped",
                    service, device);
        }
        if (g.req.startup_count == 0) ERR_FATAL(service, status, 0);
        last = --g.req.startup_count == 0;
    }
    if (last) {
        write_file();
        complete(RDM_ASSIGN_DONE);
    }
}

}  // namespace

namespace rdm_internal {

void startup_not_sent(int service, int device) { startup_answer(service, device, RDM_ASSIGN_FAILED); }

}  // namespace rdm_internal

extern "C" {

// The callback form (rdm_assign_port_with_cb): cb hears the outcome.
uint32_t rdm_assign_port(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb) {
    return assign(service, device, cb, 1);
}

uint32_t rdm_assign_port_tmp(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb) {
    return assign(service, device, cb, 0);
}

uint32_t rdm_close_device(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb) {
    if (zvrt_in_interrupt_context()) {
        report(cb, RDM_ASSIGN_IN_INTERRUPT, service, device);
        return 0;
    }
    if (device < 1 || device >= kDevices || !service_ok(service)) {
        report(cb, RDM_ASSIGN_FAILED, service, device);
        return 0;
    }
    int8_t current;
    {
        zvrt::MutexGuard held(&g.mutex);
        current = g.map[device].current;
    }
    if (current != service) {
        report(cb, RDM_ASSIGN_FAILED, service, device);
        return 0;
    }
    if (!reserve()) {
        report(cb, RDM_ASSIGN_BUSY, service, device);
        return 0;
    }
    {
        zvrt::MutexGuard held(&g.mutex);
        g.req.cb = cb;
        g.req.persist = 0;
    }
    return close_only(service, device, cb);
}

void rdm_notify(rdm_service_id service, rdm_assign_status status) {
    ulog_realtime_printf(g.log, 2, "rdm_notify(SRVC=%s, STATUS=%d)", word(service_name(service)),
                         uint32_t(status));
    if (zvrt_in_interrupt_context())
        MSG_LOG(MSG_LVL_ERROR, "rdm: notify from an interrupt handler, service %d", service);

    request r;
    {
        zvrt::MutexGuard held(&g.mutex);
        r = g.req;
    }
    if (r.st == state::startup) {
        // A service given several devices answers each open in turn: the
        // answer is its lowest device whose open is still unanswered.
        int device = 0;
        {
            zvrt::MutexGuard held(&g.mutex);
            for (int d = 1; d < kDevices && device == 0; ++d)
                if (g.map[d].current == service && g.startup_open[d]) device = d;
            if (device == 0) device = device_of(service);
            g.startup_open[device] = false;
        }
        startup_answer(service, device, status);
        return;
    }
    // Only the service that was given the command may answer it.
    if ((r.st != state::closing && r.st != state::opening) || r.cmd_service != service)
        ERR_FATAL(service, uint32_t(r.st), r.cmd_service);

    if (status != RDM_ASSIGN_DONE) {
        complete(status);
        return;
    }
    if (r.st == state::opening) {
        {
            zvrt::MutexGuard held(&g.mutex);
            g.map[r.cmd_device].current = int8_t(r.cmd_service);
            g.map[r.cmd_device].persist = r.persist;
        }
        if (r.persist) write_file();
        complete(RDM_ASSIGN_DONE);
        return;
    }

    // A close is done: the device is free. Go on to the target device, which
    // is closed in turn if someone else holds it, and then opened.
    {
        zvrt::MutexGuard held(&g.mutex);
        g.map[r.cmd_device].current = RDM_SRVC_NONE;
        g.map[r.cmd_device].persist = r.persist;
    }
    if (r.persist) write_file();
    if (r.target_device == kNoDevice) {
        complete(RDM_ASSIGN_DONE);
        return;
    }
    int8_t holder;
    {
        zvrt::MutexGuard held(&g.mutex);
        holder = g.map[r.target_device].current;
    }
    bool sent;
    if (holder == RDM_SRVC_NONE) {
        start(state::opening, r.target_service, r.target_device, r.target_service, r.target_device);
        sent = send(r.target_service, command::open, r.target_device);
    } else {
        start(state::closing, holder, r.target_device, r.target_service, r.target_device);
        sent = send(holder, command::close, r.target_device);
    }
    if (!sent) complete(RDM_ASSIGN_FAILED);
}

}  // extern "C"
