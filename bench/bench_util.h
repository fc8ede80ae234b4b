// Small helpers the benchmarks share: a steady clock, file reading, the
// daemon's figures from /proc and instruction counts from callgrind.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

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

// The words that start a program with dir as its /tmp (a private mount
// namespace, for root), followed by the program's path and arguments; with
// wrapper words (valgrind and its options), the program runs under them.
// The program is opened before the mount: it may itself live below /tmp
// (a build there), which the mount then hides.
inline std::vector<std::string> private_tmp_words(const std::string &dir,
                                                  const std::string &wrapper = "") {
    return {"unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "p=$(command -v \"$1\") && exec 3<\"$p\" && mount --bind \"$0\" /tmp && shift && "
            "exec " +
                wrapper + " /proc/self/fd/3 \"$@\"",
            dir};
}

constexpr const char *VALGRIND = "/usr/bin/valgrind";
constexpr const char *CALLGRIND_ANNOTATE = "/usr/bin/callgrind_annotate";

inline bool valgrind_installed() {
    return access(VALGRIND, X_OK) == 0 && access(CALLGRIND_ANNOTATE, X_OK) == 0;
}

// The instructions a callgrind output file counted (its "summary:" line),
// -1 when the file has none.
inline long long callgrind_total(const std::string &file) {
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0) return std::atoll(line.c_str() + 8);
    return -1;
}

// The inclusive instructions of the functions whose names start with one
// of functions (as callgrind_annotate prints them, "transport_recv(ksock*)"),
// added up; -1 when none is in the profile.
inline long long callgrind_inclusive(const std::string &file,
                                     const std::vector<std::string> &functions) {
    const std::string command =
        std::string(CALLGRIND_ANNOTATE) + " --inclusive=yes --threshold=100 '" + file + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> out(popen(command.c_str(), "r"), pclose);
    if (!out) return -1;
    long long sum = -1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out.get())) {
        // "  1,234,567 (12.34%)  file:function [object]"
        const std::string line(buf);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        bool wanted = false;
        for (const std::string &f : functions)
            wanted = wanted || line.compare(colon + 1, f.size(), f) == 0;
        if (!wanted) continue;
        std::string digits;
        for (char c : line) {
            if (c >= '0' && c <= '9')
                digits += c;
            else if (c != ',' && c != ' ')
                break;
        }
        if (!digits.empty()) sum = (sum < 0 ? 0 : sum) + std::atoll(digits.c_str());
    }
    return sum;
}

} // namespace bench
