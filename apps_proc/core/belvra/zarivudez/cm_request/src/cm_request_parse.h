// What the requests make of the modem's answers: plain functions over the
// decoded records, shared with the fuzz target of the answers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cm_request.h"
#include "nas_v01.h"

namespace cm_request_internal {

// The IMSI file's content: {length L, parity and first digit, two digits a
// byte}. 2 with the record filled; 0 (record untouched) when L is 0, not
// below the content's length, or more than 8.
int imsi_from_file(const uint8_t *content, uint32_t len, zvz7k_imsi_info *out);
// The ICCID file's content, digits in swapped nibbles, into the 21-byte
// text: 2; 0 (text untouched) for an empty content or one of more than 16
// bytes.
int iccid_from_file(const uint8_t *content, uint32_t len, char out[ZVZ7K_ICCID_LEN]);
// The LTE band number of a band information code (codes not in the
// table are passed on as they are).
uint32_t lte_band_of(uint32_t code);
// The attach profile's modification: the PDP type as the modem's APN
// table keeps it (0 IPv4, 2 IPv6, 3 IPv4v6), and the authentication
// preference of an authentication type (0 PAP -> 1, 1 CHAP -> 2, 2 none
// -> 0, other -> 3, PAP or CHAP).
uint8_t attach_pdp_type(uint8_t pdp_type);
uint8_t auth_preference(uint8_t auth_type);
// The cell location answer into the record (cleared first): the timing
// advance, and one LTE entry per cell measured on the serving frequency.
void cell_location_from(const nas_get_cell_loc_info_resp_msg_v01 &resp, zvz7k_cell_location *out);
// The transmit and receive power answer into the record: the transmit
// power when in traffic (then kept in *last_tx), else *last_tx with valid
// 0; the receive power of chain 0, else chain 1, else as it was. Values in
// tenths of dBm become dBm.
void tx_rx_from(const nas_get_tx_rx_info_resp_msg_v01 &resp, int32_t *last_tx, zvz7k_tx_rx_power *out);
// The network time answer's universal time: 2 with the record filled; 0
// (record untouched) when absent or a field is out of range.
int network_time_from(const nas_get_network_time_resp_msg_v01 &resp, zvz7k_network_time *out);
// Copies a text, cut to size - 1 and terminated (size above 0).
void copy_text(char *dst, size_t size, const char *src, size_t src_max);

}  // namespace cm_request_internal
