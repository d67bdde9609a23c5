/*
 * The modem's own identity, SIM card and cell, and the services that
 * answer for them (zvmi_dms_ids.h, zvmi_uim_ids.h, zvmi_nas_ids.h):
 *
 * - device management's identity queries (0x21..0x26, 0x2C, 0x51, 0x6B,
 *   0x75), answered from the identity (DmsService hosts them);
 * - the SIM (0x0B): reads of transparent files (0x20), the ICCID (0x2FE2
 *   under 3F00, sessions 6 and 0) and the IMSI (0x6F07 under 3F00 7FFF, session
 *   0), held as a card stores them;
 * - the card's power (0x30 down, 0x31 up, slot 1): a card powered down
 *   lists no applications;
 * - network access (0x03): system information (0x4D), signal information
 *   (0x4F), the serving system (0x24), the band in use (0x31), transmit and
 *   receive power (0x5A) and the network's time (0x7D) of the cell.
 *
 * The defaults are one table (device_defaults()); tests and modem.ctl
 * change them, and may store records no real card or cell would give.
 */
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modem_services.h"

namespace modem_svc {

constexpr uint16_t kErrNoSuchFile = 94;
constexpr uint16_t kErrNoNetwork = 13;

struct Identity {
    std::string manufacturer, model, hw_rev, fw_rev, msisdn, esn, imei;
    std::string sw_version, sw_version_ext, modem_build;
    uint8_t power_status = 0, battery_level = 0;
    uint8_t priority = 0, loaded = 0;
};

struct CellState {
    enum class Radio : uint8_t { none, gsm, wcdma, lte };
    Radio radio = Radio::lte;
    bool in_service = true;             // full service in CS+PS, else limited
    uint32_t ciot_mode = 2;             // LTE: 2 M1, 3 NB1
    std::array<uint8_t, 3> mcc{}, mnc{};   // digit characters; the MNC's third 0xFF for two digits
    uint32_t cell_id = 0;
    uint16_t area_code = 0;             // TAC, or LAC
    bool roaming = false;
    int8_t rssi = 0, rsrq = 0;
    int16_t rsrp = 0, snr = 0;
    int8_t time_zone = 0;               // quarter hours
    uint8_t daylight_saving = 0;        // hours
    uint16_t pci = 0, earfcn = 0;       // the LTE serving cell
    uint16_t band_code = 122;           // the band in use as band information codes it (LTE 120 + band - 1 ...)
    uint8_t rrc_state = 0, emm_state = 0;
    uint32_t timing_advance = 0;
    // Power in tenths of dBm: transmit (reported while the RRC state is
    // connected) and the two receive chains (a chain not tuned is not
    // reported).
    int16_t tx_power = 0;
    int16_t rx_power[2] = {0, 0};
    bool rx_tuned[2] = {false, false};
    // The universal time the network last told, in seconds since 1970 (0:
    // none told).
    int64_t network_utc = 0;
};

struct DeviceDefaults {
    Identity identity;
    std::string iccid, imsi;            // digits
    CellState cell;
};
const DeviceDefaults &device_defaults();

// The files as a card stores them: the ICCID's digits in swapped nibbles
// (an odd count padded with 0xF); the IMSI file {length, parity nibble and
// first digit, then two digits a byte, low nibble first}.
std::vector<uint8_t> iccid_file(const std::string &digits);
std::vector<uint8_t> imsi_file(const std::string &digits);
// "208" -> {'2','0','8'}; "01" -> {'0','1',0xFF}.
std::array<uint8_t, 3> plmn_digits(const std::string &digits);

class UimService {
public:
    explicit UimService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }
    // A file's content (file id 0x2FE2 or 0x6F07), as stored.
    void set_file(uint16_t file_id, const std::vector<uint8_t> &content);
    std::vector<uint8_t> file(uint16_t file_id);
    // The card's applications {type, state, PIN1 state} as the card status
    // lists them (by default one USIM, ready, its PIN1 state unknown).
    struct App {
        uint8_t type = 0, state = 0, pin1 = 0;
    };
    void set_apps(const std::vector<App> &apps);
    std::vector<App> apps();
    // Whether the card is powered, how many power requests were carried
    // out, and the last power-up's hot-swap flag (-1 when it had none).
    bool powered();
    uint32_t power_requests();
    int last_hot_swap_flag();
    std::string describe();

private:
    void power(const Request &req, Reply &reply, bool up);
    std::mutex mu_;
    std::map<uint16_t, std::vector<uint8_t>> files_;
    std::vector<App> apps_;
    bool powered_ = true;
    uint32_t power_requests_ = 0;
    int hot_swap_flag_ = -1;
    std::unique_ptr<Service> svc_;
};

class NasService {
public:
    explicit NasService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }
    // Data-system determination, which answers from the same cell.
    Service &dsd() { return *dsd_; }
    CellState cell();
    // Whether the radio is online (not in low-power mode); while it is not,
    // the cell location query fails. Online when no source is set.
    void set_online_source(std::function<bool()> online);
    bool radio_online();
    // Told of the packet-service domain a selection set asks for: CIoT
    // preference 4 detaches from the packet service (false), 3 attaches
    // (true).
    void set_packet_service_sink(std::function<void(bool attach)> sink);
    // The system-selection preferences (0x34, set by 0x33).
    struct SelectionPrefs {
        uint16_t mode = 0;
        uint32_t ciot_lte = 0, m1_bands = 0, nb1_bands = 0;
        std::vector<uint32_t> rat_order;
    };
    SelectionPrefs selection();
    // eDRX by CIoT mode (2 M1, 3 NB1), as set by 0xC0.
    struct Edrx {
        bool on = false;
        uint8_t cycle = 0, ptw = 0;
    };
    Edrx edrx(uint32_t ciot_mode);
    // A new cell: clients registered for them get the system and signal
    // indications of what changed.
    void set_cell(const CellState &c);
    std::string describe();
    // Time zone, serving cell location, preferences and eDRX: one line.
    std::string describe_details();

private:
    struct Registration {
        bool sys = false, sig = false;
    };
    std::mutex mu_;
    CellState cell_;
    std::function<bool()> online_;
    std::function<void(bool)> packet_service_;
    SelectionPrefs selection_;
    std::map<uint32_t, Edrx> edrx_;
    std::map<Address, Registration> registered_;
    std::set<Address> dsd_registered_;
    std::unique_ptr<Service> svc_;
    std::unique_ptr<Service> dsd_;
};

// Device management's identity messages, answered from what identity()
// holds at the time of the request.
std::vector<Message> dms_identity_messages(std::mutex &mu, Identity &identity);

class DataServices;   // modem_data.h
// The cell's radio words of "cell" (lost, found, signal, roam, set, rat):
// false when args are none of them or malformed.
bool nas_cell_command(NasService &nas, DataServices &data, const std::string &args);
// Adds "sim" to a control socket.
void add_sim_commands(SimControlSocket &ctl, UimService &uim);

}  // namespace modem_svc
