// The UART serial port driver's ioctls.
#include "siors232_internal.h"

namespace siors232 {

namespace {

// Commands that need their parameter.
bool needs_param(sio_ioctl_cmd cmd) {
    // A command not listed here reaches the switch in siors232_mdd_ioctl even with a null param,
    // so a new command that reads param must be added here or test the pointer itself.
    switch (cmd) {
    case 6: case 7: case 12: case 13: case 14: case 15: case 17: case 18: case 20: case 21:
    case 22: case 23: case 50: case 51: case 61: case 63: case 64: case 65: case 66: case 69:
    case 70: case 71: case 72: case 73: case 74: case 75: case 77: case 81:
        return true;
    default:
        return false;
    }
}

// Commands that act on the hardware: only on a powered port (or one down
// for a break, brought up for them).
void inbound_on(uart_port_record &p, sio_ioctl_param *) {
    // The receive lock keeps rx_open, the two inbound flags and the RTS setting in step. The flags
    // change before inbound_control gets the record, so anything it derives from them is current.
    zvrt::MutexGuard rx(&p.rx_lock);
    if (!p.rx_open) return;
    p.inbound_flow = 1;
    p.inbound_off = 0;
    DalUart_SetRtsControl(p.dal, inbound_control(p));
}
void inbound_off(uart_port_record &p, sio_ioctl_param *) {
    zvrt::MutexGuard rx(&p.rx_lock);
    if (!p.rx_open) return;
    p.inbound_flow = 0;
    p.inbound_off = 1;
    // Off is a fixed setting, while inbound_on asks inbound_control for the value to restore.
    DalUart_SetRtsControl(p.dal, DAL_UART_RFR_OFF);
}
void get_cts(uart_port_record &p, sio_ioctl_param *param) {
    // Starts at 0, so the client reads false if the call leaves it untouched.
    uint32_t cts = 0;
    DalUart_GetCTS(p.dal, &cts);
    if (param->on_flag != nullptr) *param->on_flag = cts != 0;
}
void set_flow(uart_port_record &p, sio_ioctl_param *param) {
    apply_flow(p, param->flow_ctl.tx_flow, param->flow_ctl.rx_flow);
}
void break_on(uart_port_record &p, sio_ioctl_param *) { DalUart_SetBreak(p.dal); }
void break_off(uart_port_record &p, sio_ioctl_param *) { DalUart_ClearBreak(p.dal); }
void loopback(uart_port_record &p, sio_ioctl_param *param) { DalUart_LoopbackSet(p.dal, param->value != 0); }
void purge(uart_port_record &p, sio_ioctl_param *param) {
    // The purge happens even when the client gave no place for its result.
    const uint32_t r = purge_tx(p);
    if (param->driver != nullptr) *static_cast<uint32_t *>(param->driver) = r;
}

// Reports true when the line is not in break. A port powered down for a break gives false without
// asking the device, and so does a failed status read. It is called directly, not through
// run_locked_on_hardware, so it takes the port lock itself.
void line_not_in_break(uart_port_record &p, sio_ioctl_param *param) {
    zvrt::MutexGuard port(&p.port_lock);
    bool idle = false;
    if (p.powered || p.down_reason != kDownBreak) {
        uint32_t status = 0;
        idle = DalUart_GetStatus(p.dal, &status) == DAL_UART_OK && !(status & DAL_UART_STATUS_RX_BREAK);
    }
    if (param->on_flag != nullptr) *param->on_flag = idle;
}

}  // namespace

}  // namespace siors232

using namespace siors232;

// Nothing is returned: a refused command shows only in the log, and one on a closed port not even
// there.
extern "C" void siors232_mdd_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd,
                                   sio_ioctl_param *param) {
    if (param == nullptr && needs_param(cmd)) {
        SIORS232_MSG("siors232: ioctl %d on port 0x%x without its parameter", cmd, port);
        return;
    }
    uart_port_record *pp = port_of(port);
    // The cases below take the port lock, so a record whose lock was never made is turned away
    // first.
    if (pp == nullptr || !pp->port_lock_made) {
        SIORS232_MSG("siors232: ioctl %d on port 0x%x", cmd, port);
        return;
    }
    uart_port_record &p = *pp;
    if (!p.open) return;
    // Power commands and the dump do not count as use of the port.
    if (cmd != SIORS232_IOCTL_POWER_DOWN && cmd != SIORS232_IOCTL_POWER_UP && cmd != SIORS232_IOCTL_DUMP)
        activity(p);
    IOCTL_TRACE(p.index, cmd);
    switch (cmd) {
    // Of these, 6, 7 and 12 with a null param have already been logged as lacking it and never get
    // here.
    case 0: case 1: case 6: case 7: case 12:
    case 3: case 4: case 10: case 11: case 19: case 25: case 26:
        SIORS232_MSG("siors232: ioctl %d not supported on a UART", cmd);
        break;
    case SIO_IOCTL_INBOUND_FLOW_ENABLE: run_locked_on_hardware(p, inbound_on, param); break;
    case SIO_IOCTL_INBOUND_FLOW_DISABLE: run_locked_on_hardware(p, inbound_off, param); break;
    case SIO_IOCTL_GET_CURRENT_RTS: run_locked_on_hardware(p, get_cts, param); break;
    case SIO_IOCTL_SET_FLOW_CTL: run_locked_on_hardware(p, set_flow, param); break;
    case SIORS232_IOCTL_GET_FLOW: {
        auto *out = static_cast<uint8_t *>(param->driver);
        if (out == nullptr) break;
        // The client's buffer needs two bytes, transmit then receive; 7 marks a direction that is
        // not open.
        out[0] = p.tx_open ? p.tx_flow : 7;
        out[1] = p.rx_open ? p.rx_flow : 7;
        break;
    }
    case 16: break;
    case SIORS232_IOCTL_SET_ESCAPE_CB: {
        zvrt::MutexGuard rx(&p.rx_lock);
        p.escape_cb = param->event_cb;
        break;
    }
    case SIORS232_IOCTL_PACKET_DETECT_CB: {
        // deliver tests and calls packet_cb with this lock held, so the callback cannot change
        // between the two.
        zvrt::MutexGuard rx(&p.rx_lock);
        p.packet_cb = param->packet_cb;
        break;
    }
    case SIO_IOCTL_CHANGE_BAUD_RATE:
        // The new rate waits for a transmission to finish: with 115,200 set and 921,600 asked for,
        // the next 100 characters still leave at 115,200.
        run_locked_on_hardware(p, [](uart_port_record &q, sio_ioctl_param *a) { rate_after_drain(q, a->bitrate); },
                               param);
        break;
    case SIO_IOCTL_CHANGE_BAUD_NOW:
        run_locked_on_hardware(p, [](uart_port_record &q, sio_ioctl_param *a) { rate_now(q, a->bitrate); },
                               param);
        break;
    case SIO_IOCTL_FLUSH_TX: flush_tx(p, param->done_cb); break;
    case SIO_IOCTL_CHANGE_MODE:
        if (param->open_record != nullptr) change_mode(p, stream, *param->open_record);
        break;
    case SIORS232_IOCTL_POWER_DOWN: {
        uint32_t r;
        {
            zvrt::MutexGuard port_held(&p.port_lock);
            r = power_down(p, kDownClient);
        }
        // Written after the port lock is released; param may be null here.
        if (param != nullptr && param->driver != nullptr) *static_cast<uint32_t *>(param->driver) = r;
        break;
    }
    case SIORS232_IOCTL_POWER_UP: {
        zvrt::MutexGuard port_held(&p.port_lock);
        power_up(p);
        break;
    }
    case SIORS232_IOCTL_BREAK_ON: run_locked_on_hardware(p, break_on, param); break;
    case SIORS232_IOCTL_BREAK_OFF: run_locked_on_hardware(p, break_off, param); break;
    case SIO_IOCTL_UART_DTR_EVENT: {
        sio_line_cb cb = nullptr;
        {
            zvrt::MutexGuard rx(&p.rx_lock);
            if (!p.rx_open) break;
            p.line_cb = cb = param->line_cb;
        }
        // The client hears state 1 at once, from a copy taken under the receive lock and called
        // after its release. A null callback just clears the old one.
        if (cb != nullptr) cb(1);
        break;
    }
    case SIO_IOCTL_UART_GET_DTR: line_not_in_break(p, param); break;
    case SIORS232_IOCTL_INACTIVITY_MS: {
        zvrt::MutexGuard port_held(&p.port_lock);
        p.inactivity_ms = param->value;
        // An unpowered port only stores the value. On a powered one, 1000 restarts the timer for
        // 1,000 ms and 0 stops it.
        if (p.powered) {
            if (p.inactivity_ms != 0)
                timer_set(&p.inactivity_timer, p.inactivity_ms, 0, T_MSEC);
            else
                timer_clr(&p.inactivity_timer, T_MSEC);
        }
        break;
    }
    case SIORS232_IOCTL_DUMP: {
        auto *out = static_cast<uint8_t *>(param->driver);
        if (out != nullptr) *out = p.powered;
        // dump_registers takes the port lock itself, so none is held here.
        dump_registers(p);
        break;
    }
    case SIORS232_IOCTL_LOOPBACK: run_locked_on_hardware(p, loopback, param); break;
    // Accepted without effect or log, though 65, 66 and 70 to 75 still need a param.
    case 65: case 66: case 67: case 70: case 71: case 72: case 73: case 74: case 75: case 76:
        break;
    case SIORS232_IOCTL_CANCEL_FLUSH: cancel_flush(p); break;
    case SIORS232_IOCTL_PURGE_TX: run_locked_on_hardware(p, purge, param); break;
    case SIO_IOCTL_GET_BITRATE: {
        auto *out = static_cast<uint16_t *>(param->driver);
        // This is the rate code, not bits per second: 17 for 115,200.
        if (out != nullptr) *out = p.open ? p.rate_code : 0;
        break;
    }
    default:
        SIORS232_MSG("siors232: unknown ioctl %d", cmd);
        break;
    }
}
