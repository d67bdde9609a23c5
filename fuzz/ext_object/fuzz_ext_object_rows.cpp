// Console lines of any shape for the rows of "LWM2M_EXT" and
// "LWM2M_EXT_v2", with both applications of both generations registered
// (against a recording interface) and the demo tasks running what the rows
// queue; and the value parsers on raw bytes. URIs of any length and count,
// numbers past 64 bits, empty and binary words: nothing crashes, and each
// application's object, instances, slots and value store agree afterwards.
//
// Input: byte 0 picks the generation (bit 0), the parsers (bit 1) and the
// row (the rest); the rest is the line, split at blanks into at most 20
// words, or the parsers' bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ext_object_test_app.h"
#include "ext_object_testing.h"
#include "fuzz_console_words.h"
#include "fuzz_demo_tasks.h"
#include "fuzz_kernel_thread.h"
#include "multi_app.h"
#include "multi_app_testing.h"
#include "zvcli.h"

namespace {

namespace t = ext_object_testing;

const char *const kRows[] = {"initapp",  "configclient",    "config_bootstrap_info", "create_obj",   "create_obj_inst",
                             "delete_obj_inst", "read",     "write",                 "execute",      "display_template",
                             "deinitapp", "set_obj_link",   "get_obj_link",          "set_srv_lifetime",
                             "get_srv_lifetime", "res_inst_create", "res_inst_delete", "start_lwm2m", "stop_lwm2m"};

bool set_up() {
    t::reset();
    t::use_recorder();
    ext_obj_register_cli();
    ext_obj_register_cli_v2();
    if (zvcli_demo_start_tasks() != 0) return false;
    for (uint8_t app = 0; app < 2; ++app) {
        if (ext_object_app_register(app) != 0 || ext_object_app_create_object(app) != 0) return false;
        if (ext_object_app_register_v2(app) != 0 || ext_object_app_create_object_v2(app) != 0) return false;
    }
    return true;
}

void parsers(const uint8_t *data, size_t size) {
    int64_t i = 0;
    double f = 0;
    ext_text_to_int(data, uint32_t(size), &i);
    ext_text_to_float(data, uint32_t(size), &f);
    ext_opaque_to_float(data, uint32_t(size), &f);
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_OPAQUE;
    d.value.buffer.data = const_cast<uint8_t *>(data);
    d.value.buffer.length = uint32_t(size);
    uint8_t b = 0;
    ext_data_decode_int(&d, &i);
    ext_data_decode_float(&d, &f);
    ext_data_decode_bool(&d, &b);
}

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    if ((data[0] & 2) != 0) {
        parsers(data + 1, size - 1);
        return;
    }
    const int gen = (data[0] & 1) + 1;
    const zvcli_command_row *row = t::row(gen, kRows[(data[0] >> 2) % (sizeof kRows / sizeof kRows[0])]);
    if (row == nullptr) return;
    std::vector<std::string> words = fuzz_console::words(data + 1, size - 1, 20);
    std::vector<zvcli_parameter> params = fuzz_demo_tasks::borrowed(words);
    const int32_t rc = row->handler(uint32_t(params.size()), params.empty() ? nullptr : params.data());
    if (rc < 0 || rc > 2) __builtin_trap();
    fuzz_demo_tasks::settle();
    for (int g = 1; g <= 2; ++g)
        for (uint32_t app = 0; app < 2; ++app)
            if (!t::consistent(g, app)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
