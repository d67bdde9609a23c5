// The hosted services and their commands on the modem's control socket.
#include <stdlib.h>

#include <sstream>

#include "modem_atfwd.h"
#include "modem_data.h"
#include "modem_dms.h"
#include "modem_efs.h"
#include "modem_pmapp_usb.h"
#include "modem_services.h"
#include "modem_tmd.h"
#include "modem_wms.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

// Members are built in declaration order and efs_ takes its IMEI from dms_, so dms_ has to be
// declared before efs_.
ModemServices::ModemServices(modem_router::RouterFar &router)
    : test_(router),
      time_(router),
      atfwd_(std::make_unique<AtfwdService>(router)),
      dms_(std::make_unique<DmsService>(router)),
      data_(std::make_unique<DataServices>(router)),
      uim_(std::make_unique<UimService>(router)),
      nas_(std::make_unique<NasService>(router)),
      wms_(std::make_unique<WmsService>(router)),
      efs_(std::make_unique<EfsService>(router, dms_->identity().imei)),
      pmapp_usb_(std::make_unique<PmappUsbService>(router)),
      tmd_modem_(std::make_unique<TmdService>(router, ZVMI_TMD_INSTANCE_MODEM, "MODEM")),
      tmd_adsp_(std::make_unique<TmdService>(router, ZVMI_TMD_INSTANCE_ADSP, "ADSP")) {
    // The identity's IMEI is the one its NV item holds.
    efs_->set_imei_listener([dms = dms_.get()](const std::string &imei) {
        // Read, change and write back the whole identity, so that the fields other than the IMEI
        // keep their values.
        Identity identity = dms->identity();
        identity.imei = imei;
        dms->set_identity(identity);
    });
    // These callbacks hold raw pointers to objects owned by this one, so they must not be called
    // once dms_ or data_ is gone. Operating mode 0 is the one that counts as online.
    nas_->set_online_source([dms = dms_.get()] { return dms->operating_mode() == 0; });
    // Detaching the packet service ends every data call, and attaching only lets new ones start.
    nas_->set_packet_service_sink([data = data_.get()](bool attach) {
        if (attach) data->attach();
        else data->detach();
    });
}

ModemServices::~ModemServices() = default;

// The list is built anew on each call and the pointers stay owned by the members.
std::vector<Service *> ModemServices::all() {
    std::vector<Service *> all = {&test_.service(), &time_.service(), &atfwd_->service(), &dms_->service()};
    for (Service *s : data_->all()) all.push_back(s);
    all.push_back(&uim_->service());
    all.push_back(&nas_->service());
    all.push_back(&nas_->dsd());
    all.push_back(&wms_->service());
    all.push_back(&efs_->service());
    all.push_back(&pmapp_usb_->service());
    all.push_back(&tmd_modem_->service());
    all.push_back(&tmd_adsp_->service());
    return all;
}

// Where two services carry the same id, the one earlier in all() is returned.
Service *ModemServices::find(uint32_t service_id) {
    for (Service *s : all())
        if (s->def().service_id == service_id) return s;
    return nullptr;
}

// The command handlers keep a reference to services, so it must outlive their use by ctl.
void add_commands(SimControlSocket &ctl, ModemServices &services) {
    add_dms_commands(ctl, services.dms());
    add_data_commands(ctl, services.data(), &services.nas());
    add_sim_commands(ctl, services.uim());
    ctl.add("time-ind", "time-ind <base> <ms>: the time service's offset indication 0x27 to its registered clients",
            [&services](const std::string &args, std::string &out) {
                // The third word is read only to notice surplus arguments.
                std::istringstream in(args);
                std::string base, ms, extra;
                in >> base >> ms >> extra;
                char *end1 = nullptr, *end2 = nullptr;
                // Base 0 lets strtoul take decimal, 0x hex or octal, so 0x10 is 16 and 010 is 8.
                const unsigned long b = strtoul(base.c_str(), &end1, 0);
                const unsigned long long m = strtoull(ms.c_str(), &end2, 0);
                // An empty word also leaves its end pointer on a NUL, which is why emptiness is
                // tested apart. A base of -1 wraps to a huge unsigned value and fails the 255
                // limit.
                if (base.empty() || ms.empty() || !extra.empty() || *end1 != '\0' || *end2 != '\0' || b > 255) {
                    out += "usage: time-ind <base 0-255> <ms>\n";
                    return false;
                }
                const size_t n = services.time().indicate(uint8_t(b), m);
                out += "sent to " + std::to_string(n) + " client" + (n == 1 ? "" : "s") + "\n";
                return true;
            });
    ctl.add("time-bases", "time-bases: the offset (ms over its reference) the image last stored for each time base",
            [&services](const std::string &args, std::string &out) {
                // The command takes no arguments; trailing blanks or a line end are tolerated.
                if (args.find_first_not_of(" \t\r\n") != std::string::npos) {
                    out += "usage: time-bases\n";
                    return false;
                }
                for (const auto &[base, ms] : services.time().offsets())
                    out += "base " + std::to_string(base) + " offset " + std::to_string(ms) + " ms\n";
                return true;
            });
    add_atfwd_commands(ctl, services);
    add_wms_commands(ctl, services.wms());
    add_efs_commands(ctl, services.efs());
    add_pmapp_usb_commands(ctl, services.pmapp_usb());
    add_tmd_commands(ctl, services.tmd_modem(), services.tmd_adsp());
}

}  // namespace modem_svc
