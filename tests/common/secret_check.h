// What no log line of the daemon may hold: a password or key it was given,
// and the value of an Authorization or Proxy-Authorization header (its
// digest response is made from the password). The log capture of the
// in-process tests (log_capture.h) and the daemon fixture of the wire tests
// (integration/daemon.h) check every line with these.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace fxtest {

// Shorter secrets are not looked for: one or two characters turn up in
// any log.
inline constexpr size_t SECRET_CHECK_MIN_LENGTH = 3;

inline std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether text (one or more lines) holds a credentials header with its
// digest response: "authorization", blanks, ":" and, further on in that
// line or a continuation line below it, "response" and "=" (blanks between
// allowed), in any letter case.
inline bool holds_credentials(std::string_view text) {
    const std::string t = lower_case(text);
    for (size_t at = t.find("authorization"); at != std::string::npos;
         at = t.find("authorization", at + 1)) {
        size_t p = at + 13;
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t'))
            ++p;
        if (p >= t.size() || t[p] != ':') continue;
        // The value: to the end of the line and its continuation lines.
        size_t end = p;
        for (;;) {
            end = t.find_first_of("\r\n", end);
            if (end == std::string::npos) {
                end = t.size();
                break;
            }
            size_t next = end;
            if (t[next] == '\r') ++next;
            if (next < t.size() && t[next] == '\n') ++next;
            if (next >= t.size() || (t[next] != ' ' && t[next] != '\t')) break;
            end = next;
        }
        const std::string_view value(t.data() + p, end - p);
        for (size_t r = value.find("response"); r != std::string_view::npos;
             r = value.find("response", r + 1)) {
            size_t q = r + 8;
            while (q < value.size() && (value[q] == ' ' || value[q] == '\t'))
                ++q;
            if (q < value.size() && value[q] == '=') return true;
        }
    }
    return false;
}

// text with every secret of secrets replaced by "<secret>", for a failure
// message that shows where one was found.
inline std::string secrets_hidden(std::string text, const std::vector<std::string> &secrets) {
    for (const std::string &s : secrets) {
        if (s.size() < SECRET_CHECK_MIN_LENGTH) continue;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at))
            text.replace(at, s.size(), "<secret>");
    }
    return text;
}

// What is wrong with one log line (or a whole log): empty when it holds
// none of secrets and no credentials header value, else a description
// with the secrets hidden.
inline std::string leak_in(std::string_view text, const std::vector<std::string> &secrets) {
    std::string why;
    for (const std::string &s : secrets)
        if (s.size() >= SECRET_CHECK_MIN_LENGTH && text.find(s) != std::string_view::npos) {
            why = "a secret given to the daemon is in the log";
            break;
        }
    if (why.empty() && holds_credentials(text))
        why = "an Authorization or Proxy-Authorization value (with its digest response) is in "
              "the log";
    return why;
}

// The lines of log (split at line feeds) that leak, each with its number
// and what is wrong, secrets hidden; empty when none does.
inline std::string leaking_lines(const std::string &log, const std::vector<std::string> &secrets) {
    std::string report;
    for (size_t pos = 0; pos < log.size();) {
        size_t eol = log.find('\n', pos);
        if (eol == std::string::npos) eol = log.size();
        // A folded header goes on in the lines that begin with a blank.
        size_t end = eol;
        while (end + 1 < log.size() && (log[end + 1] == ' ' || log[end + 1] == '\t')) {
            end = log.find('\n', end + 1);
            if (end == std::string::npos) end = log.size();
        }
        const std::string_view line(log.data() + pos, end - pos);
        if (const std::string why = leak_in(line, secrets); !why.empty())
            report += "  line " +
                      std::to_string(1 + std::count(log.begin(), log.begin() + pos, '\n')) + ": " +
                      why + ": " + secrets_hidden(std::string(line.substr(0, 300)), secrets) + "\n";
        pos = end + 1;
    }
    return report;
}

} // namespace fxtest
