// apps.ctl "rdm": the device mapper's map, and "rdm assign SERVICE DEVICE",
// which moves a device to a service as a service task would, through
// rdm_assign_port, and answers with the request's outcome.
#include "ctl_rdm.h"

#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "ctl_kernel.h"
#include "rdm.h"

namespace {

constexpr int kKernelBoundMs = 5000;
// A service may take its time to open a port; a request never answered is
// the service's fault, reported as such.
constexpr int kAnswerBoundMs = 20000;

// The outcome of the one request in flight (the socket serves one line at a
// time).
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    rdm_assign_status status = 0;
};
Outcome g_outcome;

void answered(rdm_assign_status status, rdm_service_id, rdm_device_id) {
    {
        std::lock_guard<std::mutex> held(g_outcome.mu);
        g_outcome.answered = true;
        g_outcome.status = status;
    }
    g_outcome.cv.notify_all();
}

const char *service_text(rdm_service_id s) {
    const char *name = rdm_get_service_name(s);
    return name[0] != '\0' ? name : "none";
}

// A number as it stands, or the enumerator name of a service or device
// (found by asking the mapper for each id's name); false when neither.
bool parse_id(const std::string &word, bool service, int *out) {
    char *end = nullptr;
    const long v = strtol(word.c_str(), &end, 0);
    if (!word.empty() && *end == '\0') {
        *out = int(v);
        return true;
    }
    if (service) {
        for (int s = 0; s < RDM_SRVC_MAX; ++s)
            if (word == rdm_get_service_name(s)) return *out = s, true;
        return false;
    }
    for (int d = 0; d < RDM_DEV_MAX; ++d) {
        rdm_device_info info;
        if (rdm_get_device_info(d, &info) != 0 && word == info.enum_name) return *out = d, true;
    }
    return false;
}

bool list(std::string &out) {
    auto text = std::make_shared<std::string>();
    const bool ran = ctl_run_in_kernel(
        [text] {
            for (int d = 0; d < RDM_DEV_MAX; ++d) {
                rdm_device_info info;
                if (rdm_get_device_info(d, &info) == 0) continue;
                if (info.current == RDM_SRVC_NONE && info.default_service == RDM_SRVC_NONE) continue;
                char line[160];
                snprintf(line, sizeof line, "device %d \"%s\" port 0x%03x: current %s, default %s\n", d,
                         info.display_name, info.port_id, service_text(info.current),
                         service_text(info.default_service));
                *text += line;
            }
        },
        kKernelBoundMs);
    if (!ran) {
        out += "the image has not finished starting\n";
        return false;
    }
    out += *text;
    return true;
}

// "assign" moves the device to the service (rdm_assign_port); "close" has
// the service give the device up (rdm_close_device).
bool request(bool close, const std::string &service_word, const std::string &device_word, std::string &out) {
    struct Ids {
        int service = 0, device = 0;
        std::string error;
    };
    auto ids = std::make_shared<Ids>();
    // Names are looked up on the worker too: the tables are the mapper's.
    const bool ran = ctl_run_in_kernel(
        [ids, service_word, device_word] {
            if (!parse_id(service_word, true, &ids->service))
                ids->error = "unknown service \"" + service_word + "\"";
            else if (!parse_id(device_word, false, &ids->device))
                ids->error = "unknown device \"" + device_word + "\"";
        },
        kKernelBoundMs);
    if (!ran) {
        out += "the image has not finished starting\n";
        return false;
    }
    if (!ids->error.empty()) {
        out += ids->error + "\n";
        return false;
    }
    const int service = ids->service, device = ids->device;

    {
        std::lock_guard<std::mutex> held(g_outcome.mu);
        g_outcome.answered = false;
    }
    ctl_run_in_kernel(
        [close, service, device] {
            if (close) rdm_close_device(service, device, answered);
            else rdm_assign_port(service, device, answered);
        },
        kKernelBoundMs);
    std::unique_lock<std::mutex> held(g_outcome.mu);
    if (!g_outcome.cv.wait_for(held, std::chrono::milliseconds(kAnswerBoundMs),
                               [] { return g_outcome.answered; })) {
        out += "no answer from the device mapper\n";
        return false;
    }
    const rdm_assign_status status = g_outcome.status;
    const char *meaning = status == RDM_ASSIGN_DONE            ? "done"
                          : status == RDM_ASSIGN_BUSY          ? "busy"
                          : status == RDM_ASSIGN_IN_INTERRUPT  ? "refused in an interrupt handler"
                          : status == RDM_ASSIGN_FAILED        ? "failed"
                                                               : "the service's failure";
    char line[96];
    snprintf(line, sizeof line, "%s status %d (%s)\n", close ? "rdm_close_device" : "rdm_assign_port", status,
             meaning);
    out += line;
    return status == RDM_ASSIGN_DONE;
}

}  // namespace

void add_rdm_commands(SimControlSocket &ctl) {
    ctl.add("rdm",
            "the device mapper's map (each device with a service); \"rdm assign SERVICE DEVICE\" "
            "moves a device to a service, \"rdm close SERVICE DEVICE\" has the service give the device "
            "up (names or numbers)",
            [](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string verb, service, device, extra;
                in >> verb >> service >> device >> extra;
                if (verb.empty()) return list(out);
                if ((verb == "assign" || verb == "close") && !device.empty() && extra.empty())
                    return request(verb == "close", service, device, out);
                out += "usage: rdm [assign|close SERVICE DEVICE]\n";
                return false;
            });
}
