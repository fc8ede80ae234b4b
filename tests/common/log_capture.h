// The one capture of the daemon's log lines for every test: the lines go to
// log_lines() while the sink is set, and logged() looks for a text in them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

namespace fxtest {

// The captured lines, oldest first. Read them directly only while no other
// thread logs; count_logged and logged may run beside such a thread.
inline std::vector<std::string> &log_lines() {
    static std::vector<std::string> lines;
    return lines;
}
inline std::mutex &log_lines_mutex() {
    static std::mutex m;
    return m;
}

// The sink that keeps every line in log_lines().
inline void record_log(std::string_view line) {
    const std::lock_guard<std::mutex> lock(log_lines_mutex());
    log_lines().emplace_back(line);
}

// How many captured lines contain part.
inline int count_logged(std::string_view part) {
    const std::lock_guard<std::mutex> lock(log_lines_mutex());
    int n = 0;
    for (const std::string &line : log_lines())
        if (line.find(part) != std::string::npos) ++n;
    return n;
}
inline bool logged(std::string_view part) {
    return count_logged(part) > 0;
}

// Captures from construction (starting empty) to destruction, which gives
// the log back to standard error. The budget of received datagrams' lines
// starts afresh.
struct log_capture {
    log_capture() {
        log_lines().clear();
        log_set_received_budget(LOG_RECEIVED_BYTES_PER_SECOND);
        log_set_sink(record_log);
    }
    ~log_capture() { log_set_sink(nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
    static bool contains(std::string_view part) { return logged(part); }
    static int count(std::string_view part) { return count_logged(part); }
    static void clear() { log_lines().clear(); }
};

} // namespace fxtest
