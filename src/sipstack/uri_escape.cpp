#include "sipstack/uri_escape.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

int osip_pound_as_alphanum = 0;

namespace {

constexpr char POUND_ESCAPED[] = "%23";
constexpr size_t POUND_ESCAPED_LEN = sizeof POUND_ESCAPED - 1;

// Headers whose URIs the stack writes itself (and so escapes), as it names them.
constexpr const char *URI_HEADERS[] = {"From:", "To:", "Contact:", "Route:", "Record-Route:"};

bool is_unreserved(unsigned char c, const char *allowed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (std::strchr("-_.!~*'()", c)) return true;
    if (c == '#' && osip_pound_as_alphanum) return true;
    return allowed && c != '\0' && std::strchr(allowed, c);
}

// Rewrites "%23" to "#" in [from, to) of text, compacting in place from
// *write on; returns the new write position.
size_t unescape_pound(char *text, size_t from, size_t to, size_t write) {
    size_t i = from;
    while (i < to) {
        if (to - i >= POUND_ESCAPED_LEN &&
            std::memcmp(text + i, POUND_ESCAPED, POUND_ESCAPED_LEN) == 0) {
            text[write++] = '#';
            i += POUND_ESCAPED_LEN;
        } else {
            text[write++] = text[i++];
        }
    }
    return write;
}

bool is_uri_header(const char *line, size_t length) {
    for (const char *name : URI_HEADERS) {
        size_t n = std::strlen(name);
        if (length >= n && strncasecmp(line, name, n) == 0) return true;
    }
    return false;
}

// Rewrites one header line [begin, end) (without its CR LF) into write;
// returns the new write position.
size_t rewrite_line(char *text, size_t begin, size_t end, size_t write, bool first_line) {
    if (first_line) {
        // "METHOD uri SIP/2.0" for a request; a status line has no URI.
        const char *sp1 = static_cast<const char *>(std::memchr(text + begin, ' ', end - begin));
        if (!sp1 || std::strncmp(text + begin, "SIP/", 4) == 0) {
            std::memmove(text + write, text + begin, end - begin);
            return write + (end - begin);
        }
        size_t uri_begin = static_cast<size_t>(sp1 - text) + 1;
        size_t uri_end = uri_begin;
        while (uri_end < end && text[uri_end] != ' ')
            uri_end++;
        size_t head = uri_begin - begin;
        std::memmove(text + write, text + begin, head);
        write = unescape_pound(text, uri_begin, uri_end, write + head);
        std::memmove(text + write, text + uri_end, end - uri_end);
        return write + (end - uri_end);
    }
    if (!is_uri_header(text + begin, end - begin)) {
        std::memmove(text + write, text + begin, end - begin);
        return write + (end - begin);
    }
    // Only inside <...>: a display name or a header parameter is not a URI.
    size_t i = begin;
    bool in_uri = false;
    bool in_quote = false;
    while (i < end) {
        char c = text[i];
        if (!in_uri && c == '"') in_quote = !in_quote;
        if (!in_quote && !in_uri && c == '<') {
            in_uri = true;
            text[write++] = text[i++];
            continue;
        }
        if (in_uri && c == '>') in_uri = false;
        if (in_uri && end - i >= POUND_ESCAPED_LEN &&
            std::memcmp(text + i, POUND_ESCAPED, POUND_ESCAPED_LEN) == 0) {
            text[write++] = '#';
            i += POUND_ESCAPED_LEN;
            continue;
        }
        text[write++] = text[i++];
    }
    return write;
}

} // namespace

void set_osip_pound_as_alphanum(int flag) {
    if (flag) osip_pound_as_alphanum = 1;
}

void osip_pound_reset() {
    osip_pound_as_alphanum = 0;
}

void uri_escape(const char *text, const char *allowed, char *out, size_t out_size) {
    if (!out || out_size == 0) return;
    size_t w = 0;
    for (const char *p = text ? text : ""; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_unreserved(c, allowed)) {
            if (w + 1 >= out_size) break;
            out[w++] = static_cast<char>(c);
        } else {
            if (w + 3 >= out_size) break;
            std::snprintf(out + w, 4, "%%%02X", c);
            w += 3;
        }
    }
    out[w] = '\0';
}

size_t uri_keep_pound(char *text, size_t length) {
    if (!text || !osip_pound_as_alphanum) return length;
    // The header block ends at the first empty line.
    size_t header_end = length;
    for (size_t i = 0; i + 3 < length; i++) {
        if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) {
            header_end = i + 2; // keeps the CR LF of the last header
            break;
        }
    }
    size_t read = 0;
    size_t write = 0;
    bool first = true;
    while (read < header_end) {
        size_t eol = read;
        while (eol < header_end && text[eol] != '\r' && text[eol] != '\n')
            eol++;
        write = rewrite_line(text, read, eol, write, first);
        first = false;
        // Copy the line end as it is.
        while (eol < header_end && (text[eol] == '\r' || text[eol] == '\n'))
            text[write++] = text[eol++];
        read = eol;
    }
    if (write == read) return length;
    std::memmove(text + write, text + read, length - read);
    size_t new_length = length - (read - write);
    text[new_length] = '\0';
    return new_length;
}

int osip_uri_to_str_pound(const osip_uri_t *uri, char **dest) {
    int r = osip_uri_to_str(uri, dest);
    if (r != 0 || !*dest || !osip_pound_as_alphanum) return r;
    size_t length = std::strlen(*dest);
    size_t w = unescape_pound(*dest, 0, length, 0);
    (*dest)[w] = '\0';
    return 0;
}
