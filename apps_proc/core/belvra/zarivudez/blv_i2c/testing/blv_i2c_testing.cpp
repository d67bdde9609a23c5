/*
 * Takes the I2C link down in order, ending the daemon thread before the stack it runs on is freed,
 * and hands raw frames to blv_mcu::accept, turning its answer into 1 or 0.
 */
#include "blv_i2c_testing.h"

#include "blv_i2c_state.h"
#include "blv_mcu_frame.h"
#include "gpioint.h"
#include "memheap.h"
#include "zvapi_i2c.h"

void blv_i2c_testing_forget() {
    using namespace blv_i2c_internal;
    Daemon &d = g_link.daemon;
    if (d.stack != nullptr) {
        tx_thread_terminate(&d.thread);
        tx_thread_delete(&d.thread);
        tx_queue_delete(&d.queue);
        sys_free(d.stack);
    }
    if (g_link.autokick != nullptr) {
        timer_undef(g_link.autokick);
        sys_free(g_link.autokick);
    }
    if (g_link.master.handle != nullptr) {
        tx_mutex_delete(&g_link.master.mutex);
        zvapi_I2CM_Close(g_link.master.handle);
    }
    // Drops the released pointers, which the tests above would otherwise see again on a second
    // call.
    g_link = Link{};
}

int blv_i2c_testing_receive(const uint8_t *frame, size_t length, const uint8_t **body, size_t *body_length) {
    return blv_mcu::accept(frame, length, body, body_length) ? 1 : 0;
}
