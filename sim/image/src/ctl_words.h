// The space-separated words of a control-socket command's arguments.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> ctl_words(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const size_t j = s.find(' ', i);
        const size_t end = j == std::string::npos ? s.size() : j;
        // After trailing spaces i is already s.size(), so end equals i and no empty word is added:
        // "a  b " gives a and b.
        if (end > i) out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}
