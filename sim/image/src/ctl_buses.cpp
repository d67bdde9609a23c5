// apps.ctl "i2c", "spi" and "spmi".
#include "ctl_buses.h"

#include <stdio.h>

#include <iterator>
#include <memory>

#include "ctl_kernel.h"
#include "i2c_api.h"
#include "spmi_bus.h"
#include "zvapi_i2c.h"
#include "zvapi_spi.h"
#include "zvup_regs.h"

namespace ctl_buses {

namespace {

// Runs single I2C and SPI transfers for the control socket and reports the SPMI bus. A command's
// text is parsed on the calling thread, the request is copied into a job for the kernel worker,
// and the job opens the instance, transfers, closes it and leaves a text behind. That text gives
// the numeric result, its name from the tables here, the byte counts and the bytes read in hex.
// False is returned for a parse error or an unanswered job, not for a failed transfer.
struct CodeName {
    int32_t code;
    const char *name;
};

constexpr CodeName kI2cNames[] = {
    {ZVAPI_I2CM_ERR_INVALID, "neither read nor write"},
    {ZVAPI_I2CM_ERR_INSTANCE, "no such instance"},
    {ZVAPI_I2CM_ERR_ATTACH, "no device on the instance"},
    {ZVAPI_I2CM_ERR_OPEN, "open failed"},
    {ZVAPI_I2CM_ERR_MODULE_BUFFER, "buffer outside the module"},
    {ZVAPI_I2CM_ERR_POWER_ON, "power on failed"},
    {int32_t(I2CDEV_ERR_POWER_STATE), "instance not powered"},
    {int32_t(I2CDEV_ERR_BUS_BUSY), "bus busy"},
    {int32_t(I2CDEV_ERR_BUS_NOT_IDLE), "bus not idle after the stop"},
    {int32_t(I2CDEV_ERR_ENGINE_BUSY), "engine held by SPI"},
};

// The bus's error bits of a status result, most telling first.
constexpr CodeName kI2cStatusBits[] = {
    {int32_t(ZVUP_I2C_ST_ADDR_NACK), "address not acknowledged"},
    {int32_t(ZVUP_I2C_ST_DATA_NACK), "data not acknowledged"},
    {int32_t(ZVUP_I2C_ST_ARB_LOST), "arbitration lost"},
    {int32_t(ZVUP_I2C_ST_BAD_TAG), "bad tag"},
};

constexpr CodeName kSpiNames[] = {
    {ZVAPI_SPIM_ERR_INVALID, "bad instance, mode or buffer"},
    {ZVAPI_SPIM_ERR_CONFIG, "bad configuration"},
    {ZVAPI_SPIM_ERR_TRANSFER, "transfer failed"},
    {ZVAPI_SPIM_ERR_ATTACH, "no device on the instance"},
    {ZVAPI_SPIM_ERR_POWER_ON, "power on failed"},
};

std::string named(const char *name) { return std::string(" (") + name + ")"; }

// Zero is success and gets no name, so the answer reads "result 0 written ..."; a code missing
// from the table still gets " (unknown)".
std::string lookup(const CodeName *table, size_t n, int32_t result) {
    if (result == 0) return "";
    for (size_t k = 0; k < n; ++k)
        if (table[k].code == result) return named(table[k].name);
    return named("unknown");
}

}  // namespace

std::string i2c_result_name(int32_t result) {
    const uint32_t u = uint32_t(result);
    // The top four bits tell the kind of result and the bits below carry details, so these codes
    // cannot be found by equality in the table and must be tested first.
    if ((u & 0xF0000000u) == I2CDEV_ERR_STATUS) {
        // The first matching row wins: with both the address and the data bit set, only "address
        // not acknowledged" is printed.
        for (const CodeName &b : kI2cStatusBits)
            if (u & uint32_t(b.code)) return named(b.name);
        return named("bus error");
    }
    if ((u & 0xF0000000u) == I2CDEV_ERR_ABORTED) return named("timed out, bus cleared");
    // The engine's error flags ride on its code's low byte.
    if ((u & 0xFFFFFF00u) == I2CDEV_ERR_ENGINE) return named("engine error");
    return lookup(kI2cNames, std::size(kI2cNames), result);
}

std::string spi_result_name(int32_t result) { return lookup(kSpiNames, std::size(kSpiNames), result); }

}  // namespace ctl_buses

namespace {

using namespace ctl_buses;

// The write, then the read, each one transfer on a kernel thread.
std::string run_i2c(const I2cRequest &req) {
    dal_device_handle h = nullptr;
    int32_t result = zvapi_I2CM_Open(req.instance, &h);
    uint32_t written = 0;
    std::vector<uint8_t> got;
    if (result == 0) {
        zvapi_I2CM_Config cfg{100, req.address, 0, 0, 0, 0};
        if (req.has_write) {
            // The descriptor's pointer also serves for reads and so needs writable memory, while
            // the request is const; hence the copy.
            std::vector<uint8_t> w = req.write;
            const zvapi_I2CM_Descriptor d{w.data(), uint32_t(w.size()), 0, ZVAPI_I2CM_FLAG_WRITE};
            result = zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr);
            if (result == 0) written = uint32_t(w.size());
        }
        // The read is skipped after a failed write, so the result printed is the write's code,
        // with "written 0 read 0".
        if (result == 0 && req.has_read) {
            got.assign(req.read, 0);
            const zvapi_I2CM_Descriptor d{got.data(), req.read, 0, ZVAPI_I2CM_FLAG_READ};
            result = zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr);
            // The buffer was filled with zeros beforehand; emptying it keeps those from being
            // printed as data from the device.
            if (result != 0) got.clear();
        }
        // Reached whenever the open succeeded, whichever transfer failed, so the handle is given
        // back on each of those paths.
        zvapi_I2CM_Close(h);
    }
    char line[96];
    snprintf(line, sizeof line, " written %u read %u\n", written, uint32_t(got.size()));
    std::string out = "result " + std::to_string(result) + i2c_result_name(result) + line;
    if (!got.empty()) out += hex(got) + "\n";
    return out;
}

bool i2c(const std::string &args, std::string &out) {
    I2cRequest req;
    std::string error;
    if (!parse_i2c(args, &req, &error)) {
        out = error;
        return false;
    }
    // The text is shared with the job because the wait can end after 10 seconds while the job is
    // still to run or running; it then writes to memory it co-owns, not to a dead stack frame. The
    // request is captured by value for the same reason.
    auto text = std::make_shared<std::string>();
    if (!ctl_run_in_kernel([text, req] { *text = run_i2c(req); }, 10000)) {
        out = "the firmware did not answer\n";
        return false;
    }
    // A transfer that failed still counts as an answered command; its code is in the text.
    out = *text;
    return true;
}

}  // namespace

// One full-duplex transfer at 1 MHz, 8-bit words, chip select 0.
std::string run_spi(const SpiRequest &req) {
    dal_device_handle h = nullptr;
    int32_t result = zvapi_SPIM_Open(req.instance, &h);
    std::vector<uint8_t> got;
    if (result == 0) {
        // If power on fails, the transfer and the power off are both skipped, but the handle is
        // still closed below.
        result = zvapi_SPIM_Power_On(h);
        if (result == 0) {
            const zvapi_SPIM_Config cfg{req.mode, 0, 0, 8, 0, 0, 1000000, 1000, 0, 0};
            // Full duplex brings in one byte for each byte sent, so the receive buffer has the
            // length of the request.
            got.assign(req.bytes.size(), 0);
            const zvapi_SPIM_Descriptor d{got.data(), req.bytes.data(), uint32_t(req.bytes.size())};
            result = zvapi_SPIM_Full_Duplex(h, &cfg, &d, 1, nullptr, nullptr);
            if (result != 0) got.clear();
            zvapi_SPIM_Power_Off(h);
        }
        zvapi_SPIM_Close(h);
    }
    char line[96];
    // The count is all or nothing: a failed transfer prints 0 written, however far it got.
    snprintf(line, sizeof line, " written %u read %u\n", result == 0 ? uint32_t(req.bytes.size()) : 0u,
             uint32_t(got.size()));
    std::string out = "result " + std::to_string(result) + spi_result_name(result) + line;
    if (!got.empty()) out += hex(got) + "\n";
    return out;
}

bool spi(const std::string &args, std::string &out) {
    SpiRequest req;
    std::string error;
    if (!parse_spi(args, &req, &error)) {
        out = error;
        return false;
    }
    auto text = std::make_shared<std::string>();
    if (!ctl_run_in_kernel([text, req] { *text = run_spi(req); }, 10000)) {
        out = "the firmware did not answer\n";
        return false;
    }
    out = *text;
    return true;
}

std::string spmi_text() {
    std::string text(4096, '\0');
    // The report fills the buffer and its return value becomes the length, which cuts off the
    // unused zero bytes.
    text.resize(spmi_report(&text[0], uint32_t(text.size())));
    return text;
}

void add_bus_commands(SimControlSocket &ctl) {
    ctl.add("spmi", "the SPMI bus: its last transactions, failures and result counters", [](std::string &out) {
        return ctl_report_in_kernel(spmi_text, 5000, out);
    });
    ctl.add("spi", "N MODE HEX...: one full-duplex transfer of the bytes on SPI instance N in mode MODE (0..3), "
                   "chip select 0, printing the bytes read",
            spi);
    ctl.add("i2c", "N ADDR [write HEX...] [read COUNT]: on I2C instance N, write the bytes to slave ADDR, "
                   "then read COUNT bytes from it (one transfer each)",
            i2c);
}
