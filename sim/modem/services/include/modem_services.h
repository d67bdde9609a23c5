/*
 * The modem's message-framework services: a harness that hosts services on
 * the modem's router (sim/modem/router_far), with their own codec
 * (modem_svc_codec.h), and the services hosted now.
 *
 * A hosted service is a table: {name, service id, IDL major version,
 * instance id, message id -> handler}. The harness publishes it as the
 * router server {service id, version | instance << 8}, takes each request,
 * checks the header and the TLVs, and calls the message's handler with the
 * request and a Reply. A handler answers (ok, fail with an error), keeps the
 * Reply to answer later, and may send indications to a client or to all.
 * An unknown message is answered with error 57, a malformed one with 1.
 *
 *   ServiceDef def{"echo", 0x1234, 1, 0, {
 *       {0x01, [](Service &svc, const Request &req, Reply reply) {
 *            reply.ok(Tlvs().u32(0x01, 7));
 *       }}}};
 *   Service &svc = harness.host(def);
 *
 * Handlers run where the router delivers (modem_sim's bus reader; in unit
 * tests the image thread that rang): short, never waiting for the image.
 *
 * A Client sends requests to a service the image offers and collects its
 * responses and indications.
 *
 * Hosted now: the test service, the time service, device management
 * (modem_dms.h), the data services on a simulated cell (modem_data.h), the
 * SIM and network access (modem_device.h), short messages (modem_wms.h),
 * remote file get and put (modem_efs.h), the PMIC application's USB
 * supply notification (modem_pmapp_usb.h), the thermal mitigation devices
 * (modem_tmd.h) (zvmi_service_ids.h).
 */
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modem_svc_codec.h"
#include "router_far.h"

namespace modem_svc {

using modem_router::Address;

// Error codes the harness answers with.
constexpr uint16_t kErrMalformed = 1;
constexpr uint16_t kErrUnknownMessage = 57;

struct Request {
    Address client;
    Header header;
    std::vector<Tlv> tlvs;
    const Tlv *tlv(uint8_t type) const { return find(tlvs, type); }
};

class Service;

// The answer to one request; copies share it, and it is sent once.
class Reply {
public:
    void ok(const Tlvs &tlvs = Tlvs());
    void fail(uint16_t error, const Tlvs &tlvs = Tlvs());
    // A whole message as it stands (tests of bad input).
    void raw(const std::vector<uint8_t> &message);
    bool answered() const;
    const Address &client() const { return client_; }
    const Header &request() const { return header_; }

private:
    friend class Service;
    Reply(Service *svc, const Address &client, const Header &h);
    void answer(uint16_t result, uint16_t error, const Tlvs &tlvs);
    Service *svc_;
    Address client_;
    Header header_;
    std::shared_ptr<bool> done_;
};

using Handler = std::function<void(Service &svc, const Request &req, Reply reply)>;

struct Message {
    uint16_t id;
    Handler handler;
};

struct ServiceDef {
    std::string name;
    uint32_t service_id = 0;
    uint32_t idl_version = 1;
    uint32_t instance = 0;
    std::vector<Message> messages;
    // A client of the image went away.
    std::function<void(const Address &client)> on_client_gone;
};

class Service {
public:
    Service(modem_router::RouterFar &router, ServiceDef def);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    const ServiceDef &def() const { return def_; }
    modem_router::Name router_name() const;
    uint32_t port() const { return port_; }

    // An indication to one client, or to every client that sent a request.
    void indicate(const Address &client, uint16_t msg, const Tlvs &tlvs);
    void broadcast(uint16_t msg, const Tlvs &tlvs);
    std::vector<Address> clients();
    // Headers of the requests taken so far (tests).
    std::vector<Header> requests();
    // Withdraws the server from the router (and publishes it again).
    void withdraw();
    void publish();
    bool published();
    // Answer confirm-rx at once (default) or only on resume().
    void set_auto_resume(bool on);
    // Clients that reach the service another way than the router: a
    // request from an address of node `node` comes in by receive(), and
    // what goes to such an address (answers, indications) goes to the sink.
    using LocalSink = std::function<void(const Address &to, const std::vector<uint8_t> &message)>;
    void set_local(uint32_t node, LocalSink sink);
    void receive(const Address &from, const uint8_t *data, size_t size) { on_request(from, data, size); }
    // A local client went away: as a router client's leaving.
    void local_client_gone(const Address &client);
    void resume(const Address &client);
    // Harness knobs per message id: every request of msg is answered with
    // this error (0: answered by its handler again), or handled ms
    // milliseconds after it came (0: at once).
    void fail_message(uint16_t msg, uint16_t error);
    void delay_message(uint16_t msg, uint32_t ms);
    // The knobs set, one "fail MSG ERROR" or "delay MSG MS" each.
    std::vector<std::string> knobs();

private:
    friend class Reply;
    void on_request(const Address &from, const uint8_t *data, size_t size);
    void handle(const Address &from, const uint8_t *data, size_t size);
    void send(const Address &to, const std::vector<uint8_t> &message);
    void run_delayed();

    modem_router::RouterFar &router_;
    ServiceDef def_;
    uint32_t port_ = 0;
    std::mutex mu_;
    std::set<Address> clients_;
    std::vector<Header> requests_;
    uint16_t next_ind_txn_ = 1;
    bool published_ = false;
    uint32_t local_node_ = 0;
    LocalSink local_sink_;
    std::map<uint16_t, uint16_t> fail_;
    std::map<uint16_t, uint32_t> delay_;
    // Requests held back by a delay knob, handled by their own thread.
    std::multimap<std::chrono::steady_clock::time_point, std::pair<Address, std::vector<uint8_t>>> held_;
    std::condition_variable held_cv_;
    std::thread held_thread_;
    bool closing_ = false;
};

// ---- clients of the image's services ---------------------------------------------

// A client on one of the image's services: requests out (transaction ids
// from 1), responses and indications in. The server is looked up by name
// at each send. Messages arrive where the router delivers (handlers must
// stay short); tests and modem.ctl wait for them.
class Client {
public:
    struct Message {
        Header header;
        std::vector<Tlv> tlvs;           // empty when the payload did not parse
        std::vector<uint8_t> bytes;      // the whole message as received
        const Tlv *tlv(uint8_t type) const { return find(tlvs, type); }
        // The result TLV: false when absent or not 4 bytes.
        bool result(uint16_t *result, uint16_t *error) const;
    };

    // auto_resume false: confirm-rx packets wait for resume(), as a client
    // that does not read.
    Client(modem_router::RouterFar &router, const modem_router::Name &server, bool auto_resume = true);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool server_known();
    // A request: its transaction id, 0 when the image offers no such server.
    uint16_t send(uint16_t msg, const Tlvs &tlvs = Tlvs());
    // Bytes as they stand (tests of bad input); false without a server.
    bool send_raw(const std::vector<uint8_t> &message);
    // Waits up to ms of host time for the response of txn (or for an
    // indication with that message id).
    std::optional<Message> wait_response(uint16_t txn, int ms);
    std::optional<Message> wait_indication(uint16_t msg, int ms);
    // Everything received so far, oldest first; taking it clears it.
    std::vector<Message> take();
    // Tells the image's server that its confirm-rx packets were consumed.
    void resume();
    // Called for every message received (after it is kept).
    void set_observer(std::function<void(const Message &)> observer);
    uint32_t port() const { return port_; }

private:
    void on_rx(const uint8_t *data, size_t size);
    std::optional<Message> wait(const std::function<bool(const Message &)> &match, int ms);

    modem_router::RouterFar &router_;
    modem_router::Name server_;
    uint32_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> received_;
    uint16_t next_txn_ = 1;
    std::function<void(const Message &)> observer_;
};

// ---- hosted services ------------------------------------------------------------

// The test service: echo, indication on demand, fail, hold, bad responses.
class TestService {
public:
    explicit TestService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }
    // Answers every held request (with value 7).
    size_t release_held();

private:
    std::mutex mu_;
    std::vector<Reply> held_;
    std::unique_ptr<Service> svc_;
};

// The time service: offsets per time base, registrations for indications,
// the leap-second count.
class TimeService {
public:
    static constexpr uint8_t kLeapSeconds = 18;
    explicit TimeService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }
    // The offset last stored for a base (0 when none).
    uint64_t offset(uint8_t base);
    // Every base the image stored an offset for, with that offset (signed
    // ms over the base's reference).
    std::map<uint8_t, int64_t> offsets();
    // The image's time of day as an offset to its uptime, in ms since
    // 1980-01-06: base 0 (its clock) plus base 1 when set, else base 2.
    int64_t time_of_day_offset();
    // Sends an offset indication (0x27 unless another of 0x28, 0x2D, 0x2E is
    // asked for) {base, ms} to every registered client; how many.
    size_t indicate(uint8_t base, uint64_t ms, uint16_t msg = 0x27);
    size_t registered();

private:
    std::mutex mu_;
    std::map<uint8_t, uint64_t> offsets_;
    std::set<Address> registered_;
    std::unique_ptr<Service> svc_;
};

class AtfwdService;   // modem_atfwd.h
class DmsService;     // modem_dms.h
class DataServices;   // modem_data.h
class UimService;     // modem_device.h
class NasService;     // modem_device.h
class WmsService;     // modem_wms.h
class EfsService;     // modem_efs.h
class PmappUsbService;   // modem_pmapp_usb.h
class TmdService;        // modem_tmd.h

// Every service the modem hosts.
class ModemServices {
public:
    explicit ModemServices(modem_router::RouterFar &router);
    ~ModemServices();
    TestService &test() { return test_; }
    TimeService &time() { return time_; }
    AtfwdService &atfwd() { return *atfwd_; }
    DmsService &dms() { return *dms_; }
    DataServices &data() { return *data_; }
    UimService &uim() { return *uim_; }
    NasService &nas() { return *nas_; }
    WmsService &wms() { return *wms_; }
    EfsService &efs() { return *efs_; }
    PmappUsbService &pmapp_usb() { return *pmapp_usb_; }
    TmdService &tmd_modem() { return *tmd_modem_; }
    TmdService &tmd_adsp() { return *tmd_adsp_; }
    // The hosted service with that id, or null; all of them.
    Service *find(uint32_t service_id);
    std::vector<Service *> all();

private:
    TestService test_;
    TimeService time_;
    std::unique_ptr<AtfwdService> atfwd_;
    std::unique_ptr<DmsService> dms_;
    std::unique_ptr<DataServices> data_;
    std::unique_ptr<UimService> uim_;
    std::unique_ptr<NasService> nas_;
    std::unique_ptr<WmsService> wms_;
    std::unique_ptr<EfsService> efs_;
    std::unique_ptr<PmappUsbService> pmapp_usb_;
    std::unique_ptr<TmdService> tmd_modem_, tmd_adsp_;
};

}  // namespace modem_svc

class SimControlSocket;

namespace modem_svc {
// Adds "time-ind <base> <ms>", "atfwd" and "service" to a control socket.
void add_commands(SimControlSocket &ctl, ModemServices &services);
void add_atfwd_commands(SimControlSocket &ctl, ModemServices &services);
}  // namespace modem_svc
