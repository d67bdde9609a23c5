// Pipes: bounded queues of fixed-size elements over the kernel's queue.
#include <cstring>

#include "memheap.h"
#include "osal_internal.h"

using namespace zvrt;

namespace {

// Carries fixed-size elements between threads by copying each one through a word-aligned stack
// buffer into a kernel queue and out again. Creation allocates the record and the queue's storage
// and ties them together; deletion takes them apart in reverse. The public send and receive
// variants differ just in the wait option they pass to two shared helpers, which also turn kernel
// codes into the layer's results. The element size fixed at creation governs every later copy, so
// callers' buffers must be at least that long.
constexpr uint32_t kMaxWords = (ZVRT_PIPE_MAX_ELEMENT_SIZE + 3) / 4;

// Rounds up: 6 bytes give (6 + 3) / 4 = 2 words, so such an element occupies 8 bytes in the queue.
constexpr uint32_t words_of(uint32_t size) { return (size + 3) / 4; }
static_assert(words_of(ZVRT_PIPE_MAX_ELEMENT_SIZE) == 65);
static_assert(words_of(6) == 2);

}  // namespace

// The kernel queue moves whole words; each element travels as its size
// rounded up to words, and exactly element_size bytes go in and come out.
struct zvrt_pipe_obj {
    TX_QUEUE queue;
    // Owned by the pipe and used by the queue as its storage, so it must outlive the queue.
    void *buffer;
    // The caller's size in bytes, without the padding up to whole words.
    uint32_t element_size;
};

namespace {

zvrt_result send(zvrt_pipe pipe, const void *element, uint32_t wait, bool timed) {
    if (!pipe || !element) return ZVRT_EINVALID;
    // The queue copies whole words, which could read past the end of the caller's element, so the
    // element goes through this buffer. Zeroing it gives the padding bytes a fixed value.
    uint32_t msg[kMaxWords] = {};
    std::memcpy(msg, element, pipe->element_size);
    uint32_t r = tx_queue_send(&pipe->queue, msg, wait);
    if (r == TX_SUCCESS) return ZVRT_EOK;
    // A full queue counts as a time-out just for the timed calls; zvrt_pipe_try_send reports it as
    // ZVRT_EKERNEL.
    return (r == TX_QUEUE_FULL && timed) ? ZVRT_ETIMEDOUT : ZVRT_EKERNEL;
}

zvrt_result receive(zvrt_pipe pipe, void *element_out, uint32_t wait) {
    if (!pipe || !element_out) return ZVRT_EINVALID;
    uint32_t msg[kMaxWords];
    uint32_t r = tx_queue_receive(&pipe->queue, msg, wait);
    if (r == TX_SUCCESS) {
        // Copies out only after success, so a failed receive leaves the caller's buffer as it was,
        // and the padding never reaches it.
        std::memcpy(element_out, msg, pipe->element_size);
        return ZVRT_EOK;
    }
    // Unlike send, there is no timed flag: an empty queue gives ZVRT_ETIMEDOUT even from
    // zvrt_pipe_try_receive.
    return r == TX_QUEUE_EMPTY ? ZVRT_ETIMEDOUT : ZVRT_EKERNEL;
}

uint32_t timed_wait(xo_ticks timeout, int deferrable) {
    // The wait-for-ever value is tested on the unconverted count, since conversion would turn it
    // into a finite number of ticks. 288,000 counts become 1 tick plus a remainder of exactly
    // half, hence 2; 95,999 become 0, a single attempt without waiting.
    return wait_option(xo_to_ticks(timeout), timeout == ZVRT_WAIT_FOREVER, deferrable != 0);
}

}  // namespace

extern "C" {

void zvrt_pipe_attr_init(zvrt_pipe_attr *attr) {
    if (!attr) return;
    attr->elements = 0;
    attr->element_size = 0;
}

void zvrt_pipe_attr_set_elements(zvrt_pipe_attr *attr, uint32_t count) {
    if (attr) attr->elements = count;
}

void zvrt_pipe_attr_set_element_size(zvrt_pipe_attr *attr, uint32_t size) {
    if (attr) attr->element_size = size;
}

zvrt_result zvrt_pipe_create(zvrt_pipe *out_pipe, const zvrt_pipe_attr *attr) {
    if (!out_pipe || !attr || attr->element_size < ZVRT_PIPE_MIN_ELEMENT_SIZE ||
        attr->element_size > ZVRT_PIPE_MAX_ELEMENT_SIZE)
        return ZVRT_EINVALID;
    uint32_t words = words_of(attr->element_size);
    // Worked out in 64 bits because 32 could wrap: 0x40000000 one-word elements need 0x100000000
    // bytes, which would look like 0 and pass.
    uint64_t bytes = uint64_t{attr->elements} * words * 4u;
    if (bytes > UINT32_MAX) return ZVRT_ENOMEM;  // more than the queue can describe

    auto *pipe = static_cast<zvrt_pipe_obj *>(sys_malloc(sizeof(zvrt_pipe_obj)));
    if (!pipe) return ZVRT_ENOMEM;
    std::memset(pipe, 0, sizeof *pipe);
    pipe->buffer = sys_malloc(static_cast<size_t>(bytes));
    if (!pipe->buffer) {
        sys_free(pipe);
        return ZVRT_ENOMEM;
    }
    pipe->element_size = attr->element_size;
    // From here a failure must give back both allocations. The caller's handle is written after
    // this last step, so it is untouched on every error return.
    if (tx_queue_create(&pipe->queue, "zvrt_pipe", words, pipe->buffer,
                        static_cast<uint32_t>(bytes)) != TX_SUCCESS) {
        sys_free(pipe->buffer);
        sys_free(pipe);
        return ZVRT_EKERNEL;
    }
    *out_pipe = pipe;
    return ZVRT_EOK;
}

void zvrt_pipe_delete(zvrt_pipe pipe) {
    if (!pipe) return;
    // The queue goes first, while its storage still exists, and the record that holds it goes
    // last. The handle is dead afterwards, so no thread may still be using the pipe.
    tx_queue_delete(&pipe->queue);
    sys_free(pipe->buffer);
    sys_free(pipe);
}

zvrt_result zvrt_pipe_send(zvrt_pipe pipe, const void *element) {
    return send(pipe, element, TX_WAIT_FOREVER, false);
}

zvrt_result zvrt_pipe_try_send(zvrt_pipe pipe, const void *element) {
    return send(pipe, element, TX_NO_WAIT, false);
}

zvrt_result zvrt_pipe_send_timed_flag(zvrt_pipe pipe, const void *element, xo_ticks timeout,
                                      int deferrable) {
    // With timed set, a full queue gives ZVRT_ETIMEDOUT even when the time-out rounds to zero
    // ticks.
    return send(pipe, element, timed_wait(timeout, deferrable), true);
}

zvrt_result zvrt_pipe_send_timed(zvrt_pipe pipe, const void *element, xo_ticks timeout) {
    return zvrt_pipe_send_timed_flag(pipe, element, timeout, 0);
}

zvrt_result zvrt_pipe_send_timed_deferrable(zvrt_pipe pipe, const void *element,
                                            xo_ticks timeout) {
    return zvrt_pipe_send_timed_flag(pipe, element, timeout, 1);
}

zvrt_result zvrt_pipe_receive(zvrt_pipe pipe, void *element_out) {
    return receive(pipe, element_out, TX_WAIT_FOREVER);
}

zvrt_result zvrt_pipe_try_receive(zvrt_pipe pipe, void *element_out) {
    return receive(pipe, element_out, TX_NO_WAIT);
}

zvrt_result zvrt_pipe_receive_timed_flag(zvrt_pipe pipe, void *element_out, xo_ticks timeout,
                                         int deferrable) {
    return receive(pipe, element_out, timed_wait(timeout, deferrable));
}

zvrt_result zvrt_pipe_receive_timed(zvrt_pipe pipe, void *element_out, xo_ticks timeout) {
    return zvrt_pipe_receive_timed_flag(pipe, element_out, timeout, 0);
}

zvrt_result zvrt_pipe_receive_timed_deferrable(zvrt_pipe pipe, void *element_out,
                                               xo_ticks timeout) {
    return zvrt_pipe_receive_timed_flag(pipe, element_out, timeout, 1);
}

zvrt_result zvrt_pipe_flush(zvrt_pipe pipe) {
    if (!pipe) return ZVRT_EINVALID;
    // Discards the queued elements; the pipe itself stays usable.
    return tx_queue_flush(&pipe->queue) == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL;
}

}  // extern "C"
