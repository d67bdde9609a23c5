/*
 * The modem's AT-forwarding service (0x08, IDL 1.6, instance 0), written
 * from the wire layout in zvmi_atfwd_ids.h (never the image's code).
 *
 * A client registers command names (0x25: at most 20 names of at most 20
 * characters; it may offer to take extended parameters, which the service
 * agrees to unless refuse_extended is set) and deregisters them (0x27).
 * The modem's AT processors forward a line's command of a registered name,
 * in any case, to the client that registered it as indication 0x26
 * {handle = the channel's code, op, name} with its parameters in TLV 0x10
 * (at most 100 bytes) or, when agreed, 0x1A (at most 1,500); parameters
 * that do not fit are ERROR on the line and nothing is sent. The client
 * answers in pieces (0x22: first 0, middle 2, last 1, complete 3), joined
 * per handle: the text goes to the line, then OK (result 1) or ERROR. A
 * first piece without text is a whole answer. A piece for a handle with
 * nothing pending is refused and the line still waits. URC pieces (0x24)
 * are joined per client and written to every AT channel whose ready line
 * the image holds up.
 *
 * Registrations end with their client (its port closed, the image's bye,
 * or a modem restart, which takes the link down) and when the service is
 * taken down; lines waiting for a client that went get ERROR.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modem_at.h"
#include "modem_services.h"

namespace modem_svc {

class AtfwdService : public modem_at::Forwarder {
public:
    static constexpr uint16_t kErrNothingPending = 0x20;
    static constexpr uint16_t kErrTooLong = 0x21;
    // A joined response or URC may grow to this much.
    static constexpr size_t kJoinedMax = 64 * 1024;

    explicit AtfwdService(modem_router::RouterFar &router);
    ~AtfwdService() override;
    Service &service() { return *svc_; }

    // The AT processors whose commands it serves and where URCs go.
    void attach(modem_at::AtModem &at);

    // ---- Forwarder ----
    bool claims(const std::string &name) override;
    bool forward(uint32_t handle, uint32_t op, const std::string &name, const std::string &params,
                 Done done) override;

    // ---- for tests and modem.ctl ----
    // A response (0x22) or URC (0x24) piece as it came.
    struct Piece {
        uint16_t msg;
        uint32_t handle;   // 0x22 only
        uint8_t result;    // 0x22 only
        uint8_t type;
        std::string text;
    };
    // Pieces taken so far, oldest first; taking them clears them.
    std::vector<Piece> take_pieces();
    // Registers a name for the client that registered last, as though it
    // had (a name the image does not know it owns).
    bool claim(const std::string &name);
    // The modem answers NAME itself even while the image has it registered
    // (as a modem configured to keep the command would); "none" ends it.
    bool keep(const std::string &name);
    void set_refuse_extended(bool on);
    // Registered names, upper case, in the order they came.
    std::vector<std::string> names();
    // Handles of the commands waiting for an answer.
    std::vector<uint32_t> pending();
    // URCs completed so far, oldest first; taking them clears them.
    std::vector<std::string> take_urcs();
    // Indication 0x23 to every client; how many.
    size_t indicate_other();
    // Takes the service off the router (registrations end, waiting lines
    // get ERROR) or puts it back.
    void down();
    void up();
    bool is_up();
    // "service up|down", "extended agreed|refused", "forwarded N" (commands
    // sent so far), then "name NAME" per
    // registered name and "pending HANDLE" per waiting command ("pending
    // none" when there is none).
    std::string describe();

private:
    struct Reg {
        std::string name;
        Address client;
    };
    struct Waiting {
        Address client;
        Done done;
        std::string text;
    };

    void on_register(const Request &req, Reply reply);
    void on_deregister(const Request &req, Reply reply);
    void on_response(const Request &req, Reply reply);
    void on_urc(const Request &req, Reply reply);
    // Ends the registrations and waiting commands of one client (or all).
    void drop(const Address *client);

    std::mutex mu_;
    std::vector<Reg> regs_;
    std::vector<std::string> kept_;
    std::map<Address, bool> extended_;
    std::map<uint32_t, Waiting> waiting_;
    std::map<Address, std::string> urc_parts_;
    std::vector<std::string> urcs_;
    std::vector<Piece> pieces_;
    Address last_client_{};
    bool have_client_ = false;
    bool refuse_extended_ = false;
    uint64_t forwarded_ = 0;
    bool up_ = true;
    modem_at::AtModem *at_ = nullptr;
    std::unique_ptr<Service> svc_;
};

}  // namespace modem_svc
