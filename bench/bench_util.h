// Small helpers the whole-daemon benchmarks share: a steady clock, file
// reading and the daemon's figures from /proc.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace bench {

inline long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A value in kB (or a count) from /proc/<pid>/<file>, -1 when absent.
inline long status_field(pid_t pid, const std::string &name, const char *file = "status") {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

} // namespace bench
