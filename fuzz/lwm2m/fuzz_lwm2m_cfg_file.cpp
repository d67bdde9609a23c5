// Any bytes as "/datatx/lwm2m_cfg": the settings are the defaults, the
// file's values within their ranges, or a refusal, and every byte taken is
// given back.
#include "fuzz_lwm2m_common.h"
#include "lwm2m_client_app.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_client_cfg_t cfg{};
    const int rc = lwm2m_cfg_apply_text(&cfg, reinterpret_cast<const char *>(data), size);
    check(rc == 0 || rc == -1);
    if (rc == 0) {
        check(cfg.retry_list != nullptr && cfg.retry_count == cfg.max_no_retries);
        check(cfg.startup_mode <= 1 && cfg.startup_wait_time_for_byapp <= 60 && cfg.session_timeout >= 60);
        check(cfg.reg_ep_name == 4 || cfg.reg_ep_name == 7 || cfg.reg_ep_name == 8 || cfg.reg_ep_name == 9);
        check(cfg.version_value == 1.0f || cfg.version_value == 1.1f);
        check(cfg.ip_binding || cfg.nonip_binding);
        check(cfg.apn[sizeof cfg.apn - 1] == '\0' && cfg.version[sizeof cfg.version - 1] == '\0');
    }
    lwm2m_cfg_release(&cfg);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
