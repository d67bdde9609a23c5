// Software events of the low layers, handed to the tracer's writer.
#include "swevent.h"

#include <atomic>

namespace {
std::atomic<swevent_writer> g_writer{nullptr};
}

extern "C" {

void swevent_emit(uint32_t event_id) {
    const swevent_writer w = g_writer.load(std::memory_order_acquire);
    if (w != nullptr) w(event_id);
}

void swevent_set_writer(swevent_writer writer) { g_writer.store(writer, std::memory_order_release); }

}  // extern "C"
