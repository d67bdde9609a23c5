/*
 * The modem's remote file get and put service (0x15): files of the modem's
 * own file system read (0x21) and written (0x20) whole by path, written
 * from the message layouts.
 *
 * The store holds the NV item files the application expects at boot
 * ("/nvm/num/550" the IMEI in its mobile-identity encoding, "/nvm/num/5153",
 * the manual-search and assistance-data feature-control items). A path
 * without its leading "/" names the same file as with it. A put into a
 * directory that holds no file yet is refused with ENOENT (2), a get of a
 * missing file too. With a store directory (modem_sim's run directory) the
 * files are kept there, one file each, and read back at the next start.
 *
 * Knobs (modem.ctl efs fail ...): every request answered with an errno
 * (0..30, the errno item present), gets answered without their data item,
 * or the service withdrawn ("not available").
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modem_services.h"

namespace modem_svc {

class EfsService {
public:
    static constexpr int32_t kENOENT = 2, kEINVAL = 12, kENAMETOOLONG = 17;

    EfsService(modem_router::RouterFar &router, const std::string &imei);
    Service &service() { return *svc_; }

    // Files kept in dir (made when missing) from now on; those already
    // there are read in over the preloaded ones.
    bool set_store_dir(const std::string &dir);
    std::optional<std::vector<uint8_t>> file(const std::string &path);
    void put(const std::string &path, const std::vector<uint8_t> &data);
    std::vector<std::string> paths();

    enum class Mode { normal, errno_answer, no_data, unavailable };
    void set_mode(Mode m, int32_t err = 0);
    Mode mode();

    // The requests taken so far (gets and puts), for tests.
    uint32_t requests();

    // Told the digits whenever the IMEI's item ("/nvm/num/550") is written
    // (or read in from the store directory) in its mobile-identity form:
    // the modem's identity follows its item.
    void set_imei_listener(std::function<void(const std::string &)> listener);

private:
    static std::string normal(const std::string &path);
    void save(const std::string &path, const std::vector<uint8_t> &data);

    std::mutex mu_;
    std::map<std::string, std::vector<uint8_t>> files_;
    std::string dir_;
    Mode mode_ = Mode::normal;
    int32_t errno_ = 0;
    uint32_t requests_ = 0;
    std::function<void(const std::string &)> imei_listener_;
    std::unique_ptr<Service> svc_;
};

// The IMEI's nine bytes as NV item 550 holds them: 0x08, then the first
// digit over 0xA, then the other fourteen two a byte, the earlier digit in
// the low nibble. Empty for a text that is not 15 digits.
std::vector<uint8_t> imei_item(const std::string &digits);
// The 15 digits of such an item; empty for bytes that are not one.
std::string imei_of_item(const std::vector<uint8_t> &item);

void add_efs_commands(SimControlSocket &ctl, EfsService &efs);

}  // namespace modem_svc
