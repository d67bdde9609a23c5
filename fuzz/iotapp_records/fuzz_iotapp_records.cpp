// The decoders of the modem's SIM and cell records: the first byte picks
// the decoder (0 ICCID, 1 IMSI, 2 MCC, 3 MNC) and the output size; the
// rest is the record, in a buffer of exactly its size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "iotapp_zvmi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const std::vector<uint8_t> record(data + 1, data + size);
    const uint32_t out_size = 1 + (pick >> 2) % 40;
    std::vector<char> out(out_size);
    switch (pick & 3) {
        case 0: {
            const int n = iotapp_iccid_decode(record.data(), uint32_t(record.size()), out.data(), out_size);
            if (n < 0 || n > 30 || uint32_t(n) >= out_size || out[size_t(n)] != '\0') abort();
            break;
        }
        case 1: {
            const int n = iotapp_imsi_decode(record.data(), uint32_t(record.size()), out.data(), out_size);
            if (n > 15 || (n >= 0 && (uint32_t(n) >= out_size || out[size_t(n)] != '\0'))) abort();
            break;
        }
        default: {
            if (record.size() < 3) return 0;
            char text[4];
            const int n = iotapp_plmn_decode(record.data(), (pick & 3) == 3, text);
            if (n > 3 || (n >= 0 && strlen(text) != size_t(n))) abort();
        }
    }
    return 0;
}
