// Helpers the engine's tests share.
#pragma once

#include <string>
#include <vector>

#include "coap_message.h"
#include "lwm2m_data.h"

namespace lwm2m_test {

// A Uri-Path or Uri-Query option list from its segments, each kept here.
class OptionList {
public:
    explicit OptionList(const std::vector<std::string> &segments) : texts_(segments) {
        opts_.resize(texts_.size());
        for (size_t i = 0; i < texts_.size(); i++) {
            opts_[i].len = uint8_t(texts_[i].size());
            opts_[i].value = reinterpret_cast<uint8_t *>(texts_[i].data());
            opts_[i].by_ref = 1;
            opts_[i].next = i + 1 < texts_.size() ? &opts_[i + 1] : nullptr;
        }
    }
    const coap_multi_option *head() const { return opts_.empty() ? nullptr : &opts_[0]; }

private:
    std::vector<std::string> texts_;
    std::vector<coap_multi_option> opts_;
};

// A serialiser's buffer as text, freed; "" when it gave nothing. The
// buffer is taken by reference: a call that passes the serialiser's call
// beside it reads the buffer only once the serialiser has set it, whatever
// order the compiler evaluates arguments in.
inline std::string take_text(uint8_t *&out, int n) {
    if (n <= 0 || out == nullptr) return "";
    std::string s(out, out + n);
    lwm2m_free(out);
    return s;
}

}  // namespace lwm2m_test
