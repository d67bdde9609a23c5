// The PDUs of the SMS tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lwm2m_sms_test {

inline std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// The console's simulated SMS (class 1): from "910090009000", ports 2948
// and 49154, a push carrying POST /1/1/8.
inline std::vector<uint8_t> wakeup_template() {
    return unhex("440C9119000900090000F57111030023824A1C0605040B84C002010603C4AF9A55021B5345AE25C7F2B131013101"
                 "38");
}

}  // namespace lwm2m_sms_test
