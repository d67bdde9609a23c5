// The interconnect of "/core/buses/icb/arb": two buses, every master and
// slave the power processor's (their votes go to it), and a route for each
// pair the drivers vote on.
#include "dalconfig_tables.h"

namespace dalconfig {

namespace {

// Masters.
constexpr uint32_t kCpu = 1;         // the application processor ("/core/cpu/bus")
constexpr uint32_t kPeriph = 20;     // the peripheral block: UARTs and SPI
constexpr uint32_t kCrypto = 23;     // the crypto engine
constexpr uint32_t kBridge = 30;     // the peripheral bus's way into memory
constexpr uint32_t kTrace = 35;      // the trace sink's memory writer
constexpr uint32_t kSerial = 41;     // the serial engines (SPI's configuration names it)
// Slaves.
constexpr uint32_t kCryptoCfg = 0;   // the crypto engine's registers
constexpr uint32_t kPeriphCfg = 1;   // the peripheral block's registers
constexpr uint32_t kBridgeSlave = 30;
constexpr uint32_t kDdr = 512;       // external memory

constexpr icb_hop k_cpu_ddr[] = {{kCpu, kDdr}};
constexpr icb_hop k_periph_cfg[] = {{kPeriph, kPeriphCfg}};
constexpr icb_hop k_crypto_cfg[] = {{kCrypto, kCryptoCfg}};
constexpr icb_hop k_periph_ddr[] = {{kPeriph, kBridgeSlave}, {kBridge, kDdr}};
constexpr icb_hop k_trace_ddr[] = {{kTrace, kDdr}};
// SPI's vote names slave 0; it rides the peripheral bus to the engines'
// registers.
constexpr icb_hop k_serial_periph[] = {{kSerial, kPeriphCfg}};

}  // namespace

const icb_bus_def k_icb_buses[] = {
    {"/bus/periph", 0x00500000, 0x00011000, ICB_BUS_NETWORK, 1, 0, 0, 0, 19200, 1, "/clk/pcnoc", 8, 0, 0, 0, nullptr},
    {"/bus/memory", 0x00400000, 0x00040000, ICB_BUS_MEMORY, 1, 0, 0, 0, 19200, 1, "/clk/ddrbus", 8, 0, 0, 0, nullptr},
};
const icb_master_def k_icb_masters[] = {
    {"/node/master/cpu", kCpu, 1, 1, 0, 0, nullptr, nullptr},
    {"/node/master/periph", kPeriph, 0, 1, 0, 0, nullptr, nullptr},
    {"/node/master/crypto", kCrypto, 0, 1, 0, 0, nullptr, nullptr},
    {"/node/master/bridge", kBridge, 0, 1, 0, 0, nullptr, nullptr},
    {"/node/master/trace", kTrace, 1, 1, 0, 0, nullptr, nullptr},
    {"/node/master/serial", kSerial, 0, 1, 0, 0, nullptr, nullptr},
};
const icb_slave_def k_icb_slaves[] = {
    {"/node/slave/crypto_cfg", kCryptoCfg, 0, 1, 0, nullptr, 0, 0},
    {"/node/slave/periph_cfg", kPeriphCfg, 0, 1, 0, nullptr, 0, 0},
    {"/node/slave/bridge", kBridgeSlave, 0, 1, 0, nullptr, 0, 0},
    {"/node/slave/ddr", kDdr, 1, 1, 0, nullptr, 0, 0},
};
// Sorted by {slave, master}.
const icb_route k_icb_route_list[] = {
    {kCrypto, kCryptoCfg, 1, k_crypto_cfg},
    {kSerial, kCryptoCfg, 1, k_serial_periph},
    {kPeriph, kPeriphCfg, 1, k_periph_cfg},
    {kCpu, kDdr, 1, k_cpu_ddr},
    {kPeriph, kDdr, 2, k_periph_ddr},
    {kTrace, kDdr, 1, k_trace_ddr},
};
const icb_route_tree k_icb_routes = {6, k_icb_route_list};
const char *const k_icb_clocks[] = {"/clk/pcnoc", "/clk/ddrbus"};

}  // namespace dalconfig
