// The composition table: 61 valid rows of the 64. Each row lists its
// functions in instance order, its class counts (checked against the codes
// at start-up) and the port-map devices it provides.
#include <initializer_list>

#include "hsu_conf_sel.h"
#include "hsu_ids.h"

namespace {

// Short names that keep the rows below readable. The plain network codes are consecutive, NET1
// being 15 and NET8 22, so NET1 + n is the code of network function n + 1.
enum : uint8_t {
    DIAG = HSU_FUNC_DIAG, NMEA = HSU_FUNC_NMEA, SER3 = HSU_FUNC_SER3, SER4 = HSU_FUNC_SER4,
    SER5 = HSU_FUNC_SER5, SER6 = HSU_FUNC_SER6, DCI = HSU_FUNC_DCI, TRACE = HSU_FUNC_TRACE,
    MODEM = HSU_FUNC_MODEM, MODEM2 = HSU_FUNC_MODEM2, F13 = HSU_FUNC_F13,
    NET1 = 15, NET2, NET3, NET4, NET5, NET6, NET7, NET8,
    NETA = HSU_FUNC_NETA, NETB = HSU_FUNC_NETB, IPCR = HSU_FUNC_IPCR, LWIP = HSU_FUNC_LWIP, DPL = HSU_FUNC_DPL,
};

// Gives the order of the four numbers in a row's braces. Network covers NETA, NETB, IPCR, LWIP and
// DPL as well as NET1 to NET8: in row 53, NET1 and DPL make a network count of 2.
struct Counts {
    uint8_t serial, modem, network, type11;
};

// Builds one valid row. Position is the place in the array, while index and selection are separate
// numbers for lookups: position 6 has index 59 and selection 79. The codes must fit r.codes, and
// the ports must fit HSU_COMP_PORT_MAP.
constexpr hsu_composition_row row(uint8_t position, uint8_t index, uint8_t selection, uint8_t kind, Counts n,
                                  std::initializer_list<uint8_t> codes, std::initializer_list<uint16_t> port_map) {
    // Zeroes the whole row first, so code slots that the list does not fill stay 0, which readers
    // take as empty.
    hsu_composition_row r{};
    r.index = index;
    r.selection = selection;
    // Derived from the position, not from the index or selection, so moving a row within the table
    // changes the product id it stands for.
    r.product_id = uint16_t(HSU_PRODUCT_ID_OF_ROW(position));
    r.kind = kind;
    r.counts[HSU_COUNT_SERIAL] = n.serial;
    r.counts[HSU_COUNT_MODEM] = n.modem;
    r.counts[HSU_COUNT_NETWORK] = n.network;
    r.counts[HSU_COUNT_TYPE11] = n.type11;
    uint32_t i = 0;
    // Codes are packed from slot 0 in the order given. That order decides the instance numbers
    // within a class: SER5 before SER4 in row 28 makes SER5 serial instance 1 and SER4 instance 2.
    for (uint8_t c : codes) r.codes[i++] = c;
    // Empty port-map slots hold 0xFFFF, the last one 0.
    for (uint32_t s = 0; s + 1 < HSU_COMP_PORT_MAP; ++s) r.port_map[s] = 0xFFFFu;
    i = 0;
    // Overwrites the leading slots of the fill above. With {7, 4, 11}, slots 0 to 2 hold the
    // devices, and the slots after them keep their empty markers.
    for (uint16_t d : port_map) r.port_map[i++] = d;
    // Tells how many leading slots were given. It need not match the number of functions: row 11
    // has seven codes but four devices, and row 8 lists only device 11 for DIAG and NET1.
    r.port_map_count = uint16_t(port_map.size());
    r.valid = 1;
    return r;
}

// Builds a row that keeps its numbers and product id but has no functions or port-map devices. A
// lookup by product id can still return it, while lookups by selection or index pass it over.
constexpr hsu_composition_row invalid_row(uint8_t position, uint8_t index, uint8_t selection, uint8_t kind,
                                          uint8_t type11) {
    hsu_composition_row r = row(position, index, selection, kind, {0, 0, 0, type11}, {}, {});
    // Has to follow the call, because row() marks what it builds as valid.
    r.valid = 0;
    return r;
}

}  // namespace

// The first argument of an entry must equal its place in the array, since the product id comes
// from it. Functions alone do not identify a row: rows 14 and 30 have the same codes and kind but
// selections 28 and 51. The two blank entries at the end have valid 0 and fill the table up to
// HSU_COMP_ROWS. When adding a row, keep the four counts in step with the codes, and give it a
// selection and an index that no other valid row uses, or lookups by those numbers become
// ambiguous.
extern "C" const hsu_composition_row hsu_composition_table[HSU_COMP_ROWS] = {
    row(0, 0, 1, 0, {2, 1, 1, 0}, {DIAG, NMEA, MODEM, NET1}, {7, 9, 4, 11}),
    row(1, 1, 0, 0, {2, 1, 0, 0}, {DIAG, NMEA, MODEM}, {7, 9, 4}),
    row(2, 2, 10, 0, {3, 1, 1, 0}, {DIAG, NMEA, SER3, MODEM, NET1}, {7, 9, 4, 11}),
    invalid_row(3, 3, 255, 7, 1),
    row(4, 4, 5, 0, {1, 1, 0, 0}, {DIAG, MODEM}, {7, 4}),
    row(5, 5, 6, 0, {1, 1, 1, 0}, {DIAG, MODEM, NET1}, {7, 4, 11}),
    row(6, 59, 79, 0, {2, 2, 1, 0}, {DIAG, NMEA, MODEM, MODEM2, NET1}, {7, 9, 4, 5, 11}),
    row(7, 62, 85, 0, {1, 2, 1, 0}, {DIAG, MODEM, MODEM2, NET1}, {7, 4, 5, 11}),
    row(8, 6, 15, 1, {1, 0, 1, 0}, {DIAG, NET1}, {11}),
    row(9, 7, 20, 0, {2, 1, 3, 0}, {DIAG, NMEA, MODEM, NET1, NET2, NET3}, {7, 9, 4, 11}),
    row(10, 10, 22, 0, {2, 1, 2, 0}, {DIAG, NMEA, MODEM, NET1, NET2}, {7, 9, 4, 11}),
    row(11, 11, 24, 0, {2, 1, 4, 0}, {DIAG, NMEA, MODEM, NET1, NET2, NET3, NET4}, {7, 9, 4, 11}),
    row(12, 12, 25, 0, {2, 1, 5, 0}, {DIAG, NMEA, MODEM, NET1, NET2, NET3, NET4, NET5}, {7, 9, 4, 11}),
    row(13, 13, 27, 5, {2, 1, 1, 0}, {DIAG, NMEA, MODEM, NETA}, {7, 9, 4, 11}),
    row(14, 8, 28, 2, {3, 1, 5, 0}, {DIAG, SER3, SER4, MODEM, NET1, NET2, NET3, NET4, NET5}, {7, 4, 11}),
    row(15, 9, 29, 2, {3, 2, 4, 0}, {DIAG, SER3, SER4, MODEM, F13, NET1, NET2, NET3, NET4}, {7, 4, 11}),
    row(16, 15, 31, 5, {2, 1, 1, 0}, {DIAG, SER3, MODEM, NETA}, {7, 4, 11}),
    row(17, 16, 32, 0, {2, 1, 1, 0}, {DIAG, SER3, MODEM, NET1}, {7, 4, 11}),
    row(18, 17, 33, 5, {3, 1, 1, 0}, {DIAG, SER3, SER4, MODEM, NETA}, {7, 4, 11}),
    row(19, 18, 34, 0, {3, 1, 1, 0}, {DIAG, SER3, SER4, MODEM, NET1}, {7, 4, 11}),
    row(20, 19, 35, 0, {2, 1, 1, 0}, {DIAG, SER4, MODEM, NET1}, {7, 4, 11}),
    row(21, 14, 30, 6, {2, 1, 5, 0}, {DIAG, NMEA, MODEM, NET1, NET2, NET3, NET4, NET5}, {7, 9, 4, 11}),
    row(22, 20, 36, 5, {0, 0, 1, 0}, {NETA}, {11}),
    row(23, 21, 37, 5, {1, 0, 1, 0}, {NMEA, NETA}, {9, 11}),
    row(24, 22, 38, 5, {1, 0, 1, 0}, {SER3, NETA}, {11}),
    row(25, 23, 39, 5, {2, 0, 1, 0}, {SER3, SER4, NETA}, {11}),
    row(26, 24, 40, 0, {1, 1, 8, 0}, {DIAG, MODEM, NET1, NET2, NET3, NET4, NET5, NET6, NET7, NET8}, {7, 4, 11}),
    row(27, 25, 41, 0, {1, 1, 6, 0}, {DIAG, MODEM, NET1, NET2, NET3, NET4, NET5, NET6}, {7, 4, 11}),
    row(28, 26, 42, 0, {3, 2, 4, 0}, {DIAG, SER5, SER4, MODEM, F13, NET1, NET2, NET3, NET4}, {7, 4, 11}),
    row(29, 27, 43, 2, {2, 2, 2, 0}, {DIAG, SER4, MODEM, F13, NET1, NET2}, {7, 4, 11}),
    row(30, 28, 51, 2, {3, 1, 5, 0}, {DIAG, SER3, SER4, MODEM, NET1, NET2, NET3, NET4, NET5}, {7, 4, 11}),
    row(31, 29, 52, 2, {3, 2, 4, 0}, {DIAG, SER3, SER4, MODEM, F13, NET1, NET2, NET3, NET4}, {7, 4, 11}),
    row(32, 30, 44, 0, {2, 1, 2, 0}, {DIAG, SER3, MODEM, NETA, NETB}, {7, 4, 11}),
    row(33, 31, 45, 0, {3, 1, 2, 0}, {DIAG, SER3, SER4, MODEM, NETA, NETB}, {7, 4, 11}),
    row(34, 32, 46, 0, {1, 0, 2, 0}, {SER3, NETA, NETB}, {11}),
    row(35, 33, 47, 0, {2, 0, 2, 0}, {SER3, SER4, NETA, NETB}, {11}),
    row(36, 34, 48, 2, {3, 2, 2, 0}, {DIAG, SER3, SER4, MODEM, F13, NET1, NET2}, {7, 4, 11}),
    row(37, 35, 50, 0, {2, 1, 4, 0}, {DIAG, SER4, MODEM, NET1, NET2, NET3, NET4}, {7, 4, 11}),
    row(38, 36, 49, 0, {3, 1, 5, 0}, {DIAG, SER4, TRACE, MODEM, NET1, NET2, NET3, NET4, NET5}, {7, 4, 11}),
    row(39, 37, 53, 6, {2, 1, 1, 0}, {DIAG, SER4, MODEM, NET1}, {7, 4, 11}),
    row(40, 38, 54, 2, {3, 2, 3, 0}, {DIAG, SER3, SER4, MODEM, F13, NET1, NET2, IPCR}, {7, 4, 11}),
    row(41, 39, 55, 2, {5, 2, 3, 0}, {DIAG, DCI, SER3, SER4, TRACE, MODEM, F13, NET1, NET2, IPCR}, {7, 4, 11}),
    row(42, 40, 56, 0, {2, 1, 2, 0}, {DIAG, SER4, MODEM, NET1, NET2}, {7, 4, 11}),
    row(43, 41, 57, 0, {2, 1, 3, 0}, {DIAG, SER4, MODEM, NET1, NET2, LWIP}, {7, 4, 11}),
    row(44, 42, 58, 2, {3, 2, 0, 0}, {DIAG, SER3, SER4, MODEM, F13}, {7, 4, 11}),
    row(45, 43, 59, 2, {3, 2, 1, 0}, {DIAG, SER3, SER4, MODEM, F13, IPCR}, {7, 4, 11}),
    row(46, 44, 60, 3, {5, 2, 1, 0}, {DIAG, DCI, SER3, SER4, TRACE, MODEM, F13, IPCR}, {7, 4, 11}),
    row(47, 45, 61, 4, {3, 2, 2, 0}, {DIAG, SER3, SER4, MODEM, F13, NET1, NET2}, {7, 4, 11}),
    row(48, 46, 62, 4, {3, 2, 3, 0}, {DIAG, SER3, SER4, MODEM, F13, NET1, NET2, IPCR}, {7, 4, 11}),
    row(49, 47, 63, 4, {5, 2, 3, 0}, {DIAG, DCI, SER3, SER4, TRACE, MODEM, F13, NET1, NET2, IPCR}, {7, 4, 11}),
    row(50, 48, 64, 0, {2, 1, 1, 0}, {DIAG, SER4, MODEM, NET1}, {7, 4, 11}),
    row(51, 49, 65, 0, {3, 1, 1, 0}, {DIAG, SER4, TRACE, MODEM, NET1}, {7, 4, 11}),
    row(52, 50, 66, 0, {3, 1, 1, 0}, {DIAG, SER4, TRACE, MODEM, NET1}, {7, 4, 11}),
    row(53, 51, 67, 0, {3, 1, 2, 0}, {DIAG, SER4, TRACE, MODEM, NET1, DPL}, {7, 4, 11}),
    row(54, 53, 69, 0, {2, 1, 1, 0}, {DIAG, TRACE, MODEM, NET1}, {7, 4, 11}),
    row(55, 54, 71, 0, {2, 1, 2, 0}, {DIAG, NMEA, MODEM, NET1, DPL}, {7, 4, 11}),
    row(56, 55, 72, 0, {2, 1, 2, 0}, {DIAG, SER4, MODEM, NET1, DPL}, {7, 4, 11}),
    row(57, 56, 76, 0, {3, 1, 1, 0}, {DIAG, NMEA, TRACE, MODEM, NET1}, {7, 4, 11}),
    row(58, 57, 77, 0, {3, 1, 1, 0}, {DIAG, NMEA, TRACE, MODEM, NET1}, {7, 4, 11}),
    row(59, 60, 82, 0, {3, 1, 1, 0}, {DIAG, SER3, SER5, MODEM, NET1}, {7, 4, 11}),
    row(60, 61, 84, 0, {4, 1, 1, 0}, {DIAG, SER3, SER5, SER6, MODEM, NET1}, {7, 4, 11}),
    row(61, 63, 86, 0, {4, 1, 0, 0}, {DIAG, SER3, SER5, SER6, MODEM}, {7, 4}),
    hsu_composition_row{},
    hsu_composition_row{},
};
