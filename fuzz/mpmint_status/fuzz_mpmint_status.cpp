// The wake-up block's status words as the power processor may leave them
// after a sleep (any bits), with any enable words: the replay picks only
// enabled inputs 0..63 that have a GPIO or an interrupt line, each once, in
// its order.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>

#include "mpmint.h"
#include "mpmint_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t words[4] = {};
    memcpy(words, data, size < sizeof words ? size : sizeof words);
    const uint32_t status[2] = {words[0], words[1]};
    const uint32_t enable[2] = {words[2], words[3]};
    mpmint_replay::Input out[MPMINT_INPUTS];
    const uint32_t n = mpmint_replay::inputs(status, enable, out);
    if (n > MPMINT_INPUTS) abort();
    int last = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const mpmint_replay::Input &in = out[i];
        if (in.id >= MPMINT_INPUTS || in.word != in.id / 32 || in.bit != in.id % 32) abort();
        if ((status[in.word] & enable[in.word] & (1u << in.bit)) == 0) abort();
        if (in.gpio != mpmint_input_gpio(in.id) || in.irq != mpmint_input_irq(in.id)) abort();
        if (in.gpio == MPMINT_NO_GPIO && in.irq < 0) abort();
        // Word 0 first, each word's highest bit first.
        const int order = int(in.word) * 32 + (31 - int(in.bit));
        if (order <= last) abort();
        last = order;
    }
    return 0;
}
