// The function-id dispatcher of the customer module: one table of the
// module calls (id, service, whether its result reaches the module), each
// service reached through an adapter that turns the call words into its
// arguments. Every address the module passes is checked against the
// calling module's memory and copied in or out through the checked copies;
// a bad one gives the row's failure result and touches nothing.
#include "blv_fid.h"
#include "blv_fota.h"
#include "blv_fota_packages.h"
#include "blv_fota_session.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "blv_atc.h"
#include "blv_board.h"
#include "blv_devinfo.h"
#include "blv_fid_testing.h"
#include "blv_gnss.h"
#include "blv_gpio.h"
#include "blv_http_file.h"
#include "blv_http_form.h"
#include "blv_loop.h"
#include "blv_modfile.h"
#include "blv_print.h"
#include "blv_i2c.h"
#include "blv_reset_calls.h"
#include "blv_sleep.h"
#include "blv_sms.h"
#include "blv_socket.h"
#include "blv_sys.h"
#include "blv_test_util.h"
#include "blv_time.h"
#include "blv_timer.h"
#include "blv_uart.h"
#include "blv_uart2.h"
#include "blv_uart_xfer.h"
#include "cms.h"
#include "fw_env.h"
#include "lte_cm.h"
#include "zvapi_dispatch.h"
#include "zvrt.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

namespace {

// One request as the adapters see it. The words field is an address in the module's memory, not a
// host pointer, so it is never dereferenced here: word_at reads its 32-bit elements through a
// checked copy. Below, words[k] means element k of that array.
struct Call {
    // The names are shifted by one against blv_fid_handler, whose word0, word1 and word2 arrive
    // here as word1, word2 and words. The handler fills the struct by position, so the order of
    // these fields matters.
    uint32_t word1, word2, words;
};

// A service adapter: the module's result.
using Adapter = int32_t (*)(const Call &);

// One module call. kRows fills these fields by position, and the place of a row in kRows is also
// the place of its counters in g_stats.
struct Row {
    uint16_t id;
    const char *name;
    bool result;   // the service's result reaches the module (else 0)
    // False keeps a call out of the log altogether, even when the user log level is on. Counting
    // in g_stats does not depend on it.
    bool logged;   // BEG/END lines
    Adapter adapter;   // null: the service is not available in this build
};

// Counts the closing NUL, so a path, variable name or version text may have up to 256 characters.
// A longer one is refused by text_in, not cut.
constexpr uint32_t kPathMax = 257;
constexpr uint32_t kCallbackMagic = 0xdeadcafeu;
// Each callback the module can register has a kind of its own in zvrt_zvapi_callback_configure:
// messages, timers, file transfer and form transfer. Sharing an id between two of them would mix
// up their registrations.
constexpr uint32_t kMessageCallbackId = 87, kTimerCallbackId = 88, kFileTransferCallbackId = 89,
                   kFormTransferCallbackId = 90;
// What most file adapters answer when an address or text of the module is refused. It travels in
// the same result word as the file service's own codes.
constexpr int32_t kFileBadArgument = 1;

// ---- checked access to the module's memory ----------------------------------

bool word_at(const Call &c, uint32_t k, uint32_t *out) {
    // Word k lies 4 * k bytes into the array, so k = 2 with an array at 0x1000 reads the four
    // bytes at 0x1008. Each word is checked on its own: a call that needs one word does not
    // require more of the array to be readable.
    return zvrt_copy_from_user(out, 4, c.words + 4 * k, 4) == ZVRT_EOK;
}

// A text in the module up to its NUL, which must come within size bytes.
template <size_t N>
bool text_in(uint32_t va, char (&out)[N]) {
    // The text is taken byte by byte because its length is unknown: a short text may end just
    // before the end of the module's memory, where one copy of N bytes would be refused. At most N
    // - 1 characters fit beside the NUL.
    for (uint32_t i = 0; i < N; ++i) {
        if (zvrt_copy_from_user(&out[i], 1, va + i, 1) != ZVRT_EOK) return false;
        if (out[i] == '\0') return true;
    }
    // Here the buffer is full but has no NUL, so callers must not use it as a string after a false
    // result.
    return false;
}

// The module may write size bytes at va.
bool writable(uint32_t va, uint32_t size) { return zvrt_user_range_host(va, size) != nullptr; }

bool u32_out(uint32_t va, uint32_t value) { return zvrt_copy_to_user(va, 4, &value, 4) == ZVRT_EOK; }

// ---- files ----------------------------------------------------------------------

template <uint32_t (*Fn)(const char *)>
int32_t path_call(const Call &c, int32_t failure) {
    // Shared by the services that take just a path. The caller supplies the answer for an
    // unreadable path, because the services differ: fid_verify answers 0 and fid_remove answers
    // kFileBadArgument.
    char path[kPathMax];
    if (!text_in(c.word1, path)) return failure;
    return int32_t(Fn(path));
}

int32_t fid_verify(const Call &c) { return path_call<at_verify>(c, 0); }
int32_t fid_remove(const Call &c) { return path_call<at_remove>(c, kFileBadArgument); }
int32_t fid_file_exist(const Call &c) {
    char path[kPathMax];
    return text_in(c.word1, path) ? file_exist(path) : 0;
}

// word1 is the address that receives the descriptor, word2 the path, and words[0] the mode, of
// which the low byte counts. The result address is checked first, so that no file is opened whose
// descriptor could not be delivered.
int32_t fid_fopen(const Call &c) {
    char path[kPathMax];
    uint32_t mode = 0;
    if (!writable(c.word1, 4) || !text_in(c.word2, path) || !word_at(c, 0, &mode)) return kFileBadArgument;
    int32_t fd = -1;
    const uint32_t rc = at_fopen(&fd, path, uint8_t(mode));
    // The earlier check does not replace the result of the copy itself. If the descriptor cannot
    // be written after all, the file is closed again, since the module would have no number to
    // close it with.
    if (rc == 0 && !u32_out(c.word1, uint32_t(fd))) {
        at_fclose(fd);
        return kFileBadArgument;
    }
    return int32_t(rc);
}

int32_t fid_fclose(const Call &c) { return int32_t(at_fclose(int32_t(c.word1))); }

// Reads or writes size * count bytes of the module's buffer through a copy.
int32_t transfer(const Call &c, bool reading) {
    // word1 is the data buffer, word2 the element size, words[0] the address of the element count
    // and words[1] the descriptor. The count is read before the transfer and written back after
    // it.
    uint32_t count_va = 0, fd = 0, count = 0;
    if (!word_at(c, 0, &count_va) || !word_at(c, 1, &fd)) return kFileBadArgument;
    // The count must be writable as well as readable before the file is touched; otherwise data
    // could move without the module learning how much.
    if (zvrt_copy_from_user(&count, 4, count_va, 4) != ZVRT_EOK || !writable(count_va, 4)) return kFileBadArgument;
    // The product is formed in 64 bits. With size 0x10000 and count 0x10000 a 32-bit product would
    // wrap to 0 and pass for an empty transfer; here it is 0x100000000 and the limit below refuses
    // it.
    const uint64_t total = uint64_t(c.word2) * count;
    // An empty transfer succeeds without reaching the file service, so a bad descriptor is not
    // noticed in that case and the module's count stays as it was.
    if (total == 0) return 0;
    // The upper limit comes first in the condition, so total is known to fit 32 bits by the time
    // it is narrowed for the range check and the copies.
    if (total > 0x7FFFFFFFu || (reading ? !writable(c.word1, uint32_t(total))
                                        : zvrt_user_range_host(c.word1, uint32_t(total)) == nullptr))
        return kFileBadArgument;
    auto *copy = static_cast<uint8_t *>(std::malloc(size_t(total)));
    // Lack of memory has its own answer, 255, apart from the bad argument code 1.
    if (copy == nullptr) return 255;
    int32_t rc = kFileBadArgument;
    // The module's bytes are copied in for a read too. The whole buffer is copied back afterwards,
    // so after a short read the tail still holds what the module had there and not leftover heap
    // contents.
    if (zvrt_copy_from_user(copy, uint32_t(total), c.word1, uint32_t(total)) == ZVRT_EOK) {
        rc = int32_t(reading ? at_fread(copy, c.word2, &count, int32_t(fd))
                             : at_fwrite(copy, c.word2, &count, int32_t(fd)));
        if (reading) zvrt_copy_to_user(c.word1, uint32_t(total), copy, uint32_t(total));
        // The count goes back as the service left it, whatever the result code is.
        u32_out(count_va, count);
    }
    std::free(copy);
    return rc;
}
int32_t fid_fread(const Call &c) { return transfer(c, true); }
int32_t fid_fwrite(const Call &c) { return transfer(c, false); }

int32_t fid_fseek(const Call &c) {
    uint32_t offset = 0;
    // The offset is signed although it travels as an unsigned word: 0xFFFFFFF0 reaches at_fseek as
    // -16. The second argument is the low byte of word2.
    if (!word_at(c, 0, &offset)) return kFileBadArgument;
    return int32_t(at_fseek(int32_t(c.word1), uint8_t(c.word2), int32_t(offset)));
}

int32_t fid_ftell(const Call &c) {
    // The result address is checked before the service is asked, and the position is written only
    // when the service answers 0.
    if (!writable(c.word2, 4)) return kFileBadArgument;
    uint32_t at = 0;
    const uint32_t rc = at_ftell(int32_t(c.word1), &at);
    if (rc == 0) u32_out(c.word2, at);
    return int32_t(rc);
}

int32_t fid_rename(const Call &c) {
    char from[kPathMax], to[kPathMax];
    // Both paths are copied in before the rename starts, so a bad second address leaves the first
    // file untouched.
    if (!text_in(c.word1, from) || !text_in(c.word2, to)) return kFileBadArgument;
    return int32_t(at_rename(from, to));
}

int32_t fid_fgetLength(const Call &c) {
    char path[kPathMax];
    if (!text_in(c.word1, path) || !writable(c.word2, 4)) return kFileBadArgument;
    uint32_t size = 0;
    const uint32_t rc = at_fgetLength(path, &size);
    if (rc == 0) u32_out(c.word2, size);
    return int32_t(rc);
}

int32_t fid_fs_lock(const Call &) { return int32_t(at_fs_lock()); }
int32_t fid_fs_unlock(const Call &) { return int32_t(at_fs_unlock()); }
int32_t fid_fs_islock(const Call &) { return int32_t(at_fs_islock()); }
int32_t fid_ftruncate(const Call &c) { return int32_t(at_ftruncate(int32_t(c.word1), c.word2)); }

// ---- timers -----------------------------------------------------------------------

void timer_done(uint32_t) { blviot_timercallback_async_done(); }

// The module's callback of a kind (its handler and dispatcher function):
// the kernel's entry for it, or null after printing why there is none.
zvrt_callback_trampoline configure(uint32_t kind, uint32_t handler, uint32_t dispatcher, uint32_t completion,
                                   const char *service, const char *entry_name) {
    // Callers need to test only the returned pointer: a refused configuration and one that yields
    // no entry both end in null, each after its own printed line. The completion argument is a
    // token for messages and timers and 0 for the two transfers.
    zvrt_callback_trampoline entry = nullptr;
    if (zvrt_zvapi_callback_configure(kind, kCallbackMagic, 0, handler, dispatcher, &entry, completion) != 0) {
        blv_printf("Error: zvrt_zvapi_callback_configure for %s()\r\n", service);
        return nullptr;
    }
    if (entry == nullptr) blv_printf("Error: %s is invalid for %s()\r\n", entry_name, service);
    return entry;
}

// An unreadable word array names no dispatcher: the configuration refuses
// the null function.
uint32_t word_or_0(const Call &c, uint32_t k) {
    uint32_t w = 0;
    word_at(c, k, &w);
    return w;
}

// word1 is cut to 16 bits, word2 is the module's handler and words[0] its dispatcher. The callback
// entry is obtained first, so that without one the timers are not initialised at all.
int32_t fid_initTimers(const Call &c) {
    const zvrt_callback_trampoline entry =
        configure(kTimerCallbackId, c.word2, word_or_0(c, 0), zvrt_callback_completion_token(timer_done),
                  "at_initTimers", "dam_timer_dispatcher");
    // The module is answered 0 here as on success; the line printed by configure is the only sign
    // of the failure.
    if (entry == nullptr) return 0;
    at_initTimers(uint16_t(c.word1));
    blviot_timer_set_dispatcher(entry);
    return 0;
}

// The HTTP transfers: the module's callback is configured here, and the
// transfer starts with the module's texts and form copied in.
// The file transfer's result reaches the module through its configured
// callback entry.
zvrt_callback_trampoline g_file_entry = nullptr;
// Turns the transfer's plain result callback into a call of the eight-word module entry. The
// result sits in the first word, so -1 travels as 0xFFFFFFFF. The pointer is taken into a local
// once, so the test and the call use the same value.
void file_transfer_done(int32_t result) {
    if (zvrt_callback_trampoline entry = g_file_entry) entry(uint32_t(result), 0, 0, 0, 0, 0, 0, 0);
}
// word1 is the module's handler, word2 the local path, words[0] the address of the remote text,
// words[1] the mode and words[2] the dispatcher.
int32_t fid_startFileTransfer(const Call &c) {
    const zvrt_callback_trampoline entry = configure(kFileTransferCallbackId, c.word1, word_or_0(c, 2), 0,
                                                     "at_startFileTransfer", "dam_http_file_dispatcher");
    char local[BLV_FILE_PATH_MAX], remote[BLV_FILE_PATH_MAX];
    uint32_t remote_va = 0, mode = 0;
    // Every input is checked before g_file_entry changes, so a refused start leaves the entry of
    // an earlier transfer in place.
    if (entry == nullptr || !word_at(c, 0, &remote_va) || !word_at(c, 1, &mode) || !text_in(c.word2, local) ||
        !text_in(remote_va, remote))
        return 0;
    // The entry has to be stored before the start: file_transfer_done finds its target only
    // through this variable, and a result that came during the call would otherwise go to the
    // earlier entry or be dropped.
    g_file_entry = entry;
    at_startFileTransfer(file_transfer_done, local, remote, uint8_t(mode));
    return 0;
}
int32_t fid_stopFileTransfer(const Call &) {
    at_stopFileTransfer();
    return 0;
}
int32_t fid_queryTransfer(const Call &c) {
    uint8_t progress = 0;
    at_queryTransfer(&progress);
    // The service is queried even when the module's address is bad; the value is then simply not
    // delivered.
    if (writable(c.word1, 1)) zvrt_copy_to_user(c.word1, 1, &progress, 1);
    return 0;
}
// The form description as the module lays it out: 32-bit addresses of
// its texts and of the part list, one address per part.
struct ModuleForm {
    // Addresses are kept as 32-bit integers, not pointers, so the struct has the module's layout
    // whatever the pointer size here. form_in translates each one through a checked copy.
    uint32_t url, boundary;
    // Signed, so a negative count is possible and form_in has to refuse it before using it as a
    // loop bound.
    int16_t count;
    uint16_t pad;
    uint32_t parts;
};
// The three pad bytes after kind put content_type at offset 8, where the module has it.
struct ModulePart {
    uint32_t name;
    uint8_t kind;
    uint8_t pad[3];
    uint32_t content_type, file_name, value;
};
// Both structs are filled by a raw copy of sizeof bytes, so a changed field or padding would shift
// everything behind it. The sums are 4 + 4 + 2 + 2 + 4 = 16 and 4 + 1 + 3 + 4 + 4 + 4 = 20.
static_assert(sizeof(ModuleForm) == 16 && sizeof(ModulePart) == 20);

// The form's texts copied out of the module, each bounded by what the
// request's formats take (a text field's value is sent through 256 bytes).
constexpr int16_t kFormPartsMax = 32;
// The pointers in part refer to the character arrays of the same object. Once filled, it must stay
// where it is: a copied or moved FormPartCopy would still point into the old one.
struct FormPartCopy {
    char name[64], content_type[64], file_name[128], value[256];
    blv_form_part part;
};
// Owns everything the service is given: form points at list, list at the part members, and those
// at their texts. The texts of 32 parts alone take 32 * 512 = 16384 bytes, which is why the caller
// puts this object on the heap.
struct FormCopy {
    char url[256], boundary[64];
    std::array<FormPartCopy, kFormPartsMax> parts;
    std::array<blv_form_part *, kFormPartsMax> list;
    blv_form form;
};

// A missing text (address 0) stays missing, as the form thread expects;
// any other must lie wholly in the module and end within its buffer.
template <size_t N>
bool optional_text_in(uint32_t va, char (&out)[N], char *&field) {
    // The field is cleared first, so it is null both for a missing text and after a failure. An
    // empty text at a valid address is different from a missing one: it gives a non-null pointer
    // to an empty string.
    field = nullptr;
    if (va == 0) return true;
    if (!text_in(va, out)) return false;
    field = out;
    return true;
}

// Rebuilds the module's form in host memory, reading in three steps: the form record, the address
// of each part from the part list, then each part record with its texts. On false the copy may be
// partly filled and must not be used.
bool form_in(uint32_t va, FormCopy &copy) {
    ModuleForm f{};
    // The count is limited to 0..32 before anything is indexed with it, since parts and list have
    // exactly kFormPartsMax places. A form with no parts is accepted.
    if (zvrt_copy_from_user(&f, sizeof f, va, sizeof f) != ZVRT_EOK || f.count < 0 || f.count > kFormPartsMax)
        return false;
    copy.form = {};
    if (!optional_text_in(f.url, copy.url, copy.form.url) ||
        !optional_text_in(f.boundary, copy.boundary, copy.form.boundary))
        return false;
    for (int16_t i = 0; i < f.count; ++i) {
        uint32_t at = 0;
        ModulePart m{};
        FormPartCopy &p = copy.parts[size_t(i)];
        // The part list holds addresses, not the parts themselves, so two copies are needed: for i
        // = 2 the word at f.parts + 8 gives the address, and the 20-byte record is read from
        // there.
        if (zvrt_copy_from_user(&at, 4, f.parts + 4u * uint32_t(i), 4) != ZVRT_EOK ||
            zvrt_copy_from_user(&m, sizeof m, at, sizeof m) != ZVRT_EOK)
            return false;
        p.part = {};
        // The kind is passed on without a check at this point; its meaning is left to the form
        // service.
        p.part.kind = m.kind;
        if (!optional_text_in(m.name, p.name, p.part.name) ||
            !optional_text_in(m.content_type, p.content_type, p.part.content_type) ||
            !optional_text_in(m.file_name, p.file_name, p.part.file_name) ||
            !optional_text_in(m.value, p.value, p.part.value))
            return false;
        copy.list[size_t(i)] = &p.part;
    }
    // The count and list are attached only after every part was read, so a form given up halfway
    // still says it has no parts.
    copy.form.count = f.count;
    copy.form.parts = copy.list.data();
    return true;
}

zvrt_callback_trampoline g_form_entry = nullptr;
void form_transfer_done(int32_t result) {
    if (zvrt_callback_trampoline entry = g_form_entry) entry(uint32_t(result), 0, 0, 0, 0, 0, 0, 0);
}
// word1 is the module's handler, word2 the address of the form, words[0] the context passed on to
// the service and words[1] the dispatcher.
int32_t fid_startFormTransfer(const Call &c) {
    const zvrt_callback_trampoline entry = configure(kFormTransferCallbackId, c.word1, word_or_0(c, 1), 0,
                                                     "at_startFormTransfer", "dam_http_form_dispatcher_t");
    uint32_t context = 0;
    if (entry == nullptr || !word_at(c, 0, &context)) return 0;
    // Unlike in the file transfer, the entry is stored before the remaining input is checked. The
    // failures below are reported through form_transfer_done, which needs it; the call's own
    // result is always 0 and tells the module nothing.
    g_form_entry = entry;
    // The transfer copies what it is given before this returns.
    std::unique_ptr<FormCopy> copy(new (std::nothrow) FormCopy);
    if (copy == nullptr) {
        form_transfer_done(BLV_FORM_NO_MEMORY);
        return 0;
    }
    if (!form_in(c.word2, *copy)) {
        // A description that does not lie in the module is an incomplete one.
        form_transfer_done(BLV_FORM_BAD_FORM);
        return 0;
    }
    at_startFormTransfer(form_transfer_done, &copy->form, context);
    return 0;
}
int32_t fid_killTimers(const Call &) {
    at_killTimers();
    return 0;
}
int32_t fid_startTimer(const Call &c) {
    at_startTimer(uint16_t(c.word1), c.word2);
    return 0;
}
int32_t fid_stopTimer(const Call &c) {
    at_stopTimer(uint16_t(c.word1));
    return 0;
}

// ---- the module's message handler ----------------------------------------------------

// The module's handler reaches only its own memory, so each message is
// handed to it in an area of its heap: the message's bytes after a 16-byte
// record, and for the kinds the loop gives as records of pointers (a short
// message, a datagram) that record with module addresses into the bytes.
// The loop hands over the next message only once the module reported the
// last one finished, so one area serves every message.
constexpr uint32_t kMsgRecordBytes = 16;
// The payload part is sized for a short message, the largest thing message_out accepts; longer
// datagrams and payloads are refused against the same limit.
constexpr uint32_t kMsgAreaBytes = kMsgRecordBytes + BLV_SMS_PAYLOAD_BYTES;

// The module's current registration. The lock guards all other fields, which are used both by the
// loop's thread in module_message and by the thread of a module that registers.
struct ModuleHandler {
    zvrt::LazyMutex lock;
    zvrt_callback_trampoline entry = nullptr;
    // The memory of the registering module, kept because module_message runs on the loop's thread,
    // where the module is not the caller and its addresses have to be resolved through this
    // record.
    zvrt_user_space space{};
    uint32_t area = 0;   // module address of the area; 0: none
    uint32_t undelivered = 0;
};
ModuleHandler g_handler;

// Passed as a completion token when the message callback is configured. It tells the loop that the
// module has finished a message, which lets the loop hand over the next one.
void message_done(uint32_t) { at_msgHandleCallBack_dispatcher_done(); }

// Lays the message out in the area (host, at module address va): the
// module address and length the module's handler gets, or false when the
// message does not fit.
bool message_out(blv_msg_id id, const void *payload, uint32_t length, uint8_t *host, uint32_t va,
                 uint32_t *payload_va, uint32_t *payload_length) {
    // The same place under two addresses: host pointers for writing here, module addresses for
    // everything the module will read. With the area at 0x5000 the bytes start at 0x5010 for the
    // module.
    uint8_t *bytes = host + kMsgRecordBytes;
    const uint32_t bytes_va = va + kMsgRecordBytes;
    if (blv_loop_view_is_record(payload) && id == OEM_SMS_REV_MSG) {
        const auto *v = static_cast<const blv_sms_view *>(payload);
        // The copy covers the whole payload size and so runs past the text into what follows it.
        // It relies on the view's text being the start of one continuous block of
        // BLV_SMS_PAYLOAD_BYTES.
        std::memcpy(bytes, v->text, BLV_SMS_PAYLOAD_BYTES);
        // The view's own pointers mean nothing to the module, so a new record is built: the text's
        // module address, then the address of the part directly behind the text. The module is
        // told a length of 8, the size of the record and not of the text.
        const uint32_t record[2] = {bytes_va, bytes_va + BLV_SMS_TEXT_BYTES};
        std::memcpy(host, record, sizeof record);
        *payload_va = va;
        *payload_length = sizeof record;
        return true;
    }
    if (blv_loop_view_is_record(payload) && id == OEM_UDP_RECEIVE_DATA) {
        const auto *v = static_cast<const blv_udp_recv_view *>(payload);
        // A datagram that is too long is refused whole; a shortened one would reach the module
        // looking complete.
        if (v->length > BLV_SMS_PAYLOAD_BYTES) return false;
        if (v->length != 0) std::memcpy(bytes, v->data, v->length);
        // {16-bit socket index, 16-bit length, data address, peer address,
        // 16-bit peer port} as the module lays it out.
        uint8_t record[kMsgRecordBytes] = {};
        // The fields go to fixed offsets 0, 2, 4, 8 and 12, independent of how blv_udp_recv_view
        // is laid out here. They fill 14 of the 16 bytes and the last two stay 0 from the
        // initialiser.
        std::memcpy(record, &v->socket_index, 2);
        std::memcpy(record + 2, &v->length, 2);
        std::memcpy(record + 4, &bytes_va, 4);
        std::memcpy(record + 8, &v->peer_address, 4);
        std::memcpy(record + 12, &v->peer_port, 2);
        std::memcpy(host, record, sizeof record);
        *payload_va = va;
        *payload_length = kMsgRecordBytes;
        return true;
    }
    // Other messages go out as plain bytes without a record. With length 0 the module gets address
    // 0 and not a pointer to the previous message's bytes.
    if (length > BLV_SMS_PAYLOAD_BYTES) return false;
    if (length != 0) std::memcpy(bytes, payload, length);
    *payload_va = length != 0 ? bytes_va : 0;
    *payload_length = length;
    return true;
}

// The loop's handler while the module's is registered: runs on the loop's
// thread and hands the message to the module's callback thread.
void module_message(blv_msg_id id, void *payload, uint32_t length) {
    // Held from the check of the registration to the hand-over, so a module registering meanwhile
    // cannot change the area or entry between writing the message and announcing it.
    zvrt::MutexGuard held(g_handler.lock.get());
    // A module that stopped has no callback object any more.
    auto *host = g_handler.entry != nullptr && g_handler.area != 0 && zvrt_callback_pending(g_handler.entry) >= 0
                     ? static_cast<uint8_t *>(
                           zvrt_space_range_host(&g_handler.space, g_handler.area, kMsgAreaBytes))
                     : nullptr;
    uint32_t va = 0, n = 0;
    if (host != nullptr && message_out(id, payload, length, host, g_handler.area, &va, &n)) {
        // After this call the area belongs to the module until it reports the message done. The
        // loop's report is therefore not made here; it comes later through message_done or
        // function id 163.
        g_handler.entry(id, va, n, 0, 0, 0, 0, 0);
        return;
    }
    // Not handed over: the loop must not wait for the module's report.
    ++g_handler.undelivered;
    blv_printf("Error: %s of %u bytes not delivered to at_msgHandleCallBack()\r\n", blv_msg_name(id),
               unsigned(length));
    at_msgHandleCallBack_dispatcher_done();
    // Two failures meet here. If only the message did not fit, host is set and the module stays
    // registered, losing just this message. If the module's memory or callback is gone, host is
    // null and the registration is dropped.
    if (host == nullptr) {
        // The module is gone: nothing more is handed to it (a module that
        // registers again is served anew).
        g_handler.entry = nullptr;
        g_handler.area = 0;
        at_msgHandleCallBackStop();
    }
}

// word1 is the module's handler and word2 its dispatcher, given directly and not through words.
// The order is callback entry, message area, shared record, then the loop, so no message can
// arrive before there is a place to put it.
int32_t fid_msgHandleCallBack(const Call &c) {
    const zvrt_callback_trampoline entry =
        configure(kMessageCallbackId, c.word1, c.word2, zvrt_callback_completion_token(message_done),
                  "at_msgHandleCallBack", "manager_cb");
    if (entry == nullptr) return 0;
    {
        // The lock covers only the change of g_handler. The block ends before the loop is started,
        // because the loop's handler, module_message, takes this same lock.
        zvrt::MutexGuard held(g_handler.lock.get());
        // A module registering again keeps its area; another gets one of its
        // own. The module's memory is taken once its heap is there.
        zvrt_user_space space{};
        // The area is reused only when address space id and data start both match and the area can
        // still be reached. Otherwise an address from another module's heap would be used in this
        // one.
        const bool same = zvrt_caller_user_space(&space) == 1 && g_handler.area != 0 &&
                          g_handler.space.asid == space.asid && g_handler.space.data_start == space.data_start &&
                          zvrt_space_range_host(&space, g_handler.area, kMsgAreaBytes) != nullptr;
        const uint32_t area = same ? g_handler.area : blv_module_heap_alloc(kMsgAreaBytes);
        // The caller's memory is looked up a second time because the allocation may have just
        // created the module's heap; the record taken before it need not cover the new area.
        if (area == 0 || zvrt_caller_user_space(&space) != 1 ||
            zvrt_space_range_host(&space, area, kMsgAreaBytes) == nullptr) {
            blv_printf("Error: no memory for the messages of at_msgHandleCallBack()\r\n");
            // g_handler has not been changed at this point, so an earlier registration keeps its
            // entry, space and area.
            return 0;
        }
        // Entry, space and area change together under the lock: an area address is meaningful only
        // in the space it was allocated from.
        g_handler.entry = entry;
        g_handler.space = space;
        g_handler.area = area;
    }
    // Switched on before the loop starts, so that already the first message is waited for. All
    // messages share one area, and a second one sent too early would overwrite the first.
    blv_loop_msg_wait_done_enable();
    at_msgHandleCallBackStart(module_message);
    return 0;
}

// ---- uptime, copies, configuration, messages --------------------------------------

int32_t fid_uptime_secs(const Call &) { return get_uptime_secs(); }
int32_t fid_uptime_msecs(const Call &) { return 0; }   // read by the dispatcher

// Copies between two places in the module's own memory: word1 is the destination, words[0] the
// source and words[1] the length. Both addresses are checked, with a host buffer in between.
int32_t fid_copy_to_user(const Call &c) {
    uint32_t source = 0, length = 0;
    if (!word_at(c, 0, &source) || !word_at(c, 1, &length)) return -1;
    // The smaller of the two lengths wins: word2 = 16 with words[1] = 40 copies 16 bytes and still
    // answers 0. If either is 0 the answer is -1.
    const uint32_t n = std::min(c.word2, length);
    if (n == 0) return -1;
    auto *copy = static_cast<uint8_t *>(std::malloc(n));
    if (copy == nullptr) return -1;
    int32_t rc = -1;
    if (zvrt_copy_from_user(copy, n, source, n) == ZVRT_EOK && writable(c.word1, n))
        rc = zvrt_copy_to_user(c.word1, n, copy, n) == ZVRT_EOK ? 0 : -1;
    std::free(copy);
    return rc;
}

int32_t fid_msgid2str(const Call &c) {
    uint32_t size = 0;
    if (!word_at(c, 0, &size) || size == 0 || size > 256 || !writable(c.word2, size)) return 0;
    // Zeroed because all size bytes are copied out, not just the name; the rest of the module's
    // buffer is filled with zeros.
    char name[256] = {};
    msgid2str_buff(c.word1, name, size);
    zvrt_copy_to_user(c.word2, size, name, size);
    // The answer is the module's own buffer address, as the service would return its buffer; a
    // host address would be useless to the module.
    return int32_t(c.word2);
}

int32_t fid_cms_get_str(const Call &c) {
    char path[kPathMax], key[CMS_VALUE_MAX];
    uint32_t out = 0;
    // The service gets no size for its result, so the module's buffer must have room for a full
    // CMS_VALUE_MAX bytes, however short the value is.
    if (!text_in(c.word1, path) || !text_in(c.word2, key) || !word_at(c, 0, &out) || !writable(out, CMS_VALUE_MAX))
        return -1;
    static_assert(CMS_VALUE_MAX <= 512);
    char value[CMS_VALUE_MAX] = {};
    const int rc = cms_get_str(path, key, value);
    // A full CMS_VALUE_MAX bytes go out, zero filled behind the value, and only on success; after
    // a failure the module's buffer is unchanged.
    if (rc == 0) zvrt_copy_to_user(out, CMS_VALUE_MAX, value, CMS_VALUE_MAX);
    return rc;
}

// A message for the module's own message loop: its payload copied from the
// module's memory (at most a short message's payload).
int32_t fid_msg_send(const Call &c) {
    uint32_t va = 0;
    const uint32_t length = c.word2;
    // words[0] is read only when there is a payload, so a message without one may be sent with no
    // word array at all. The length is limited before it sizes the vector.
    if (length > BLV_SMS_PAYLOAD_BYTES || (length != 0 && !word_at(c, 0, &va))) return BLV_LOOP_BAD_ARGUMENT;
    std::vector<uint8_t> payload(length);
    if (length != 0 && zvrt_copy_from_user(payload.data(), length, va, length) != ZVRT_EOK)
        return BLV_LOOP_BAD_ARGUMENT;
    // An empty message is given as a null pointer and length 0, not as the data pointer of an
    // empty vector.
    return blv_loop_msg_enqueue(blv_msg_id(c.word1), length != 0 ? payload.data() : nullptr, length);
}

// Two version texts of the module compared (as the package list compares).
int32_t fid_verrevcmp(const Call &c) {
    char a[kPathMax], b[kPathMax];
    // Both texts must be readable; otherwise the answer is 0 and no comparison takes place.
    if (!text_in(c.word1, a) || !text_in(c.word2, b)) return 0;
    return verrevcmp(a, b);
}

int32_t fid_acc3d_selftest(const Call &c) { return acc3d_selftest_main(int(c.word1)); }

// A module's heap blocks: module addresses in memory the module reaches.
int32_t fid_malloc(const Call &c) { return int32_t(blv_module_heap_alloc(c.word1)); }
int32_t fid_mfree(const Call &c) { return blv_module_heap_free(c.word1); }

int32_t fid_msg_stop(const Call &) {
    at_msgHandleCallBackStop();
    return 0;
}
int32_t fid_msg_done(const Call &) {
    at_msgHandleCallBack_dispatcher_done();
    return 0;
}
int32_t fid_fw_printenv(const Call &) {
    fw_printenv();
    return 0;
}

// ---- debug UART 1, firmware environment, reset, HTTP forms ------------------------

constexpr uint32_t kUartMax = 4096, kEnvValueMax = 1024;

int32_t fid_uart_start(const Call &) { return blv_uart_start(); }

int32_t fid_uart_rx(const Call &c) {
    uint32_t timeout = 0;
    // word2 is the room in the module's buffer, 1 to 4096 bytes. The buffer is checked before
    // receiving, because bytes already taken from the UART could not be put back if the copy
    // failed.
    if (!word_at(c, 0, &timeout) || c.word2 == 0 || c.word2 > kUartMax || !writable(c.word1, c.word2)) return -1;
    char data[kUartMax];
    const int n = blv_uart_rx(data, c.word2, timeout);
    // Only the bytes received are copied. Zero and negative results go back to the module as they
    // are, with its buffer untouched.
    if (n > 0) zvrt_copy_to_user(c.word1, uint32_t(n), data, uint32_t(n));
    return n;
}

// Shared by the two send calls of the debug UART. A length of 0 or above 4096 is refused with -1;
// long output is not split, so the module has to send it in pieces.
template <int (*Fn)(const char *, uint32_t)>
int32_t uart_out(const Call &c) {
    if (c.word2 == 0 || c.word2 > kUartMax) return -1;
    char data[kUartMax];
    if (zvrt_copy_from_user(data, c.word2, c.word1, c.word2) != ZVRT_EOK) return -1;
    return Fn(data, c.word2);
}
int32_t fid_uart_tx(const Call &c) { return uart_out<blv_uart_tx>(c); }
int32_t fid_uart_tx_direct(const Call &c) { return uart_out<blv_uart_tx_direct>(c); }
int32_t fid_uart_rx_flush(const Call &) { return blv_uart_rx_flush(); }
int32_t fid_uart_set_baudrate(const Call &c) { return blv_uart_set_baudrate(c.word1); }
int32_t fid_uart_receive_file(const Call &c) { return blv_uart_receive_file(c.word1); }
int32_t fid_uart_suspend(const Call &) { return blv_uart_suspend(); }
int32_t fid_uart_resume(const Call &) { return blv_uart_resume(); }

// The module's second UART and the CAN line: lengths are 16-bit words.
int32_t uart2_send(int (*send)(const char *, uint32_t), const Call &c) {
    // Only the low 16 bits count, so 0x10005 sends 5 bytes and 0x10000 sends none.
    const uint32_t length = c.word2 & 0xFFFFu;
    // An empty send counts as success here, whereas uart_out answers -1 to it.
    if (length == 0) return 0;   // nothing to send
    if (length > kUartMax) return -1;
    char data[kUartMax];
    if (zvrt_copy_from_user(data, length, c.word1, length) != ZVRT_EOK) return -1;
    return send(data, length);
}
int32_t fid_uart2_deinit(const Call &) {
    _uart2deinit();
    return 0;
}
int32_t fid_uart2_config(const Call &c) { return at_Uart2Config(c.word1); }
int32_t fid_uart2_output(const Call &c) { return uart2_send(at_OutputStringUart2, c); }
int32_t fid_uart2_reconfig(const Call &c) {
    uint32_t stop_bits = 0;
    if (!word_at(c, 0, &stop_bits)) return -1;
    // The second and third setting are single bytes, so the upper bits of their words are dropped:
    // 0x102 arrives as 2.
    return at_Uart2ReConfig(c.word1, c.word2 & 0xFFu, stop_bits & 0xFFu);
}
int32_t fid_uart_set_baud(const Call &c) { return at_UartSetBaudRate(c.word1); }
int32_t fid_select_uart(const Call &c) { return at_SelectUART(int(c.word1 & 0xFFu)); }
int32_t fid_uart_can_config(const Call &c) { return at_UartCanConfig(c.word1); }
int32_t fid_uart_can_output(const Call &c) { return uart2_send(at_OutputStringUartCan, c); }
int32_t fid_uart_rx_accumulate(const Call &c) { return at_UartConfigRxAccumulate(c.word1, c.word2); }

// The value goes into the module's buffer; the module gets that buffer's
// address back (0 when the variable is missing), never a kernel address.
int32_t fid_getenv(const Call &c) {
    char name[kPathMax];
    uint32_t size = 0;
    if (!text_in(c.word1, name) || !word_at(c, 0, &size) || size == 0 || size > kEnvValueMax ||
        !writable(c.word2, size))
        return 0;
    // Zeroed because the module's whole stated size is copied out, not only the value up to its
    // NUL.
    char value[kEnvValueMax] = {};
    if (fw_getenv(name, value, size) == nullptr) return 0;
    zvrt_copy_to_user(c.word2, size, value, size);
    return int32_t(c.word2);
}
int32_t fid_getenv_int(const Call &c) {
    char name[kPathMax];
    // word2 is the module's default. It is given back directly when the name cannot be read, so
    // the module has a usable number in that case too.
    return text_in(c.word1, name) ? fw_getenv_int(name, int32_t(c.word2)) : int32_t(c.word2);
}
int32_t fid_setenv(const Call &c) {
    char name[kPathMax], value[kEnvValueMax];
    // The value may have up to 1023 characters. A longer one is refused with -1, so the
    // environment never receives a shortened value from here.
    if (!text_in(c.word1, name) || !text_in(c.word2, value)) return -1;
    return fw_setenv(name, value);
}
int32_t fid_setenv_int(const Call &c) {
    char name[kPathMax];
    return text_in(c.word1, name) ? fw_setenv_int(name, int32_t(c.word2)) : -1;
}
int32_t fid_resetenv(const Call &) { return fw_resetenv(); }

int32_t fid_reset(const Call &) {
    at_reset();
    return 0;
}
int32_t fid_watchdog_kill(const Call &) {
    at_WatchdogKill();
    return 0;
}
int32_t fid_watchdog_kick(const Call &) { return at_WatchdogKick(); }
int32_t fid_watchdog_start(const Call &c) {
    at_WatchdogStart(uint16_t(c.word1 & 0xFFFFu));
    return 0;
}
int32_t fid_reset_wd(const Call &) {
    at_reset_WD();
    return 0;
}
int32_t fid_shutdown(const Call &) {
    at_shutdown();
    return 0;
}
// ---- time -----------------------------------------------------------------------

int32_t fid_get_time(const Call &c) {
    blv_tm tm{};
    at_getTime(&tm);
    zvrt_copy_to_user(c.word1, sizeof tm, &tm, sizeof tm);
    return 0;
}
int32_t fid_get_time_zone(const Call &) { return at_getTimeZone(); }
// The module gets its value only through word2; an unreadable record is none.
int32_t fid_get_utc_time(const Call &c) {
    blv_tm tm{};
    const bool have = c.word1 != 0 && zvrt_copy_from_user(&tm, sizeof tm, c.word1, sizeof tm) == ZVRT_EOK;
    // Without a readable record the service is called with null, not with the zeroed tm. The
    // 64-bit result does not fit the 32-bit answer of a call, which is why it goes out through
    // word2.
    const uint64_t seconds = at_getUtcTime(have ? &tm : nullptr);
    zvrt_copy_to_user(c.word2, sizeof seconds, &seconds, sizeof seconds);
    return 0;
}
int32_t fid_set_time(const Call &c) {
    uint64_t seconds = 0;
    // A 64-bit time does not fit a request word, so word1 is its address. A bad address answers 1
    // here, but -1 in fid_set_utc_time.
    if (zvrt_copy_from_user(&seconds, sizeof seconds, c.word1, sizeof seconds) != ZVRT_EOK) return 1;
    return blv_setTime(seconds);
}

// ---- GNSS ------------------------------------------------------------------------

int32_t fid_gps_close(const Call &) { return at_closeGps(); }
int32_t fid_gps_suspend(const Call &) { return at_suspendGps(); }
int32_t fid_gps_start(const Call &c) { return at_GpsStart(uint8_t(c.word1 & 0xFF), c.word2); }
int32_t fid_gps_resume(const Call &) { return at_GpsResume(); }
int32_t fid_gps_restart(const Call &) { return at_GpsRestart(); }
int32_t fid_gps_reset_assist(const Call &c) { return at_GpsResetAssitDataMode(uint8_t(c.word1 & 0xFF)); }
int32_t fid_gps_inject_assist(const Call &) { return at_GpsInjectAssistanceData(); }
int32_t fid_gps_set_priority(const Call &c) { return at_gps_set_priority(uint8_t(c.word1 & 0xFF)); }
// Each out byte may be null; one the module cannot write fails the call
// before anything is read.
int32_t fid_gps_get_priority(const Call &c) {
    if ((c.word1 != 0 && !writable(c.word1, 1)) || (c.word2 != 0 && !writable(c.word2, 1))) return -1;
    uint8_t priority = 0, loaded = 0;
    const int rc = at_gps_get_priority(&priority, &loaded);
    // Neither of the module's bytes is written when the service fails.
    if (rc != 0) return rc;
    if (c.word1 != 0) zvrt_copy_to_user(c.word1, 1, &priority, 1);
    if (c.word2 != 0) zvrt_copy_to_user(c.word2, 1, &loaded, 1);
    return 0;
}
// A position record written back without its unused word.
bool location_out(uint32_t va, const blv_gps_location &loc) {
    // The record is copied in two pieces around the unused word, which keeps its value in the
    // module. A field placed between that word and the timestamp, or behind the timestamp, would
    // not be delivered without a further copy.
    constexpr uint32_t kHead = offsetof(blv_gps_location, unused);
    constexpr uint32_t kTime = offsetof(blv_gps_location, timestamp_utc_ms);
    return zvrt_copy_to_user(va, kHead, &loc, kHead) == ZVRT_EOK &&
           zvrt_copy_to_user(va + kTime, 8, &loc.timestamp_utc_ms, 8) == ZVRT_EOK;
}
template <int (*Get)(blv_gps_location *)>
int32_t location_get(const Call &c) {
    // The whole record must be writable, including the unused word that location_out leaves alone.
    if (c.word1 == 0 || !writable(c.word1, sizeof(blv_gps_location))) return -1;
    blv_gps_location loc{};
    const int rc = Get(&loc);
    // A result of 0 means the module has the record, so a failed copy turns it into -1.
    if (rc == 0 && !location_out(c.word1, loc)) return -1;
    return rc;
}
// A record the module passes by value arrives as its address.
template <int (*Put)(blv_gps_location)>
int32_t location_put(const Call &c) {
    blv_gps_location loc{};
    if (zvrt_copy_from_user(&loc, sizeof loc, c.word1, sizeof loc) != ZVRT_EOK) return -1;
    return Put(loc);
}
int32_t fid_set_utc_time(const Call &c) {
    uint64_t seconds = 0;
    if (zvrt_copy_from_user(&seconds, sizeof seconds, c.word1, sizeof seconds) != ZVRT_EOK) return -1;
    return at_setUtcTime(seconds);
}

// The transfer calls of an earlier module interface: nothing to do; each
// gives back its first word (the module sees 0).
int32_t fid_tftp(const Call &c) { return int32_t(c.word1); }

// The module's version record: its first six bytes, written only when
// every number is known.
int32_t fid_bin_version(const Call &c) {
    uint8_t numbers[BLV_VERSION_NUMBERS_SIZE];
    if (blv_version_numbers_get(numbers) == 0) zvrt_copy_to_user(c.word1, sizeof numbers, numbers, sizeof numbers);
    return 0;
}

// The positioning request's owner, given at start-up.
std::atomic<int (*)(uint32_t)> g_wpn_get{nullptr};
int32_t fid_wpn_get(const Call &c) {
    // Loaded once, so the pointer that is tested is also the one called, even if
    // blv_fid_wpn_get_set runs at the same moment.
    int (*get)(uint32_t) = g_wpn_get.load();
    return get != nullptr ? get(c.word1) : 1;
}

int32_t fid_http_form_init(const Call &) {
    blv_InitHttpFormReceiver();
    return 0;
}

// ---- short messages -----------------------------------------------------------

// The longest text a message can carry: 255 parts of 153 characters.
constexpr uint32_t kSmsTextMax = 255 * 153 + 1;

int32_t fid_sendMessage(const Call &c) {
    char number[64];
    if (!text_in(c.word1, number)) return 0;
    // 255 * 153 + 1 = 39016 bytes is too much for a thread's stack, so the text goes to the heap
    // and text_in with its fixed array is not used.
    auto *text = static_cast<char *>(std::malloc(kSmsTextMax));
    if (text == nullptr) return 0;
    int32_t rc = 0;
    // Bytewise for the same reason as in text_in. The message is sent only once its NUL was found:
    // a text that leaves the module's memory or has no NUL within the limit is not sent, and the
    // answer stays 0.
    for (uint32_t i = 0; i < kSmsTextMax; ++i) {
        if (zvrt_copy_from_user(&text[i], 1, c.word2 + i, 1) != ZVRT_EOK) break;
        if (text[i] == '\0') {
            rc = at_sendMessage(number, text);
            break;
        }
    }
    std::free(text);
    return rc;
}
int32_t fid_DeleteAllSMS(const Call &c) { return at_DeleteAllSMS(uint8_t(c.word1)); }

// ---- firmware upgrade -----------------------------------------------------------

// The package list's URL from the module's text; one the module cannot
// give (outside its memory, or longer than a stored URL) changes nothing.
int32_t fid_set_fota_url(const Call &c) {
    char url[BLV_FOTA_URL_MAX];
    if (text_in(c.word1, url)) at_SetfotaURL(url);
    return 0;
}
int32_t fid_fota_session(const Call &) {
    at_swmcSessionTrigger();
    return 0;
}

// ---- module sockets ---------------------------------------------------------------------

// A server name of the module (a host name is at most 255 characters).
constexpr uint32_t kServerMax = 256;
// The answer of fid_udp_send_new when the bytes cannot be taken from the module; the other socket
// sends use 0 for that.
constexpr int32_t kSocketNotOpen = 3;

template <void (*Fn)(uint8_t, uint16_t, const char *, uint16_t)>
int32_t socket_open(const Call &c) {
    char server[kServerMax];
    uint32_t server_va = 0, port = 0;
    if (!word_at(c, 0, &server_va) || !word_at(c, 1, &port) || !text_in(server_va, server)) return 0;
    // The numbers are cut to their field widths, not range checked: a port word of 65616 becomes
    // 80, and only the low byte of word1 selects the socket.
    Fn(uint8_t(c.word1), uint16_t(c.word2), server, uint16_t(port));
    return 0;
}
int32_t fid_udp_open(const Call &c) { return socket_open<at_UdpIpSocketOpen>(c); }
int32_t fid_tcp_open(const Call &c) { return socket_open<at_TcpIpSocketOpen>(c); }

// For socket calls that take just the number and return nothing; the module always sees 0.
template <void (*Fn)(uint8_t)>
int32_t socket_number_call(const Call &c) {
    Fn(uint8_t(c.word1));
    return 0;
}

// The module's bytes (16-bit length in words[0]) through a copy; a bad
// address sends nothing and answers as a send without data.
template <typename Send>
int32_t socket_send(const Call &c, int32_t failure, Send send) {
    uint32_t length = 0;
    if (!word_at(c, 0, &length)) return failure;
    // The length is a 16-bit value in a 32-bit word, so whatever the module left in the upper half
    // is ignored.
    length &= 0xFFFF;
    // At least one byte is requested because malloc(0) may return null, which would look like lack
    // of memory. An empty send thus still reaches the service with a valid pointer.
    auto *copy = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    if (copy == nullptr) return failure;
    int32_t rc = failure;
    if (length == 0 || zvrt_copy_from_user(copy, length, c.word2, length) == ZVRT_EOK)
        rc = send(uint8_t(c.word1), copy, uint16_t(length));
    std::free(copy);
    return rc;
}
// The service returns nothing, while socket_send needs a result to pass on, so the lambda supplies
// the 0. fid_tcp_send does the same.
int32_t fid_udp_send(const Call &c) {
    return socket_send(c, 0, [](uint8_t k, const uint8_t *d, uint16_t n) {
        at_UdpIpSocketSendData(k, d, n);
        return 0;
    });
}
int32_t fid_udp_send_new(const Call &c) { return socket_send(c, kSocketNotOpen, at_UdpIpSocketSendDataNew); }
int32_t fid_udp_send_plain(const Call &c) { return socket_send(c, 0, blv_UdpIpSocketSendData); }
int32_t fid_tcp_send(const Call &c) {
    return socket_send(c, 0, [](uint8_t k, const uint8_t *d, uint16_t n) {
        at_TcpIpSocketSendData(k, d, n);
        return 0;
    });
}
int32_t fid_set_addr(const Call &c) {
    char server[kServerMax];
    uint32_t port = 0;
    // words[0] is the port and word2 the address of the server text. If either is unreadable, the
    // socket keeps the address it had.
    if (!word_at(c, 0, &port) || !text_in(c.word2, server)) return 0;
    at_TcpIpSetUdpAddrPort(uint8_t(c.word1), server, uint16_t(port));
    return 0;
}
// {connect, 16-bit local port, server text, 16-bit server port}: only the
// socket the entry already holds is accepted.
int32_t fid_set_mapping(const Call &c) {
    char server[kServerMax];
    uint32_t connect = 0, local_port = 0, server_va = 0, port = 0;
    if (!word_at(c, 0, &connect) || !word_at(c, 1, &local_port) || !word_at(c, 2, &server_va) ||
        !word_at(c, 3, &port) || !text_in(server_va, server))
        return 0;
    blv_socket_module_mapping(uint8_t(c.word1), int32_t(c.word2), connect, uint16_t(local_port), server,
                              uint16_t(port));
    return 0;
}
int32_t fid_dns_query(const Call &c) {
    char name[kServerMax];
    return text_in(c.word1, name) ? int32_t(at_DNSQueryMsg(name)) : 0;
}
int32_t fid_ppp_open(const Call &) {
    at_TcpIpPppOpen();
    return 0;
}
int32_t fid_ppp_close(const Call &) {
    at_TcpIpPppClose();
    return 0;
}
int32_t fid_ppp_status(const Call &) { return at_TcpIpGetPppStatus(); }
int32_t fid_net_errno(const Call &) { return int32_t(blv_GetNetworkErrno()); }
int32_t fid_net_errno_reset(const Call &) {
    blv_ResetNetworkErrno();
    return 0;
}
int32_t fid_init_sockets(const Call &c) {
    blv_InitSockets(uint8_t(c.word1));
    return 0;
}
int32_t fid_free_sockets(const Call &) {
    blv_FreeSockets();
    return 0;
}
int32_t fid_socket_recv(const Call &c) {
    blv_SocketRecvData(c.word1);
    return 0;
}

// ---- board: deep sleep, GPIO, I2C, ADC, memory ------------------------------------

template <int (*Fn)(void)>
int32_t no_args(const Call &) {
    return int32_t(Fn());
}
// For services whose one argument is word1 unchanged and whose result is passed back.
template <int (*Fn)(uint32_t)>
int32_t gpio_call(const Call &c) {
    return int32_t(Fn(c.word1));
}
// The counterpart of no_args for services without a result.
template <void (*Fn)(void)>
int32_t plain(const Call &) {
    Fn();
    return 0;
}

int32_t fid_ds_time(const Call &c) {
    at_configDeepSleepTime(uint16_t(c.word1));
    return 0;
}
int32_t fid_hfa_rtn(const Call &) { return int32_t(at_HFARTN(0)); }
int32_t fid_disable_interrupts(const Call &) { return int32_t(at_DisableInterrupts(0)); }
int32_t fid_hw_support(const Call &c) { return int32_t(at_HwSupport(int(c.word1))); }
int32_t fid_write_gpio(const Call &c) {
    // Any non-zero word means level 1. Narrowing it instead would turn a value such as 0x100 into
    // 0.
    at_writeGpio(c.word1, c.word2 != 0 ? 1 : 0);
    return 0;
}
int32_t fid_write_gpio_direct(const Call &c) { return int32_t(at_writeGpioDirect(c.word1, c.word2 != 0 ? 1 : 0)); }
int32_t fid_gpio_interval(const Call &) { return int32_t(at_getGpioReadInterval()); }
int32_t fid_set_gpio_interval(const Call &c) {
    at_setGpioReadInterval(uint16_t(c.word1));
    return 0;
}
int32_t fid_config_gpio(const Call &c) {
    uint32_t pull = 0;
    // Without a readable pull setting the pin is left alone, since there is no default to
    // configure it with.
    if (!word_at(c, 0, &pull)) return 0;
    return int32_t(at_configGpio(c.word1, uint8_t(c.word2), uint8_t(pull)));
}
// The two results go to the module's own memory only: -1 for an address
// outside it, checked before anything is read.
int32_t fid_get_gpio_config(const Call &c) {
    uint32_t pull_va = 0;
    if (!word_at(c, 0, &pull_va) || !writable(c.word2, 4) || !writable(pull_va, 4)) return -1;
    uint32_t direction = 0, pull = 0;
    const int rc = at_getGpioConfig(c.word1, &direction, &pull);
    // The service reports success with 1, unlike the file services. Only then are the two values
    // written, and a failed write turns the success into -1.
    if (rc == 1 && (!u32_out(c.word2, direction) || !u32_out(pull_va, pull))) return -1;
    return rc;
}
int32_t fid_i2c_init(const Call &) {
    at_I2cInit();
    return 0;
}
// {slave, register} in word1 and word2, then the module's buffer, its
// length and the flags in words[0..2].
struct I2cCall {
    uint32_t buffer, length, flags;
};
// All three words must be readable; after false the struct may be partly filled, and the callers
// give up.
bool i2c_call(const Call &c, I2cCall *out) {
    return word_at(c, 0, &out->buffer) && word_at(c, 1, &out->length) && word_at(c, 2, &out->flags);
}
int32_t fid_i2c_write(const Call &c) {
    I2cCall t{};
    if (!i2c_call(c, &t)) return 0;
    const uint32_t length = t.length & 0xFFFF;
    // The length can be up to 65535 bytes, hence the heap. An allocation of at least one byte
    // gives the service a valid pointer for a length of 0 too, and the nothrow form turns lack of
    // memory into the answer 0.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
    if (copy == nullptr || (length != 0 && zvrt_copy_from_user(copy.get(), length, t.buffer, length) != ZVRT_EOK))
        return 0;
    return int32_t(at_I2cWrite(uint8_t(c.word1), uint16_t(c.word2), copy.get(), length, t.flags & 0xFFFF));
}
int32_t fid_i2c_read(const Call &c) {
    I2cCall t{};
    if (!i2c_call(c, &t)) return 0;
    const uint32_t length = t.length & 0xFFFF;
    // Checked before the bus is used, because reading a device can change its state and the bytes
    // would then be lost. A bad buffer answers -1, while unreadable call words answer 0.
    if (length != 0 && !writable(t.buffer, length)) return -1;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
    if (copy == nullptr) return 0;
    const int rc = at_I2cRead(uint8_t(c.word1), uint16_t(c.word2), copy.get(), length, t.flags & 0xFFFF);
    // The copy buffer is not initialised, so it goes to the module only when the service answers
    // 1; after a failed read it could still hold old heap contents.
    if (rc == 1 && zvrt_copy_to_user(t.buffer, length, copy.get(), length) != ZVRT_EOK) return -1;
    return rc;
}
int32_t fid_i2c_senddata(const Call &c) {
    uint32_t length = 0;
    uint8_t data[256];
    if (!word_at(c, 0, &length)) return 0;
    // The mask keeps the length at 255 or less, which always fits the 256-byte array. A length of
    // 256 becomes 0, and the service is then called with no data.
    length &= 0xFF;
    if (length != 0 && zvrt_copy_from_user(data, length, c.word2, length) != ZVRT_EOK) return 0;
    at_I2cSenddata(uint16_t(c.word1), data, length);
    return 0;
}
int32_t fid_adc_value(const Call &c) {
    at_GetAdcValue(uint8_t(c.word1));
    return 0;
}
int32_t fid_pa_temperature(const Call &) { return at_read_rf_pa_temperature(); }
int32_t fid_ambient_temperature(const Call &) { return at_read_ambient_temperature(); }
int32_t fid_malloc_left(const Call &c) { return int32_t(malloc_left_info(c.word1, int(c.word2))); }

// ---- modem information, AT command and PDN settings ------------------------------

static_assert(sizeof(ModemConnInfo) == 312 && sizeof(OemPswInfo) == 20 && sizeof(BsidInfo) == 8 &&
              sizeof(BsidInfoEx) == 8);
// Sizes include the NUL: 15 digits of an IMEI or IMSI make 16, and up to 20 digits of an ICCID
// make 21.
constexpr uint32_t kIdentityText = 16, kIccidText = 21, kAtCommandMax = 1024;

// Fills a kernel copy of a record the module lets the service write, then
// copies it out: nothing reaches the module unless all of it may be written.
template <typename T, typename F>
void record_out(uint32_t va, F fill) {
    // The whole record must be writable before fill runs, so for a bad address the service is not
    // called at all. fill works on the local copy and never sees a module address.
    if (!writable(va, sizeof(T))) return;
    T record{};
    zvrt_copy_from_user(&record, sizeof record, va, sizeof record);   // fields the service leaves stay
    fill(&record);
    zvrt_copy_to_user(va, sizeof record, &record, sizeof record);
}

int32_t fid_virtual_at(const Call &c) {
    // The length is first cut to 16 bits and then limited to 1024, so a command of 5000 bytes is
    // passed on with its first 1024 bytes and not refused.
    const uint32_t length = std::min<uint32_t>(c.word2 & 0xFFFF, kAtCommandMax);
    if (c.word1 == 0 || length == 0) {
        at_VirtualATCmd(nullptr);   // prints that the command is not valid
        return 0;
    }
    std::unique_ptr<char[]> command(new (std::nothrow) char[length + 1]);
    if (command == nullptr || zvrt_copy_from_user(command.get(), length, c.word1, length) != ZVRT_EOK) return 0;
    // The module gives a length and need not end the text itself; the extra byte allocated above
    // holds this NUL.
    command[length] = '\0';
    at_VirtualATCmd(command.get());
    return 0;
}
template <void (*Read)(char *)>
int32_t identity_text(const Call &c) {
    if (c.word1 == 0) {
        Read(nullptr);   // prints that the buffer is missing
        return 0;
    }
    using Text = std::array<char, kIdentityText>;
    // Always works on 16 bytes, so the module's buffer must have that much room even when the text
    // is shorter.
    record_out<Text>(c.word1, [](Text *t) { Read(t->data()); });
    return 0;
}
template <typename T, void (*Read)(T *, uint8_t *)>
int32_t serving_cell(const Call &c) {
    // Both the record and the count must be writable, or the service is not called. Both are also
    // copied in first, so whatever the service leaves alone returns to the module unchanged.
    if (!writable(c.word1, sizeof(T)) || !writable(c.word2, 1)) return 0;
    T info{};
    uint8_t count = 0;
    zvrt_copy_from_user(&info, sizeof info, c.word1, sizeof info);
    zvrt_copy_from_user(&count, 1, c.word2, 1);
    Read(&info, &count);
    zvrt_copy_to_user(c.word1, sizeof info, &info, sizeof info);
    zvrt_copy_to_user(c.word2, 1, &count, 1);
    return 0;
}
int32_t fid_srv_type(const Call &) { return at_getSrvType(); }
int32_t fid_set_work_mode(const Call &c) { return at_setWorkMode(c.word1 != 0 ? 1 : 0); }
int32_t fid_psw_info(const Call &c) {
    record_out<OemPswInfo>(c.word1, [](OemPswInfo *r) { at_OemPswInfoGet(r); });
    return 0;
}
int32_t fid_ip_address(const Call &c) {
    uint32_t address = 0;
    if (!writable(c.word1, sizeof address)) return 32;   // as without an address
    const int rc = at_ValNetGetIpAddress(&address);
    // Written whatever the service answered; address starts at 0, so the module finds 0 there if
    // the service set nothing.
    u32_out(c.word1, address);
    return rc;
}
int32_t fid_network_info(const Call &c) {
    // The record is a single byte here, so just one byte of the module's memory is read and
    // written.
    record_out<uint8_t>(c.word1, [](uint8_t *r) { at_getNetworkInfo(r); });
    return 0;
}
int32_t fid_set_conn_info(const Call &c) {
    ModemConnInfo info{};
    if (zvrt_copy_from_user(&info, sizeof info, c.word1, sizeof info) != ZVRT_EOK) return 0;
    // The 312-byte record goes to the service by value; the module passes its address in word1, as
    // for the position records.
    return at_setModemConnInfo(info);
}
int32_t fid_read_conn_info(const Call &c) {
    record_out<ModemConnInfo>(c.word1, [](ModemConnInfo *r) { at_readModemConnInfo(r); });
    return 0;
}
int32_t fid_read_iccid(const Call &c) {
    // Exactly the ICCID text's 21 bytes, whatever the module's buffer holds.
    char text[kIccidText] = {};
    const char *iccid = at_readIccid();
    // At most 20 characters are taken, so the last of the 21 zeroed bytes remains as the NUL.
    // Without an ICCID the module gets 21 zero bytes.
    if (iccid != nullptr) std::memcpy(text, iccid, strnlen(iccid, kIccidText - 1));
    if (writable(c.word1, kIccidText)) zvrt_copy_to_user(c.word1, kIccidText, text, kIccidText);
    return 0;
}
int32_t fid_lte_neighbours(const Call &c) {
    if (!writable(c.word1, sizeof(LteNeighbours))) return 0;
    auto record = std::make_unique<LteNeighbours>();
    // The record's first words are the module's own: kept as they were.
    zvrt_copy_from_user(record.get(), sizeof *record, c.word1, sizeof *record);
    at_readLteNeighbors(record.get());
    zvrt_copy_to_user(c.word1, sizeof *record, record.get(), sizeof *record);
    return 0;
}
// Neighbours for terrestrial positioning: the module's array must hold every
// item, else nothing is written.
int32_t fid_lte_neighbours_wpn(const Call &c) {
    auto items = std::make_unique<WpnNeighbour[]>(WPN_NEIGHBOURS_MAX);
    uint32_t n = 0;
    at_readLteNeighborsWPN(items.get(), &n);
    // The module states no capacity, so the number of items found decides how much of its array
    // must be writable. The items are collected in local memory first, because that number is
    // known only afterwards.
    const uint32_t bytes = n * uint32_t(sizeof(WpnNeighbour));
    if (!writable(c.word2, 4) || (n != 0 && !writable(c.word1, bytes))) return 0;
    if (n != 0) zvrt_copy_to_user(c.word1, bytes, items.get(), bytes);
    u32_out(c.word2, n);
    return 0;
}
int32_t fid_sim_valid(const Call &) { return at_isSimValid(); }
int32_t fid_mount_sim(const Call &c) {
    at_mountSIM(c.word1 != 0 ? 1 : 0);
    return 0;
}
int32_t fid_slot_time(const Call &c) {
    at_configModemSlotTime(uint16_t(c.word1));
    return 0;
}
int32_t fid_ecio(const Call &) { return at_GetECIO(); }
int32_t fid_set_edrx(const Call &c) {
    uint32_t ptw = 0;
    if (!word_at(c, 0, &ptw)) return 0;
    // Each setting is a single byte, so the upper bits of the three words are ignored.
    return at_setModemeDrx(uint8_t(c.word1), uint8_t(c.word2), uint8_t(ptw));
}
int32_t fid_get_edrx(const Call &c) {
    uint32_t ptw_va = 0;
    if (!word_at(c, 0, &ptw_va)) return 0;
    // Three separate bytes, each read and written. All are checked and read before the service is
    // called, so one bad address means that none of them changes.
    const uint32_t va[3] = {c.word1, c.word2, ptw_va};
    uint8_t value[3] = {};
    for (uint32_t i = 0; i < 3; ++i)
        if (!writable(va[i], 1) || zvrt_copy_from_user(&value[i], 1, va[i], 1) != ZVRT_EOK) return 0;
    at_getModemeDrx(&value[0], &value[1], &value[2]);
    for (uint32_t i = 0; i < 3; ++i) zvrt_copy_to_user(va[i], 1, &value[i], 1);
    return 0;
}
int32_t fid_set_retry_policy(const Call &c) {
    const uint32_t count = c.word2 & 0xFFFF;
    // At least one element, so data() is a valid pointer for a count of 0 as well; the service
    // then sees the count 0 and decides what that means.
    std::vector<uint16_t> values(count ? count : 1);
    // The count is in 16-bit values, so 3 entries are 6 bytes. The largest count, 65535, gives
    // 131070 bytes and cannot overflow.
    if (count != 0 && zvrt_copy_from_user(values.data(), count * 2, c.word1, count * 2) != ZVRT_EOK) return 0;
    return at_setPDN_RP(values.data(), int(count));
}
int32_t fid_get_retry_policy(const Call &c) {
    const uint32_t count = c.word2 & 0xFFFF;
    if (count == 0 || !writable(c.word1, count * 2)) return 0;
    std::vector<uint16_t> values(count);
    // Filled with the module's own values first, so an entry that the service counts but does not
    // set goes back as it was.
    zvrt_copy_from_user(values.data(), count * 2, c.word1, count * 2);
    const int n = at_getPDN_RP(values.data(), int(count));
    // Only the n entries reported are written. This relies on the service reporting no more than
    // count, the size of both the vector and the checked range.
    if (n > 0) zvrt_copy_to_user(c.word1, uint32_t(n) * 2, values.data(), uint32_t(n) * 2);
    return n;
}

// ---- the table --------------------------------------------------------------------

constexpr Row kRows[] = {
    {21, "at_VirtualATCmd", false, true, fid_virtual_at},
    {22, "at_readImei", false, true, identity_text<at_readImei>},
    {23, "at_readImsi", false, true, identity_text<at_readImsi>},
    {24, "at_readBsidWithNeighbor", false, true, serving_cell<BsidInfo, at_readBsidWithNeighbor>},
    {25, "at_getSrvType", true, true, fid_srv_type},
    {26, "at_setWorkMode", false, true, fid_set_work_mode},
    {27, "at_OemPswInfoGet", false, true, fid_psw_info},
    {28, "at_ValNetGetIpAddress", true, true, fid_ip_address},
    {29, "at_getNetworkInfo", false, true, fid_network_info},
    {30, "at_setModemConnInfo", false, true, fid_set_conn_info},
    {31, "at_readModemConnInfo", false, true, fid_read_conn_info},
    {32, "at_readIccid", false, false, fid_read_iccid},
    {33, "at_isSimValid", true, true, fid_sim_valid},
    {34, "at_mountSIM", false, true, fid_mount_sim},
    {35, "at_configModemSlotTime", false, true, fid_slot_time},
    {36, "at_GetECIO", true, true, fid_ecio},
    {37, "at_setModemeDrx", false, true, fid_set_edrx},
    {38, "at_getModemeDrx", false, true, fid_get_edrx},
    {39, "at_readLteNeighbors", false, true, fid_lte_neighbours},
    {41, "at_MonDeepSleepSuspend", true, true, no_args<at_MonDeepSleepSuspend>},
    {42, "at_MonDeepSleepResume", true, true, no_args<at_MonDeepSleepResume>},
    {43, "at_configDeepSleepTime", false, true, fid_ds_time},
    {61, "at_verify", true, true, fid_verify},
    {62, "at_fopen", true, true, fid_fopen},
    {63, "at_fclose", true, true, fid_fclose},
    {64, "at_fread", true, true, fid_fread},
    {65, "at_fwrite", true, true, fid_fwrite},
    {66, "at_fseek", true, true, fid_fseek},
    {67, "at_ftell", true, true, fid_ftell},
    {68, "at_remove", true, true, fid_remove},
    {69, "at_rename", true, true, fid_rename},
    {70, "at_fgetLength", true, true, fid_fgetLength},
    {71, "file_exist", true, true, fid_file_exist},
    {72, "at_fs_lock", true, true, fid_fs_lock},
    {73, "at_fs_unlock", true, true, fid_fs_unlock},
    {74, "at_fs_islock", true, true, fid_fs_islock},
    {75, "at_ftruncate", true, true, fid_ftruncate},
    {81, "at_SetfotaURL", false, true, fid_set_fota_url},
    {82, "at_swmcSessionTrigger", false, true, fid_fota_session},
    {101, "at_closeGps", false, true, fid_gps_close},
    {102, "at_suspendGps", false, true, fid_gps_suspend},
    {103, "at_GpsStart", false, true, fid_gps_start},
    {104, "at_GpsResume", false, true, fid_gps_resume},
    {105, "at_GpsRestart", false, true, fid_gps_restart},
    {106, "at_GpsResetAssitDataMode", false, true, fid_gps_reset_assist},
    {107, "at_GpsInjectAssistanceData", true, true, fid_gps_inject_assist},
    {108, "at_gps_set_priority", false, true, fid_gps_set_priority},
    {109, "at_gps_get_priority", true, true, fid_gps_get_priority},
    {110, "at_GpsLoadLocationData", true, true, location_get<at_GpsLoadLocationData>},
    {111, "at_GpsSaveLocationData", true, true, location_put<at_GpsSaveLocationData>},
    {112, "at_GpsInjectLocationData", true, true, location_put<at_GpsInjectLocationData>},
    {113, "at_GpsGetLastLocationData", true, true, location_get<at_GpsGetLastLocationData>},
    {121, "at_startFileTransfer", false, false, fid_startFileTransfer},
    {122, "at_stopFileTransfer", false, true, fid_stopFileTransfer},
    {123, "at_queryTransfer", false, true, fid_queryTransfer},
    {124, "at_startFormTransfer", false, false, fid_startFormTransfer},
    {125, "blv_InitHttpFormReceiver", false, true, fid_http_form_init},
    {141, "at_malloc", true, true, fid_malloc},
    {142, "at_mfree", false, true, fid_mfree},
    {161, "at_msgHandleCallBack", false, false, fid_msgHandleCallBack},
    {162, "at_msgHandleCallBackStop", false, true, fid_msg_stop},
    {163, "at_msgHandleCallBack_dispatcher_done", false, true, fid_msg_done},
    {181, "at_UdpIpSocketOpen", false, true, fid_udp_open},
    {182, "at_UdpIpSocketClose", false, true, socket_number_call<at_UdpIpSocketClose>},
    {183, "at_UdpIpSocketSendData", false, true, fid_udp_send},
    {184, "at_UdpIpSocketSendDataNew", true, true, fid_udp_send_new},
    {185, "at_TcpIpSetUdpAddrPort", false, true, fid_set_addr},
    {186, "at_TcpIpPppOpen", false, true, fid_ppp_open},
    {187, "at_TcpIpPppClose", false, true, fid_ppp_close},
    {188, "at_TcpIpGetPppStatus", true, true, fid_ppp_status},
    {189, "at_TcpIpSocketOpen", false, true, fid_tcp_open},
    {190, "at_TcpIpSocketClose", false, true, socket_number_call<at_TcpIpSocketClose>},
    {191, "at_TcpIpSocketSendData", false, true, fid_tcp_send},
    {192, "at_DNSQueryMsg", true, true, fid_dns_query},
    {201, "at_getTime", false, true, fid_get_time},
    {202, "at_getTimeZone", true, true, fid_get_time_zone},
    {203, "at_getUtcTime", false, true, fid_get_utc_time},
    {204, "at_setUtcTime", true, true, fid_set_utc_time},
    {205, "blv_setTime", true, true, fid_set_time},
    {221, "at_HFANeedStart", true, true, no_args<at_HFANeedStart>},
    {222, "at_HFARTN", false, true, fid_hfa_rtn},
    {223, "at_readGpio", true, true, gpio_call<at_readGpio>},
    {224, "at_writeGpio", false, true, fid_write_gpio},
    {225, "at_getGpio_Config", true, true, gpio_call<at_getGpio_Config>},
    {226, "at_I2cInit", false, true, fid_i2c_init},
    {227, "at_I2cLock", false, true, plain<at_I2cLock>},
    {228, "at_I2cUnlock", false, true, plain<at_I2cUnlock>},
    {229, "at_I2cWrite", true, true, fid_i2c_write},
    {230, "at_I2cRead", true, true, fid_i2c_read},
    {231, "at_DisableInterrupts", false, true, fid_disable_interrupts},
    {232, "at_GetAdcValue", false, true, fid_adc_value},
    {233, "at_read_rf_pa_temperature", true, true, fid_pa_temperature},
    {234, "at_read_ambient_temperature", true, true, fid_ambient_temperature},
    {235, "at_I2cSenddata", false, true, fid_i2c_senddata},
    {241, "at_sendMessage", true, true, fid_sendMessage},
    {242, "at_DeleteAllSMS", true, true, fid_DeleteAllSMS},
    {261, "at_initTimers", false, false, fid_initTimers},
    {262, "at_killTimers", false, true, fid_killTimers},
    {263, "at_startTimer", false, false, fid_startTimer},
    {264, "at_stopTimer", false, true, fid_stopTimer},
    {281, "_uart2deinit", false, true, fid_uart2_deinit},
    {282, "at_Uart2Config", false, true, fid_uart2_config},
    {283, "at_OutputStringUart2", false, true, fid_uart2_output},
    {284, "at_Uart2ReConfig", false, true, fid_uart2_reconfig},
    {285, "at_UartSetBaudRate", false, true, fid_uart_set_baud},
    {286, "at_SelectUART", false, true, fid_select_uart},
    {287, "at_UartCanConfig", false, true, fid_uart_can_config},
    {288, "at_OutputStringUartCan", true, true, fid_uart_can_output},
    {289, "at_UartConfigRxAccumulate", false, true, fid_uart_rx_accumulate},
    {301, "at_getBinVersionEx", false, true, fid_bin_version},
    {321, "at_reset", false, true, fid_reset},
    {322, "at_WatchdogKill", false, true, fid_watchdog_kill},
    {323, "at_WatchdogKick", true, true, fid_watchdog_kick},
    {324, "at_WatchdogStart", false, true, fid_watchdog_start},
    {325, "at_reset_WD", false, true, fid_reset_wd},
    {326, "at_shutdown", false, true, fid_shutdown},
    {341, "verrevcmp", true, true, fid_verrevcmp},
    {361, "get_uptime_secs", true, true, fid_uptime_secs},
    {362, "get_uptime_msecs", true, true, fid_uptime_msecs},
    {363, "cms_get_str", true, true, fid_cms_get_str},
    {364, "malloc_left_info", true, true, fid_malloc_left},
    {365, "blv_copy_to_user", true, true, fid_copy_to_user},
    {381, "at_msgSend", true, true, fid_msg_send},
    {402, "msgid2str_buff", true, true, fid_msgid2str},
    {421, "blv_GetNetworkErrno", true, true, fid_net_errno},
    {422, "blv_ResetNetworkErrno", false, true, fid_net_errno_reset},
    {423, "blv_InitSockets", false, true, fid_init_sockets},
    {424, "blv_FreeSockets", false, true, fid_free_sockets},
    {425, "blv_ResetSocketMapping", false, true, socket_number_call<blv_ResetSocketMapping>},
    {426, "blv_SetSocketMapping", false, true, fid_set_mapping},
    {427, "blv_UdpIpSocketSendData", true, true, fid_udp_send_plain},
    {428, "blv_SocketRecvData", false, true, fid_socket_recv},
    {441, "blv_uart_start", true, true, fid_uart_start},
    {442, "blv_uart_rx_flush", true, true, fid_uart_rx_flush},
    {443, "blv_uart_rx", true, true, fid_uart_rx},
    {444, "blv_uart_tx", true, true, fid_uart_tx},
    {445, "blv_uart_set_baudrate", true, true, fid_uart_set_baudrate},
    {446, "blv_uart_receive_file", true, true, fid_uart_receive_file},
    {447, "blv_uart_suspend", true, true, fid_uart_suspend},
    {448, "blv_uart_resume", true, true, fid_uart_resume},
    {449, "blv_uart_tx_direct", true, true, fid_uart_tx_direct},
    {480, "acc3d_selftest_main", true, true, fid_acc3d_selftest},
    {502, "fw_getenv", true, true, fid_getenv},
    {503, "fw_getenv_int", true, true, fid_getenv_int},
    {504, "fw_setenv", true, true, fid_setenv},
    {505, "fw_setenv_int", true, true, fid_setenv_int},
    {506, "fw_printenv", false, true, fid_fw_printenv},
    {507, "fw_resetenv", true, true, fid_resetenv},
    {521, "at_startTftp", false, true, fid_tftp},
    {522, "at_stopTftp", false, true, fid_tftp},
    {523, "at_queryTftp", false, true, fid_tftp},
    {541, "at_getGpioReadInterval", true, true, fid_gpio_interval},
    {542, "at_setGpioReadInterval", false, true, fid_set_gpio_interval},
    {543, "at_configGpio", true, true, fid_config_gpio},
    {544, "at_getGpioConfig", true, true, fid_get_gpio_config},
    {545, "at_readGpioDirect", true, true, gpio_call<at_readGpioDirect>},
    {546, "at_writeGpioDirect", true, true, fid_write_gpio_direct},
    {547, "at_HwSupport", true, true, fid_hw_support},
    {561, "at_setPDN_RP", false, true, fid_set_retry_policy},
    {562, "at_getPDN_RP", false, true, fid_get_retry_policy},
    {563, "at_readLteNeighborsWPN", false, true, fid_lte_neighbours_wpn},
    {564, "at_readBsidWithNeighborEx", false, true, serving_cell<BsidInfoEx, at_readBsidWithNeighborEx>},
    {601, "at_WpnGet", true, true, fid_wpn_get},
};

// The upper bound of kIndex, which must not be below the highest id in kRows. A row above it would
// index past the array while kIndex is computed, which fails the build.
constexpr uint32_t kLastId = 602;
// blv_fid_handler answers this id itself from the time it took at the start of the call.
constexpr uint32_t kUptimeId = 362;

// The row of each id (0: none), made once at compile time.
constexpr std::array<uint16_t, kLastId + 1> kIndex = [] {
    std::array<uint16_t, kLastId + 1> index{};
    // Stores the row number plus one so that 0 can mean no row. The first row has id 21, so
    // kIndex[21] is 1 and kIndex[20] stays 0.
    for (size_t i = 0; i < std::size(kRows); ++i) index[kRows[i].id] = uint16_t(i + 1);
    return index;
}();

// Strictly ascending ids also rule out duplicates. Without that, a second row with the same id
// would quietly replace the first in kIndex, and the first could no longer be called.
constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < std::size(kRows); ++i)
        if (kRows[i - 1].id >= kRows[i].id) return false;
    return true;
}
static_assert(sorted_and_unique());

// The last field holds what the module was given, so it is 0 for a row that passes no result on,
// whatever its adapter returned.
struct Stats {
    uint32_t calls;
    int32_t last;
};
// Runs parallel to kRows by row position, not by id. Changes and reads are made with interrupts
// locked.
Stats g_stats[std::size(kRows)];
// Counts every request that reaches the handler, including those with an unknown id, so it can
// exceed the sum of the per-row counts.
uint32_t g_requests;
blv_fid_call g_last_request;

// The time is split into seconds and three padded digits: 5007 ms prints as 5.007.
void log_line(const char *edge, const Row &row, uint32_t ms) {
    blv_printf("[%u.%03u][%s] %s: FID(%s_id) => %s() # id(%d)\r\n", unsigned(ms / 1000), unsigned(ms % 1000),
               blv_log_module_names[BLV_LOG_USER], edge, row.name, row.name, int(row.id));
}

}  // namespace

extern "C" {

// May be called again to change the owner; null brings back the answer 1 of fid_wpn_get.
void blv_fid_wpn_get_set(int (*wpn_get)(uint32_t timeout_ms)) { g_wpn_get.store(wpn_get); }

void blv_fid_init(void) { zvapi_dispatch_set_fid_handler(blv_fid_handler); }

// Finds the row through kIndex, runs its adapter between the optional log lines, then decides what
// the module sees and counts the call. An id without a row answers 0, which the module cannot tell
// from a service that answered 0.
int32_t blv_fid_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2) {
    {
        // Interrupts are locked so that the count and the stored request always belong together
        // for blv_fid_testing_calls. This comes before the range check on purpose of order:
        // refused ids are recorded too.
        const uint32_t saved = zvrt_intlock_save();
        ++g_requests;
        g_last_request = {id, word0, word1, word2};
        zvrt_intlock_restore(saved);
    }
    if (id < BLV_FID_FIRST || id > BLV_FID_LAST) return 0;
    const uint32_t n = id - BLV_FID_FIRST;
    // The bound is tested first because kIndex has no element beyond kLastId, while ids may run up
    // to 0xFFFF. For example 0x20015 gives n = 21, the first row; 0x20028 gives 40, which has no
    // row.
    if (n > kLastId || kIndex[n] == 0) return 0;
    const size_t r = kIndex[n] - 1u;
    const Row &row = kRows[r];
    const bool logged = row.logged;
    // Taken for every call, logged or not, since it is also the answer of the uptime call below.
    const uint32_t begin = get_uptime_msecs();
    if (logged && blv_debug_level_get(BLV_LOG_USER)) log_line("BEG", row, begin);
    int32_t result = 0;
    // Runs without the interrupt lock: adapters allocate memory, take mutexes and wait for input.
    // Several calls can therefore be inside adapters at once, and their shared state needs
    // protection of its own.
    if (row.adapter != nullptr) result = row.adapter(Call{word0, word1, word2});
    else if (row.result) result = -1;   // not available in this build
    // Replaces the 0 of fid_uptime_msecs with the start time, so the module gets exactly the time
    // shown in the BEG line. It has to come before the row's result flag is applied.
    if (row.id == kUptimeId) result = int32_t(begin);
    if (logged && blv_debug_level_get(BLV_LOG_USER)) log_line("END", row, get_uptime_msecs());
    // Adapters of such rows may still return codes, for example -1 for a bad address. They are
    // dropped here, before the statistics, so the module and the listing show the same 0.
    if (!row.result) result = 0;
    const uint32_t saved = zvrt_intlock_save();
    // The lock keeps the increment whole when two threads make the same call, and keeps calls and
    // last in step for blv_fid_row.
    ++g_stats[r].calls;
    g_stats[r].last = result;
    zvrt_intlock_restore(saved);
    return result;
}

uint32_t blv_fid_testing_calls(blv_fid_call *last) {
    const uint32_t saved = zvrt_intlock_save();
    // The request is copied under the same lock as the count, so it is the one that made the count
    // what it is. A null pointer asks for the count alone.
    if (last != nullptr) *last = g_last_request;
    const uint32_t n = g_requests;
    zvrt_intlock_restore(saved);
    return n;
}

uint32_t blv_fid_testing_undelivered(void) {
    // module_message changes the counter under this mutex, so the read waits while a message is
    // being handed over.
    zvrt::MutexGuard held(g_handler.lock.get());
    return g_handler.undelivered;
}

int blv_fid_row(uint32_t index, blv_fid_row_info *out) {
    // The index is a position in kRows, not a function id: index 0 is id 21. A listing counts up
    // from 0 until it gets -1; a null out gives -1 as well.
    if (index >= std::size(kRows) || out == nullptr) return -1;
    const Row &row = kRows[index];
    // Both counters are read in one locked step, so a call finishing meanwhile cannot pair a new
    // count with an old result.
    const uint32_t saved = zvrt_intlock_save();
    *out = {row.id, row.name, row.adapter != nullptr ? 1u : 0u, g_stats[index].calls, g_stats[index].last};
    zvrt_intlock_restore(saved);
    return 0;
}

}  // extern "C"
