// The demo start-up on its own short-lived thread, so that the console's
// thread goes on to its banner while the demo's groups come up.
#include "zvcli_demo.h"

#include "atfwd_cli.h"
#include "dss_netapp.h"
#include "location_demo.h"
#include "lwm2m_client.h"
#include "lwm2m_demo.h"
#include "multi_app.h"
#include "net_demo.h"
#include "zvcli.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kDemoThreadPriority = 152;
constexpr uint32_t kDemoThreadStack = 8192;

}  // namespace

extern "C" void zvcli_demo_register_groups(void) {
    net_group_register();
    dss_netapp_register();
    atfwd_cli_register();
    lwm2m_cli_register();
    lwm2m_stub_register_cli();
    ext_obj_register_cli();
    loctest_group_register();
    lwm2m_stub_register_cli_v2();
    ext_obj_register_cli_v2();
    version_cli_register();
}

extern "C" void zvcli_demo_main(void *) {
    // Nothing else starts the interpreter; "LocTestEx" and the groups of
    // user modules live in it.
    zvcli_init();
    zvcli_demo_register_groups();
    zvcli_demo_start_tasks();
}

// demo_cli_start: the demo command interface's start.
extern "C" int zvcli_demo_start(void) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "ZVCLI Thread");
    zvrt_thread_attr_set_priority(&attr, kDemoThreadPriority);
    zvrt_thread_attr_set_stack_size(&attr, kDemoThreadStack);
    zvrt_thread thread = nullptr;
    zvrt_thread_create(&thread, &attr, zvcli_demo_main, nullptr);
    return 0;
}
