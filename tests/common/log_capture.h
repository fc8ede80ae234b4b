// The one capture of the daemon's log lines for every test: the lines go to
// log_lines() while the sink is set, and logged() looks for a text in them.
// Every captured line is also checked: a line that holds a password or key
// the test gave the daemon (any secret made in this process, and the rc4
// key in force), or the value of an Authorization header, fails the test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "model/settings.h"
#include "runtime/log.h"
#include "secret_check.h"

namespace fxtest {

// Every secret made in this test program so far (runtime/log.h tells), kept
// for the program's life: a line of a later test that shows one of them
// shows a password all the same.
inline std::vector<std::string> &secrets_made() {
    static std::vector<std::string> values;
    return values;
}
inline std::mutex &secrets_made_mutex() {
    static std::mutex m;
    return m;
}
inline void note_secret(const std::string &value) {
    const std::lock_guard<std::mutex> lock(secrets_made_mutex());
    for (const std::string &v : secrets_made())
        if (v == value) return;
    secrets_made().push_back(value);
}
// Watching from the program's start: fixtures make accounts before any
// capture begins.
inline const bool secret_watch_set = (log_set_secret_watch(note_secret), true);

// Fails the running test when line leaks a secret or a credentials value.
inline void check_for_secrets(std::string_view line) {
    std::vector<std::string> secrets;
    {
        const std::lock_guard<std::mutex> lock(secrets_made_mutex());
        secrets = secrets_made();
    }
    if (gs_rc4_key[0] != '\0') secrets.emplace_back(gs_rc4_key.data());
    if (const std::string why = leak_in(line, secrets); !why.empty())
        ADD_FAILURE() << why << ":\n" << secrets_hidden(std::string(line.substr(0, 600)), secrets);
}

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
    check_for_secrets(line);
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
