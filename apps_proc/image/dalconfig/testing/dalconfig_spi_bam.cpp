// The device configuration with BAM on for SPI instances 1 and 2 (2 with
// its settings as command elements): the shipped database with those
// devices' sections changed.
#include "dalconfig_spi_bam.h"

#include "dalconfig_devices.h"

namespace {

using namespace dalconfig;

constexpr devcfg::prop k_bam_on[] = {number("SW_ENABLE_BAM", 1)};
constexpr devcfg::prop k_bam_commands[] = {number("SW_ENABLE_BAM", 1), number("USE_CMD_DESCRIPTORS", 1)};
constexpr auto k_spi1 = devcfg::changed(k_spi1_props, k_bam_on);
constexpr auto k_spi2 = devcfg::changed(k_spi2_props, k_bam_commands);

constexpr devcfg::device k_sections[] = {numbered(0x2000048, k_spi1), numbered(0x20000B9, k_spi2)};
constexpr auto k_bam_devices = devcfg::replaced(k_devices, k_sections);
using bam_db = devcfg::database<k_bam_devices>;

const dal_props_db k_db = bam_db::db(k_structs.data());
const dal_db_select k_select[] = {{0x2013, &k_db, {}}, {0, nullptr, {}}};

}  // namespace

extern "C" const dal_db_select *dalconfig_spi_bam_select(void) { return k_select; }
