// log_text.h: reading the daemon's log as its messages, shared by the unit
// and the integration tests.
#pragma once

#include <string>
#include <vector>

namespace qbt {

/** The messages of a log text, one per line, without the time and process
 *  tag that every line starts with. */
inline std::vector<std::string> log_messages(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t tag = line.find("]: ");
        out.push_back(tag == std::string::npos ? line : line.substr(tag + 3));
        at = end + 1;
    }
    return out;
}

}  // namespace qbt
