// Received short messages are octets from the network: whatever a GSM
// DELIVER or CDMA message holds (lengths past its end, headers claiming
// more than the user data, part numbers out of range), the decoders stay
// inside the PDU and the record and leave zero-terminated texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blv_sms_codec.h"

namespace {

void check_record(const sms_data &d) {
    if (memchr(d.number, 0, sizeof d.number) == nullptr) abort();
    const char *end = static_cast<const char *>(memchr(d.text, 0, sizeof d.text));
    if (end == nullptr || (end - d.text) % 4 != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    ++data, --size;
    // Mode bit 0: the bytes as they are (any text); otherwise their
    // hexadecimal text, as the modem's octets reach the decoder.
    const size_t text_size = (mode & 1) ? size : 2 * size;
    std::unique_ptr<char[]> text(new char[text_size + 1]);
    if (mode & 1) {
        memcpy(text.get(), data, size);
    } else if (size > 0) {
        hex2str(text.get(), data, int(size));
    }
    text[text_size] = '\0';
    auto record = std::make_unique<sms_data>();
    const int cdma = (mode & 2) ? 1 : 0;
    const int ok = sms_save_pdu(record.get(), text.get(), cdma);
    if (ok) {
        check_record(*record);
        if (text_size > 2 * SMS_PDU_MAX_OCTETS) abort();   // longer PDUs are refused
    } else if (record->text[0] != '\0') {
        abort();   // a refused PDU leaves nothing behind
    }
    lsms_info info{};
    if (sms_type_gsm(&info, text.get()) == 1 &&
        (info.total == 0 || info.sequence == 0 || info.sequence > info.total))
        abort();
    return 0;
}
