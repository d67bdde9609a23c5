// The wake-up controller's driver: its configuration lives in a block of
// the power processor's message RAM, which the power processor reads when
// rung and when the chip goes to sleep.
#include "mpmint.h"

#include <array>

#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "ipcint.h"
#include "mpmint_replay.h"
#include "shm_access.h"
#include "sim_cpu.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace {

// 64 inputs at 32 bits a word make two words in each register group; the loops over enable and
// status words run to this count.
constexpr uint32_t kWords = 2;
constexpr uint32_t kNotifyTarget = 8;
constexpr uint32_t kNotifyInterrupt = 1;
constexpr uint32_t kLogSize = 1024;
constexpr dal_device_id kGpioController = 0x20000ABu;
constexpr uint32_t kRisingEdge = 4;   // the interrupt controller's code

// Fixed at compile time, one per input. The type now in force is kept in State::trigger, which
// starts from these defaults.
struct Pin {
    uint8_t trigger;   // default trigger type
    uint8_t gpio;
};

// The id repeats the entry's own index: inputs() drops an entry whose id disagrees with its
// position, and mpmint_config_int writes through it.
struct IrqEntry {
    uint8_t id;
    int32_t irq;
};

// Both values are trigger-type bits: 4 sets polarity alone, the code trigger_code gives for level
// high; 2 sets detect B alone, its code for a rising edge.
constexpr uint8_t default_trigger(uint32_t id) {
    switch (id) {
    case 0: case 2: case 44: case 45: case 46: case 49: case 54: case 57: case 58:
        return 4;
    default:
        return 2;
    }
}

struct GpioRow {
    uint8_t id;
    uint8_t gpio;
};
// Inputs without a row keep MPMINT_NO_GPIO. GPIO 0 is a real line (input 5), so zero could not
// serve as the "none" mark.
constexpr GpioRow kGpioRows[] = {
    {4, 5},   {5, 0},   {6, 2},   {9, 9},   {10, 13}, {11, 1},  {12, 20}, {13, 21}, {14, 22},
    {15, 50}, {16, 52}, {17, 28}, {18, 51}, {19, 26}, {20, 4},  {21, 47}, {22, 6},  {23, 8},
    {24, 14}, {25, 19}, {26, 27}, {27, 30}, {28, 36}, {29, 46}, {50, 49},
};
struct IrqRow {
    uint8_t id;
    int32_t irq;
};
constexpr IrqRow kIrqRows[] = {{41, 216}, {42, 214}, {47, 168}, {51, 74}, {58, 168}, {62, 222}};

// Defaults go in first, then the rows overwrite their GPIO. As this runs in the compiler, a row id
// of 64 or more breaks the build instead of writing past the array.
consteval std::array<Pin, MPMINT_INPUTS> make_pins() {
    std::array<Pin, MPMINT_INPUTS> t{};
    for (uint32_t i = 0; i < MPMINT_INPUTS; ++i) t[i] = {default_trigger(i), uint8_t(MPMINT_NO_GPIO)};
    for (const GpioRow &r : kGpioRows) t[r.id].gpio = r.gpio;
    return t;
}
consteval std::array<IrqEntry, MPMINT_INPUTS> make_irqs() {
    std::array<IrqEntry, MPMINT_INPUTS> t{};
    for (uint32_t i = 0; i < MPMINT_INPUTS; ++i) t[i] = {uint8_t(i), -1};
    for (const IrqRow &r : kIrqRows) t[r.id].irq = r.irq;
    return t;
}
constexpr std::array<Pin, MPMINT_INPUTS> kPins = make_pins();
constexpr std::array<IrqEntry, MPMINT_INPUTS> kIrqMap = make_irqs();

}  // namespace

namespace mpmint_replay {

// Works only on the words passed in and the constant tables, touching neither the block nor the
// driver's state. Word 0 comes before word 1 and each word runs from bit 31 down, so the order is
// ids 31..0, then 63..32. Example: status {0x30, 0} with enable {0x10, 0} leaves pending 0x10,
// which yields one record: id 4, GPIO 5.
uint32_t inputs(const uint32_t status[2], const uint32_t enable[2], Input out[64]) {
    uint32_t n = 0;
    for (uint32_t w = 0; w < kWords; ++w) {
        const uint32_t pending = status[w] & enable[w];
        // Signed on purpose: the loop ends when bit reaches -1, which an unsigned counter never
        // would.
        for (int bit = 31; bit >= 0; --bit) {
            if ((pending & (1u << bit)) == 0) continue;
            const uint32_t id = w * 32 + uint32_t(bit);
            if (id >= MPMINT_INPUTS || kIrqMap[id].id != id) continue;
            // An input with neither a GPIO nor a line has nothing to trigger. Dropping it here
            // lets the caller treat each record without a GPIO as one with a valid line.
            if (kPins[id].gpio == MPMINT_NO_GPIO && kIrqMap[id].irq < 0) continue;
            out[n++] = Input{uint8_t(id), uint8_t(w), uint8_t(bit), kPins[id].gpio, kIrqMap[id].irq, pending};
        }
    }
    return n;
}

}  // namespace mpmint_replay

namespace {

// The ops may be called only once given is true; attach_controller checks that before mpmint_init
// uses them.
struct Controller {
    dal_device_id device;
    mpmint_controller_ops ops;
    bool given;
};

// Replaced as a whole by mpmint_init. A null block makes the trigger, enable and wake-up time
// writers skip the message RAM, while ready holds back ringing and replay.
struct State {
    bool ready = false;
    uint8_t *block = nullptr;
    uint32_t block_phys = 0;
    std::array<uint8_t, MPMINT_INPUTS> trigger{};
    // Inputs passed to the interrupt controller's map during init. Callers' counts are checked
    // against it, so it must agree with what irq_backed() selects.
    uint32_t mapped = 0;
    dal_device_handle ipc = nullptr, intc = nullptr, gpio = nullptr;
    ulog_handle log = nullptr;
};
State g;

// Given by the controllers' devices when they start; kept across the chips
// of one process, since a driver starts its device once.
Controller g_controllers[2] = {{DAL_DEVICE_ID_INTERRUPT_CONTROLLER, {}, false}, {kGpioController, {}, false}};

// mpmint_log: a line in "MPM Driver log".
template <typename... A>
void log(const char *fmt, A... args) {
    // Each argument is narrowed to 32 bits and counted by the pack size, so a wider value must be
    // split or cast by the caller. Without a log the line is dropped.
    if (g.log != nullptr) ulog_realtime_printf(g.log, sizeof...(A), fmt, uint32_t(args)...);
}

Controller *controller(dal_device_id id) {
    for (Controller &c : g_controllers) {
        if (c.device == id) return &c;
    }
    return nullptr;
}

uint32_t ld(uint32_t off) { return shm_load32(g.block + off); }
void st(uint32_t off, uint32_t v) { shm_store32(g.block + off, v); }

// Input 41 in the enable group: word 41 / 32 = 1, so offset 8 + 4 = 12, and bit 41 % 32 = 9, mask
// 0x200. The word is shared by 32 inputs and is read, changed and written back, so run-time
// callers hold zvrt::IntLock; otherwise an interrupt changing a neighbour's bit in between would
// have its change undone.
void set_bit(uint32_t group, uint32_t id, bool on) {
    const uint32_t off = group + 4 * (id / 32);
    const uint32_t bit = 1u << (id % 32);
    st(off, on ? (ld(off) | bit) : (ld(off) & ~bit));
}

// Keeps the copy in g.trigger and the block in step. One type is spread over three groups: 4
// clears the input's bit in detect A and detect B and sets it in polarity, so three separate words
// change.
void write_trigger(uint32_t id, uint32_t type) {
    g.trigger[id] = uint8_t(type);
    if (g.block == nullptr) return;
    set_bit(MPMINT_OFF_DETECT_A, id, (type & MPMINT_TRIGGER_DETECT_A) != 0);
    set_bit(MPMINT_OFF_DETECT_B, id, (type & MPMINT_TRIGGER_DETECT_B) != 0);
    set_bit(MPMINT_OFF_POLARITY, id, (type & MPMINT_TRIGGER_POLARITY) != 0);
}

// The power processor reads the block when rung: what it reads must be
// complete first.
void notify() {
    // Until init has filled the block there is nothing consistent to read, so earlier calls return
    // without ringing.
    if (!g.ready) return;
    if (g.ipc == nullptr) ERR_FATAL(0, 0, 0);
    sim_cpu_barrier(SIM_BARRIER_DMB);
    ipcint_trigger(g.ipc, kNotifyTarget, kNotifyInterrupt);
}

void set_enable(uint32_t id, bool on) {
    if (g.block != nullptr) set_bit(MPMINT_OFF_ENABLE, id, on);
}

// The row is the detection, the column the polarity, and the result is a set of trigger-type bits.
// Edge with both edges (1, 2) gives 3, both detect bits; level with both edges (0, 2) is the 0xFF
// entry and fatal. The range test comes before the lookup, so bad arguments never index the table.
uint32_t trigger_code(uint32_t detection, uint32_t polarity) {
    static constexpr uint8_t kCode[2][3] = {{0, 4, 0xFF}, {1, 2, 3}};
    const uint32_t code = (detection < 2 && polarity < 3) ? kCode[detection][polarity] : 0xFF;
    if (code == 0xFF) {
        log("Invalid detect and/or polarity: %d %d", detection, polarity);
        ERR_FATAL(detection, polarity, 0);
    }
    return code;
}

int32_t id_of_gpio(uint32_t gpio) {
    // 255 marks inputs without a GPIO in the table; let through, it would match input 0.
    if (gpio >= MPMINT_NO_GPIO) return -1;
    for (uint32_t i = 0; i < MPMINT_INPUTS; ++i) {
        if (kPins[i].gpio == gpio) return int32_t(i);
    }
    return -1;
}

// The GPIO wins when an input has both, the same choice the mapping loop in mpmint_init makes.
bool irq_backed(uint32_t id) { return kIrqMap[id].irq >= 0 && kPins[id].gpio == MPMINT_NO_GPIO; }

// Tests against the room left, since a + b itself could wrap: 0xFFFFFFF0 plus 0x1C0 gives
// 0xFFFFFFFF, not a small address.
uint32_t add_saturating(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// Sets g.block and g.block_phys only after the checks have passed, so a non-null block is one that
// ld() and st() can reach.
void locate_block() {
    dal_device_handle hwio = nullptr;
    uint32_t base = 0;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) ERR_FATAL(DAL_DEVICE_ID_HWIO, 0, 0);
    if (hwio_map_named_region(hwio, "RPM_SS_MSG_RAM_START_ADDRESS", &base) != DAL_SUCCESS || base == 0)
        ERR_FATAL(base, 0, 0);
    const uint32_t block = add_saturating(base, MPMINT_BLOCK_OFFSET);
    auto *host = static_cast<uint8_t *>(sim_phys_to_virt(block));
    // The first and the last of the block's 48 bytes must both translate to host memory.
    if (block > add_saturating(base, MPMINT_BLOCK_LIMIT) || host == nullptr ||
        sim_phys_to_virt(block + MPMINT_BLOCK_SIZE - 1) == nullptr) {
        log("MPM_FAIL: RAM Address out of range error: %x", block);
        ERR_FATAL(block, base, 0);
    }
    g.block = host;
    g.block_phys = block;
}

// mpmint_os: the interrupt controllers the wake-up inputs are mapped onto.
dal_device_handle attach_controller(dal_device_id id, const char *failure) {
    dal_device_handle h = nullptr;
    const Controller *c = controller(id);
    // Attaching comes first because a controller hands over its operations when its device starts;
    // given is therefore read only after the attach succeeded.
    if (dal_device_attach(id, &h) != DAL_SUCCESS || c == nullptr || !c->given) {
        log(failure);
        ERR_FATAL(id, 0, 0);
    }
    return h;
}

// The wake-up interrupt needs a registered handler but no work in it: fired inputs are replayed by
// mpmint_trigger_interrupts.
void nothing_isr(void *) {}

}  // namespace

extern "C" {

// Unknown devices and incomplete operations are ignored. register_isr may be null here, since only
// the interrupt controller supplies it; mpmint_init checks it. The operations are copied, so the
// caller's structure need not outlive the call.
void mpmint_controller_register(dal_device_id device, const mpmint_controller_ops *ops) {
    Controller *c = controller(device);
    if (c == nullptr || ops == nullptr || ops->map == nullptr || ops->trigger == nullptr) return;
    c->ops = *ops;
    c->given = true;
}

void mpmint_init(void) {
    // A new chip (a test's next one) starts from the pin table's defaults.
    g = State{};
    for (uint32_t i = 0; i < MPMINT_INPUTS; ++i) g.trigger[i] = kPins[i].trigger;
    locate_block();
    const ULogResult rc = ulog_core_log_create(&g.log, "MPM Driver log", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    // An existing log is no failure: the handle is kept and only the header is not set again. Any
    // other error turns logging off and start-up goes on.
    if (rc == ULOG_SUCCESS) ulog_core_set_header(g.log, "Content-Type: text/mpm-driver-1.0; title=MPM Driver");
    else if (rc != ULOG_ERR_EXISTS) g.log = nullptr;
    log("MPM_SUCCESS: RAM Address within expected addr range: %x", g.block_phys);

    if (dal_device_attach(DAL_DEVICE_ID_IPC_INT, &g.ipc) != DAL_SUCCESS) ERR_FATAL(DAL_DEVICE_ID_IPC_INT, 0, 0);
    // Enables are cleared before the trigger types are rewritten, so no input is armed while its
    // type changes.
    for (uint32_t w = 0; w < kWords; ++w) {
        st(MPMINT_OFF_ENABLE + 4 * w, 0);
        st(MPMINT_OFF_STATUS + 4 * w, 0);
    }
    for (uint32_t i = 0; i < MPMINT_INPUTS; ++i) write_trigger(i, g.trigger[i]);
    // Must precede notify(), which does nothing while ready is false. One ring then covers the
    // whole fresh block.
    g.ready = true;
    notify();

    g.intc = attach_controller(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, "ERROR: Attaching to Interrupt Controller failed");
    g.gpio = attach_controller(kGpioController, "ERROR: Attaching to GPIO Controller failed");
    const mpmint_controller_ops &intc = controller(DAL_DEVICE_ID_INTERRUPT_CONTROLLER)->ops;
    const mpmint_controller_ops &gpio = controller(kGpioController)->ops;
    // Each input goes to one controller at most, the GPIO one first. With the present tables 25
    // inputs go to the GPIO controller and 6 to the interrupt controller, so mapped ends at 6.
    for (uint32_t id = 0; id < MPMINT_INPUTS; ++id) {
        if (kPins[id].gpio != MPMINT_NO_GPIO) {
            if (gpio.map(g.gpio, kPins[id].gpio, id) != DAL_SUCCESS) {
                log("ERROR: MPM GPIO mapping failed (Handle: 0x%x) (GPIO: %u) (MPM ID: %u)",
                    uint32_t(uintptr_t(g.gpio)), kPins[id].gpio, id);
                ERR_FATAL(kPins[id].gpio, id, 0);
            }
        } else if (kIrqMap[id].irq >= 0) {
            if (intc.map(g.intc, uint32_t(kIrqMap[id].irq), id) != DAL_SUCCESS) {
                log("ERROR: MPM interrupt mapping failed (Handle: 0x%x) (IRQ: %u) (MPM ID: %u)",
                    uint32_t(uintptr_t(g.intc)), uint32_t(kIrqMap[id].irq), id);
                ERR_FATAL(kIrqMap[id].irq, id, 0);
            }
            ++g.mapped;
        }
    }
    if (intc.register_isr == nullptr ||
        intc.register_isr(g.intc, MPMINT_WAKEUP_IRQ, nothing_isr, nullptr, kRisingEdge) != DAL_SUCCESS) {
        log("ERROR: RPM wakeup interrupt registration failed");
        ERR_FATAL(MPMINT_WAKEUP_IRQ, 0, 0);
    }
}

// Also known as mpmint_set_trigger.
void mpmint_config_int(uint32_t index, uint32_t detection, uint32_t polarity) {
    // Only inputs with an interrupt line are taken; GPIO inputs go through mpmint_config_gpio. The
    // enable bit is left alone, so arming needs mpmint_enable_int as well.
    if (index >= MPMINT_INPUTS || kIrqMap[index].irq < 0) return;
    const uint32_t code = trigger_code(detection, polarity);
    zvrt::IntLock off;
    write_trigger(kIrqMap[index].id, code);
}

// Also known as mpmint_enable.
void mpmint_enable_int(uint32_t index) {
    // Any id below 64 is accepted, mapped or not; inputs() skips one with nothing behind it. The
    // inner scope ends the lock before the ring, so interrupts are held off only for the update of
    // the word.
    if (index >= MPMINT_INPUTS) return;
    {
        zvrt::IntLock off;
        set_enable(index, true);
    }
    notify();
}

// Also known as mpmint_disable.
void mpmint_disable_int(uint32_t index) {
    if (index >= MPMINT_INPUTS) return;
    {
        zvrt::IntLock off;
        set_enable(index, false);
    }
    notify();
}

void mpmint_config_gpio(uint32_t gpio, uint32_t detection, uint32_t polarity) {
    const int32_t id = id_of_gpio(gpio);
    if (id < 0) {
        log("WARNING: Invalid GPIO config request (GPIO id: %u)", gpio);
        return;
    }
    log("Enabling GPIO (Local id: %u) (MPM HAL id: %u) (Detection: %d) (Polarity: %d)", gpio, uint32_t(id),
        detection, polarity);
    // Translated before the lock is taken, so a bad pair is logged and turned fatal outside it.
    const uint32_t code = trigger_code(detection, polarity);
    {
        zvrt::IntLock off;
        // The type goes in before the enable bit, so a newly armed input never runs with its
        // previous type.
        write_trigger(uint32_t(id), code);
        set_enable(uint32_t(id), true);
    }
    notify();
}

void mpmint_disable_gpio(uint32_t gpio) {
    const int32_t id = id_of_gpio(gpio);
    if (id < 0) {
        log("WARNING: Invalid GPIO disable request (GPIO id: %u)", gpio);
        return;
    }
    // Only the enable bit is cleared; the trigger type stays in the block and in g.trigger.
    log("Disabling GPIO (Local id: %u) (MPM HAL id: %u)", gpio, uint32_t(id));
    {
        zvrt::IntLock off;
        set_enable(uint32_t(id), false);
    }
    notify();
}

uint32_t mpmint_get_num_mapped_interrupts(void) { return g.mapped; }

uint32_t mpmint_get_mapped_interrupts(mpmint_irq_map *list, uint32_t requested) {
    // The count must match exactly, so callers size the list with
    // mpmint_get_num_mapped_interrupts. With the present tables the six records run from {41, 216}
    // to {62, 222}.
    if (requested != g.mapped || list == nullptr) {
        log("WARNING: Interrupt mapping count mismatch (expected: %u) (requested: %u)", g.mapped, requested);
        return 0;
    }
    uint32_t n = 0;
    for (uint32_t id = 0; id < MPMINT_INPUTS && n < requested; ++id) {
        if (irq_backed(id)) list[n++] = {id, kIrqMap[id].irq};
    }
    log("Mapped mpm interrupts with master (IRQs Mapped: %u)", n);
    return n;
}

void mpmint_setup_interrupts(const mpmint_irq_setup *list, uint32_t count) {
    // A wrong count is fatal even with a null list; a null list with the right count only warns.
    if (count != g.mapped) {
        log("ERROR: Interrupt setup count mismatch (expected: %u) (requested: %u)", g.mapped, count);
        ERR_FATAL(count, g.mapped, 0);
    }
    if (g.mapped == 0 || list == nullptr) {
        log("WARNING: No interrupt mapped to MPM");
        return;
    }
    {
        // One lock and one ring cover the whole list, so the power processor is not rung for a
        // half-applied setup.
        zvrt::IntLock off;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t id = list[i].mpm_id;
            if (id >= MPMINT_INPUTS) {
                log("ERROR: Unsupported MPM interrupt (id: %u)", id);
                ERR_FATAL(id, i, 0);
            }
            // Keeps the three defined trigger bits; higher ones would end up in g.trigger and be
            // reported by mpmint_input_trigger.
            write_trigger(id, list[i].trigger & 7u);
            set_enable(id, list[i].enable != 0);
        }
    }
    notify();
}

void mpm_set_wakeup_time(uint64_t time) {
    if (g.block == nullptr) return;
    // Low word first: 0x100000002 puts 2 at offset 0 and 1 at offset 4. No ring follows this
    // write.
    st(MPMINT_OFF_WAKEUP_TIME, uint32_t(time));
    st(MPMINT_OFF_WAKEUP_TIME + 4, uint32_t(time >> 32));
}

void mpmint_trigger_interrupts(void) {
    if (!g.ready) return;
    const mpmint_controller_ops &intc = controller(DAL_DEVICE_ID_INTERRUPT_CONTROLLER)->ops;
    const mpmint_controller_ops &gpio = controller(kGpioController)->ops;
    // Status and enable are read once, before anything is triggered, so a handler that changes an
    // enable bit does not alter the list being replayed.
    const uint32_t status[kWords] = {ld(MPMINT_OFF_STATUS), ld(MPMINT_OFF_STATUS + 4)};
    const uint32_t enable[kWords] = {ld(MPMINT_OFF_ENABLE), ld(MPMINT_OFF_ENABLE + 4)};
    mpmint_replay::Input fired[MPMINT_INPUTS];
    const uint32_t n = mpmint_replay::inputs(status, enable, fired);
    for (uint32_t i = 0; i < n; ++i) {
        const mpmint_replay::Input &in = fired[i];
        if (in.gpio != MPMINT_NO_GPIO) {
            log("Interrupt soft trigger (type: \"GPIO\") (num: %u) (bit: %u) (pending mask num: %u) "
                "(pending mask: 0x%x)",
                uint32_t(in.gpio), uint32_t(in.bit), uint32_t(in.word), in.pending);
            // An input armed for a GPIO that has no handler (or one the
            // controller does not serve) has nobody to run: the wake-up
            // itself was its whole effect, and the chip goes on.
            if (gpio.trigger(g.gpio, in.gpio) != DAL_SUCCESS)
                log("ERROR: MPM GPIO trigger failed (GPIO: %u)", uint32_t(in.gpio));
        } else {
            log("Interrupt soft trigger (type: \"IRQ\") (num: %u) (bit: %u) (pending mask num: %u) "
                "(pending mask: 0x%x)",
                uint32_t(in.irq), uint32_t(in.bit), uint32_t(in.word), in.pending);
            // Unlike a GPIO, this line was mapped successfully at start-up, so a refusal here is
            // fatal.
            if (intc.trigger(g.intc, uint32_t(in.irq)) != DAL_SUCCESS) {
                log("ERROR: MPM interrupt trigger failed (IRQ: %u)", uint32_t(in.irq));
                ERR_FATAL(in.irq, in.id, 0);
            }
        }
    }
    // Cleared only after the whole list has been replayed; left set, the same inputs would be
    // triggered again on the next call.
    for (uint32_t w = 0; w < kWords; ++w) st(MPMINT_OFF_STATUS + 4 * w, 0);
}

uint32_t mpmint_input_gpio(uint32_t id) { return id < MPMINT_INPUTS ? kPins[id].gpio : MPMINT_NO_GPIO; }
int32_t mpmint_input_irq(uint32_t id) { return id < MPMINT_INPUTS ? kIrqMap[id].irq : -1; }
// Answers from the copy, not from the message RAM. An id out of range gives 0, which is also the
// code for level low.
uint32_t mpmint_input_trigger(uint32_t id) { return id < MPMINT_INPUTS ? g.trigger[id] : 0; }
uint32_t mpmint_block_address(void) { return g.block_phys; }

}  // extern "C"
