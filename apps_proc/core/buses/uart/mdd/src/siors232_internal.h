// The UART serial port driver's insides: its port records and what its
// files share. Lock order: port lock, then receive lock, then transmit lock.
#pragma once

#include <cstdint>

#include "DalUart.h"
#include "devcfg.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "dsr.h"
#include "msg.h"
#include "sio.h"
#include "siors232.h"
#include "timer.h"
#include "uart_log.h"
#include "zvrt.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);
#define SIORS232_MSG(fmt, ...) MSG_LOG(MSG_LVL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace siors232 {

constexpr int kPorts = 2;
constexpr uint32_t kRingSize = 1024;
constexpr uint32_t kEventWords = 20;
constexpr uint16_t kDefaultRate = 13;        // 19,200 bit/s
constexpr uint8_t kDefaultFlow = SIORS232_FLOW_HARDWARE;
constexpr uint32_t kDrainPollMs = 1;
constexpr uint32_t kDrainPolls = 30;         // then one more, and the drain counts as done
constexpr uint32_t kRxRetryMs = 2;           // a receive side waiting for items tries again

enum : uint8_t { kTxIdle = 0, kTxClosed = 1, kTxFlushPending = 2, kTxDraining = 3, kTxFlushArmed = 4 };
enum : uint8_t { kDownNone = 0, kDownBreak = 2, kDownInactive = 3, kDownClient = 4 };
enum : uint8_t { kStreamRx = 0, kStreamTx = 1, kStreamBoth = 2 };
// Autodetect states.
enum : uint8_t { kAutoStart = 0, kAutoA = 1, kAutoAt = 2, kAutoCommand = 3, kAutoOther = 5 };

struct compat_config {
    uint8_t present;
    uint8_t valid;
    uint8_t dma_mode;
    uint8_t wake_on_rx;
    uint32_t device;
};

struct event_queue {
    zvrt_mutex lock;
    uint32_t words[kEventWords];
    uint32_t count, read, write;
    uint32_t lost;                   // words that found the ring full
    uint32_t lost_reported;
};

struct uart_port_record {
    // Port part.
    zvrt_mutex port_lock;
    bool port_lock_made;
    DalUartHandle dal;
    dal_device_id device;
    uint32_t index;
    compat_config config;
    uint8_t powered;
    uint32_t inactivity_ms;
    timer_client inactivity_timer;
    uint8_t down_reason;
    uint8_t open;
    sio_stream_id stream_id;
    uint8_t stream_type;
    uint16_t rate_code;
    uint16_t pending_rate_code;
    dsr_obj *event_dsr, *inactivity_dsr, *flush_dsr;
    uint8_t event_pending;
    event_queue events;
    uint8_t dump_registered;

    // Receive part.
    zvrt_mutex rx_lock;
    uint8_t rx_open;
    uint32_t overruns;
    uint8_t ring[kRingSize];
    uint32_t ring_write, ring_read, ring_size, ring_count;
    dsm_watermark *rx_queue;
    sio_rx_cb rx_cb;
    dsm_pool *pool;
    uint8_t pool_from_record;
    uint8_t tail_mode;
    uint8_t tail_char;
    uint8_t stream_mode;
    sio_event_cb escape_cb;
    sio_packet_cb packet_cb;
    sio_line_cb line_cb;
    uint8_t rx_flow;
    uint8_t inbound_flow;       // ioctl 8 came last
    uint8_t inbound_off;        // ioctl 9 came last: the ready line stays down
    uint8_t auto_state;
    uint8_t auto_flag;
    uint16_t auto_count;
    // No item could be had on a line with flow control: the device keeps
    // what it received (its ready line drops as it fills) until the retry
    // timer finds items again.
    uint8_t rx_starved;
    timer_client rx_retry_timer;
    dsr_obj *rx_retry_dsr;

    // Transmit part.
    zvrt_mutex tx_lock;
    uint8_t tx_open;
    uint8_t tx_state;
    dsm_watermark *tx_queue;
    dsm_item *tx_item;          // the item being sent, ahead of the rest of its chain
    const uint8_t *tx_ptr;
    uint32_t tx_left;
    uint32_t drain_polls;
    uint8_t write_in_progress;
    sio_done_cb flush_cb;
    timer_client drain_timer;
    uint8_t tx_flow;
    uint8_t flow_changed;
};

struct state {
    uart_port_record ports[kPorts];
    sio_port_id stream_port[SIO_STREAM_COUNT];
    timer_group group;
};
extern state g;

// ---- uart_compat.cpp --------------------------------------------------------
// The port's index, or -1 (also for a port whose feature property is 0).
int uart_compat_port_index(sio_port_id port);
compat_config get_config(int index);
// The receive pool of an open record; null when none results.
dsm_pool *choose_pool(const sio_open_record &rec);
// The device's received data, into items for the client (receive lock held).
void receive(uart_port_record &p);
bool event_push(uart_port_record &p, uint32_t word);
uint32_t event_drain(uart_port_record &p, uint32_t *out, uint32_t capacity);

// ---- siors232_mdd.cpp ---------------------------------------------------------
uart_port_record *port_of(sio_port_id port);
void activity(uart_port_record &p);
bool power_up(uart_port_record &p);
uint32_t power_down(uart_port_record &p, uint8_t reason);
void apply_flow(uart_port_record &p, uint8_t tx_method, uint8_t rx_method);
void flush_tx(uart_port_record &p, sio_done_cb done);
void cancel_flush(uart_port_record &p);
void rate_now(uart_port_record &p, uint16_t code);
void rate_after_drain(uart_port_record &p, uint16_t code);
void change_mode(uart_port_record &p, sio_stream_id stream, const sio_open_record &rec);
uint32_t purge_tx(uart_port_record &p);
void run_locked_on_hardware(uart_port_record &p, void (*fn)(uart_port_record &, sio_ioctl_param *),
                            sio_ioctl_param *param);

// ---- uart_debug.cpp -------------------------------------------------------------
void dump_registers(uart_port_record &p);

// The ready line the port's receive side asks for now (receive lock held).
inline uint32_t inbound_control(const uart_port_record &p) {
    if (p.inbound_off) return DAL_UART_RFR_OFF;
    // Inbound flow under a hardware method is left to the FIFO's level: a
    // line held up by hand lets the host overrun a FIFO the driver is late
    // to empty, and the characters past it are lost.
    return p.rx_flow == SIORS232_FLOW_HARDWARE_AUTO || p.rx_flow == SIORS232_FLOW_HARDWARE ? DAL_UART_RFR_AUTO
                                                                                          : DAL_UART_RFR_ON;
}

// Whether the receive side may hold the device's data while it has no item
// for it: the host waits on the ready line. Without flow control the data
// is read and dropped so that the line goes on.
inline bool rx_holds(const uart_port_record &p) {
    return p.rx_flow == SIORS232_FLOW_HARDWARE || p.rx_flow == SIORS232_FLOW_HARDWARE_AUTO ||
           p.inbound_flow || p.inbound_off;
}

// ---- tracing -------------------------------------------------------------------
inline void trace(uint16_t m, uint16_t l) { uart_log_0(m, l); }
inline void trace(uint16_t m, uint16_t l, uint32_t a) { uart_log_1(m, l, a); }
inline void trace(uint16_t m, uint16_t l, uint32_t a, uint32_t b) { uart_log_2(m, l, a, b); }
inline void trace(uint16_t m, uint16_t l, uint32_t a, uint32_t b, uint32_t c) {
    uart_log_3(m, l, a, b, c);
}

}  // namespace siors232

#define MDD_TRACE(...) siors232::trace(UART_LOG_MDD, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define IOCTL_TRACE(...) siors232::trace(UART_LOG_MDD_IOCTL, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define COMPAT_TRACE(...) siors232::trace(UART_LOG_CONFIG, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
