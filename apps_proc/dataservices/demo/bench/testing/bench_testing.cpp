/*
 * Turns strings into heap-held console parameters, tracks their release through null text
 * pointers, and clears the flags in the shared bench_apps.
 */
#include "bench_testing.h"

#include <stdlib.h>
#include <string.h>

#include "bench_internal.h"

namespace bench_testing {

Words::Words(const std::vector<std::string> &words) {
    for (const std::string &w : words) {
        zvcli_parameter q{strdup(w.c_str()), 0, 0};
        q.value_valid = zvcli_parse_integer(q.text, &q.value);
        p.push_back(q);
    }
}

Words::~Words() {
    // Whoever frees a text earlier must also null it, or it is freed twice here; free(nullptr)
    // does nothing.
    for (auto &q : p) free(q.text);
}

bool Words::all_released() const {
    for (const auto &q : p)
        if (q.text != nullptr) return false;
    // Also true for an empty word list.
    return true;
}

void reset() {
    for (auto &a : bench_apps) {
        a.rx_running = 0;
        a.tx_running = 0;
        a.rx_stop = 0;
        a.tx_stop = 0;
        a.port_in_use = 0;
    }
}

}  // namespace bench_testing
