#include "sipstack/log_mask.h"

#include <strings.h>

namespace {

constexpr std::string_view NAME = "authorization";

// The position just after the colon of the next credentials header at or
// after from, or npos.
size_t next_credentials(std::string_view text, size_t from) {
    for (size_t i = from; i + NAME.size() < text.size(); ++i) {
        if ((text[i] | 0x20) != 'a' || strncasecmp(text.data() + i, NAME.data(), NAME.size()) != 0)
            continue;
        size_t j = i + NAME.size();
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        if (j < text.size() && text[j] == ':') return j + 1;
        i = j - 1;
    }
    return std::string_view::npos;
}

bool line_end(char c) {
    return c == '\r' || c == '\n';
}

// The end of the line that holds pos: its first CR or LF, or the end.
size_t end_of_line(std::string_view text, size_t pos) {
    while (pos < text.size() && !line_end(text[pos]))
        ++pos;
    return pos;
}

// Past the line end at pos (CR LF, LF or CR).
size_t past_line_end(std::string_view text, size_t pos) {
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    return pos;
}

} // namespace

std::string_view sip_log_masked(std::string_view text, std::string *storage) {
    size_t value = next_credentials(text, 0);
    if (value == std::string_view::npos) return text;
    storage->clear();
    size_t copied = 0;
    while (value != std::string_view::npos) {
        storage->append(text.substr(copied, value - copied));
        storage->push_back(' ');
        storage->append(LOG_CREDENTIALS_MASK);
        size_t end = end_of_line(text, value);
        // A folded value goes on in lines that begin with a blank.
        for (;;) {
            const size_t next = past_line_end(text, end);
            if (next == end || next >= text.size() || (text[next] != ' ' && text[next] != '\t'))
                break;
            end = end_of_line(text, next);
        }
        copied = end;
        value = next_credentials(text, end);
    }
    storage->append(text.substr(copied));
    return *storage;
}
