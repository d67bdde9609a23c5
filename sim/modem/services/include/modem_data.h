/*
 * The modem's data services on a simulated cell (zvmi_data_ids.h):
 *
 * - wireless data (0x01): binding a client to a multiplexed port (0xA2),
 *   calls started (0x20, answered after the handler returns, or held until
 *   released) and stopped (0x21), aborting a start not answered yet (0x02;
 *   error 22 once it was answered), packet statistics of the call's context
 *   (0x24, 0x86), bearer technology (0x37, 0x91), extended IPv6 addresses
 *   (0xE3), transfer status (0xD5), rate control (0xFA error 3, 0xF9 not
 *   enabled), event-report registration (0x01). The packet service status
 *   (0x22) follows each start and stop; event reports (0x01), transfer
 *   status (0x8C) and rate changes (0xBB) go out on demand.
 * - non-IP data (0x48), internal IPv6 (0x49), the data-port mapper (0x2F),
 *   data format (0x1A) and data filters (0x30).
 *
 * The cell: up to four links, each one packet-data context. A start for an
 * APN no link carries takes the first free link; the same APN from
 * another client shares that link and its address (answered with verbose
 * reason 236 when that client's family is up already). A link is made
 * (Hooks::up) by its first call and removed (Hooks::down) with its last.
 * Every call is {5, 0}'s: addresses 10.0.2.15/24 (another host of
 * 10.0.2.0/24 when set for the link), gateway 10.0.2.2, DNS 10.0.2.3, IPv6
 * fec0::15/64, gateway fec0::2, DNS fec0::3, MTU 1500.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modem_services.h"

namespace modem_svc {

constexpr uint32_t kLinks = 4;
constexpr uint32_t kDefaultAddress4 = 0x0A00020F;   // 10.0.2.15

// Errors the data services answer with.
constexpr uint16_t kErrInternal = 3;          // also: not supported
constexpr uint16_t kErrInvalidHandle = 2;
constexpr uint16_t kErrNoCall = 15;           // out of call
constexpr uint16_t kErrCallFailed = 14;
constexpr uint16_t kErrInvalidTxn = 22;
constexpr uint16_t kErrInvalidArg = 48;
constexpr uint16_t kErrNoLink = 29;           // no free link
constexpr uint16_t kErrFlowSuspended = 44;

class DataServices {
public:
    struct Counters {
        uint64_t tx_pkts = 0, rx_pkts = 0, tx_bytes = 0, rx_bytes = 0, tx_dropped = 0, rx_dropped = 0;
    };
    // What a link is tied to (the packet network's contexts); each may be empty.
    struct Hooks {
        // The link's IPv4 address (host order) with it.
        std::function<bool(uint32_t link, const std::string &apn, uint32_t address4)> up;
        std::function<void(uint32_t link)> down;
        std::function<Counters(uint32_t link)> counters;
    };
    struct Call {
        Address client;
        uint32_t handle = 0;
        uint32_t link = 0;
        uint8_t family = 4;       // 4, 6 or 8
        std::string apn;
        uint16_t txn = 0;         // of its start
        bool answered = false;
    };
    struct Rule {
        uint8_t ip_version = 0;
        uint32_t protocol = 0;
        uint64_t mask = 0;        // of the protocol's port information
        uint16_t dst_port = 0, dst_range = 0;
        uint32_t handle = 0;
        bool exception = false;   // added by 0x38
    };
    struct DataFormat {
        std::map<uint8_t, uint32_t> values;   // request TLV -> value, as last set
        std::optional<uint32_t> answer_dl_agg; // answered instead of the sent one
    };

    explicit DataServices(modem_router::RouterFar &router);
    ~DataServices();
    void set_hooks(Hooks hooks);

    Service &wds() { return *wds_; }
    Service &nipd() { return *nipd_; }
    Service &dins() { return *dins_; }
    Service &dpm() { return *dpm_; }
    Service &wda() { return *wda_; }
    Service &dfs() { return *dfs_; }
    std::vector<Service *> all();

    // ---- the cell ----
    bool attached();
    // Detaching disconnects every call and fails later starts.
    void detach();
    void attach();
    // The next start (of this IP family preference 4, 6 or 8; 0: of any)
    // fails with this verbose reason {type, reason}.
    void fail_next_start(uint16_t type, uint16_t reason, uint8_t family = 0);
    // Disconnects the link's calls (with this reason); false when none.
    bool drop(uint32_t link, uint16_t type = 3, uint16_t reason = 36);
    // The IPv4 address (host order) the link's calls get from their next
    // connection on: a host of 10.0.2.0/24 other than .0, .2, .3 and .255
    // (false, nothing changed, for any other). Calls up keep theirs.
    bool set_address4(uint32_t link, uint32_t address);
    uint32_t address4(uint32_t link);
    // Starts wait (unanswered) until released; what was released.
    void hold_starts(bool on);
    size_t release_starts();
    std::vector<Call> calls();
    // The mux ids wireless-data clients bound themselves to (0xA2), by client.
    std::vector<uint8_t> bound_mux_ids();
    // "cell attached|detached", then one line per link in use.
    std::string describe();

    // ---- the APN table (0xED..0xF1) ----
    struct ApnEntry {
        uint8_t type = 0;
        std::string name, user, password;
        uint8_t auth = 0;   // 0 none, 1 PAP, 2 CHAP, 3 PAP or CHAP
    };
    static constexpr size_t kApnEntries = 8;
    std::vector<ApnEntry> apns();
    // The table as data profiles, one line each: index, APN, PDP type,
    // authentication and user name (never the password).
    // Then one line "3gpp INDEX apn \"NAME\"" for each 3GPP profile whose APN
    // a client set (0x28).
    std::string describe_profiles();
    // The APN a client set for that 3GPP profile, if any.
    std::optional<std::string> profile_apn(uint8_t index);
    // An entry as a client's add would make it: false when the name is
    // there already or the table is full.
    bool add_apn(const ApnEntry &e);
    // The last modification (0xEE) taken, each item as it came (tests).
    struct ApnModify {
        uint8_t type = 0;
        std::string name;
        std::optional<uint8_t> new_type, auth_pref;
        std::optional<std::string> new_name, user, password;
    };
    std::optional<ApnModify> last_apn_modify();
    // "NAME type N" per entry (never the credentials), or "no APNs".
    std::string describe_apns();

    // ---- on demand ----
    // Statistics event report (0x01) to the link's clients: those with a
    // call on it and those bound to its port; how many got it.
    size_t event_report(uint32_t link, const Counters &c);
    // The same with the link's counters as the packet network keeps them.
    size_t event_report(uint32_t link);
    size_t xfer_status(uint32_t status);     // 0x8C to every WDS client
    size_t rate_change(uint32_t tx, uint32_t rx);   // 0xBB to every WDS client

    // ---- inspection and settings of the other services ----
    // A control channel the port mapper was asked to bind (0x20) with the
    // endpoint its messages are for; 0x21 releases it.
    struct ControlPort {
        std::string name;
        uint32_t ep_type = 0, iface_id = 0;
    };
    using ControlHook = std::function<void(const ControlPort &port, bool bound)>;
    // Called before the answer to each open naming a control port (true)
    // and after the answer to each close (false).
    void set_control_hook(ControlHook hook);
    std::vector<ControlPort> control_ports();
    // {5, 0}, or the endpoint of a bound control port.
    bool endpoint_known(uint32_t type, uint32_t iface);
    uint32_t ports_opened();
    uint32_t ports_closed();
    // The next n port opens fail (error 3).
    void fail_port_opens(uint32_t n);
    std::vector<Rule> rules();
    DataFormat data_format();
    void answer_dl_agg(std::optional<uint32_t> value);
    void set_nipd_suspended(bool on);
    // Non-IP data goes to a UDP endpoint of the host instead of coming
    // back: each uplink message becomes one datagram to host:port, each
    // datagram that comes back a downlink message for the client that sent
    // last. False (nothing changed) for a host that is not an IPv4 address
    // or a socket that cannot be made. The default is the echo.
    bool set_nonip_relay(const std::string &host, uint16_t port);
    void set_nonip_echo();
    // A chip in virtual time in the same process as a relay whose endpoint
    // answers in real time: the relay holds the chip's clock from each
    // uplink message until the endpoint's answer went down, or until
    // answer_wait_ms of real time passed without a datagram (an endpoint
    // may stay silent), so that the chip's timers do not run out while the
    // host has yet to answer. For relays set afterwards; none by default
    // (the modem process runs in real time).
    struct RelayClock {
        std::function<void()> hold, release;
        uint32_t answer_wait_ms = 2000;
    };
    void set_relay_clock(RelayClock clock);
    // "relay HOST:PORT" or "echo".
    std::string nonip_mode();
    void set_splmn_rate(std::optional<uint32_t> rate);   // none: not enabled
    static constexpr uint32_t kInterconnect = 2048;

private:
    struct ClientState {
        std::optional<uint8_t> mux_id;
        bool bearer_reports = false;
        Counters baseline;
    };
    struct Held {
        Call call;
        Reply reply;
        bool share_236;
    };

    void host_wds(modem_router::RouterFar &router);
    void on_apn_change(const Request &req, Reply reply);
    // The data-path services beside wireless data, one function each.
    void host_others(modem_router::RouterFar &router);
    void host_dpm(modem_router::RouterFar &router);
    void host_wda(modem_router::RouterFar &router);
    void host_dfs(modem_router::RouterFar &router);
    void host_nipd(modem_router::RouterFar &router);
    void host_dins(modem_router::RouterFar &router);
    void on_start(const Request &req, Reply reply);
    void answer_start(const Call &call, Reply reply, bool share_236);
    void disconnect(const Call &call, uint16_t type, uint16_t reason);
    void remove_call_locked(uint32_t handle, std::vector<uint32_t> *freed);
    void free_links(const std::vector<uint32_t> &links);
    Counters counters(uint32_t link);
    void client_gone(const Address &client);

    std::mutex mu_;
    Hooks hooks_;
    bool attached_ = true;
    std::optional<std::pair<uint16_t, uint16_t>> fail_next_;
    uint8_t fail_next_family_ = 0;
    bool hold_ = false;
    std::vector<Held> held_;
    std::vector<Call> calls_;
    std::string link_apn_[kLinks];
    uint32_t link_addr4_[kLinks] = {kDefaultAddress4, kDefaultAddress4, kDefaultAddress4, kDefaultAddress4};
    uint32_t next_handle_ = 0x10000001;
    std::map<Address, ClientState> clients_;
    uint32_t ports_opened_ = 0;
    uint32_t ports_closed_ = 0;
    std::vector<ControlPort> control_ports_;
    ControlHook control_hook_;
    uint32_t port_fails_ = 0;
    std::vector<Rule> rules_;
    uint32_t next_filter_ = 1;
    DataFormat format_;
    bool nipd_suspended_ = false;
    std::optional<uint32_t> splmn_rate_;
    std::set<Address> nipd_registered_;
    RelayClock relay_clock_;
    std::vector<ApnEntry> apn_table_;
    std::map<uint8_t, std::string> profile_apns_;
    std::optional<ApnModify> last_modify_;

    std::unique_ptr<Service> wds_, nipd_, dins_, dpm_, wda_, dfs_;
    // Last, so that it stops before the services it answers through go.
    std::shared_ptr<class NonipRelay> relay_;
};

class NasService;   // modem_device.h
// Adds "cell" to a control socket; with the network-access service, also
// its radio words (lost, found, signal, roam, set, rat).
void add_data_commands(SimControlSocket &ctl, DataServices &data, NasService *nas = nullptr);
// "nonip relay HOST:PORT", "nonip echo", "nonip": the non-IP data path.
bool data_nonip_command(DataServices &data, const std::string &args, std::string &out);
// "pdn fail TYPE REASON", "pdn drop LINK [TYPE REASON]", "pdn address LINK
// IPV4": the words the packet network's "pdn" command hands on.
bool data_pdn_command(DataServices &data, const std::string &args, std::string &out);

}  // namespace modem_svc
