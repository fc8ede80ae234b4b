// The configuration store: a text file of KEY=VALUE lines read once, on the
// first lookup. Blank lines and lines starting with '#' are ignored; the key
// is everything before the first '=', the value everything after it, kept as
// written (only the line end, "\n" or "\r\n", is not part of it). A later
// line for the same key replaces an earlier one. Values are never logged:
// the store holds passwords.
#include "runtime/syscfg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <string>

#include "runtime/log.h"

namespace {
constexpr const char *SYSCFG_DEFAULT_PATH = "/etc/fxsipd/syscfg.conf";
constexpr const char *SYSCFG_DEFAULT_IFACE = "eth0";
constexpr const char *SYSCFG_IFACE_KEY = "@eth0_ip";

struct store {
    bool loaded = false;
    std::map<std::string, std::string, std::less<>> values;
};

store &the_store() {
    static store s;
    return s;
}

bool blank(const std::string &line) {
    for (char c : line)
        if (c != ' ' && c != '\t') return false;
    return true;
}

bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (c == ' ' || c == '\t' || c == '\0') return false;
    return true;
}

struct file_closer {
    void operator()(FILE *f) const { (void)std::fclose(f); }
};

// getline's buffer: it grows it with realloc; the caller frees it.
struct line_buffer {
    char *data = nullptr;
    size_t capacity = 0;
    line_buffer() = default;
    line_buffer(const line_buffer &) = delete;
    line_buffer &operator=(const line_buffer &) = delete;
    ~line_buffer() { std::free(data); }
};

void load(store &s) {
    s.loaded = true;
    s.values.clear();
    const char *env = std::getenv("FXSIPD_SYSCFG");
    const std::string path = env && *env ? env : SYSCFG_DEFAULT_PATH;
    // stdio, not iostreams: the daemon links the C++ runtime statically and
    // would carry its locale and stream machinery for this one file.
    errno = 0;
    const std::unique_ptr<FILE, file_closer> in(std::fopen(path.c_str(), "re"));
    if (!in) {
        if (errno != ENOENT) LOG("cannot read configuration store %s: %m", path.c_str());
        return;
    }
    line_buffer buffer;
    int number = 0;
    for (ssize_t n; (n = getline(&buffer.data, &buffer.capacity, in.get())) >= 0;) {
        std::string line(buffer.data, static_cast<size_t>(n));
        ++number;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (blank(line) || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || !valid_key(std::string_view(line).substr(0, eq))) {
            LOG("%s:%d: not a KEY=VALUE line, skipped", path.c_str(), number);
            continue;
        }
        s.values.insert_or_assign(line.substr(0, eq), line.substr(eq + 1));
    }
    if (std::ferror(in.get())) LOG("cannot read configuration store %s: %m", path.c_str());
}

// The IPv4 address of the named interface, else of the first interface that
// is up and not a loopback; false when there is none.
struct ifaddrs_deleter {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

bool interface_address(const char *name, std::string *out) {
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        LOG("getifaddrs error:%m");
        return false;
    }
    const std::unique_ptr<ifaddrs, ifaddrs_deleter> list(raw);
    const sockaddr_in *named = nullptr;
    const sockaddr_in *other = nullptr;
    for (const ifaddrs *i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if (!named && i->ifa_name && std::strcmp(i->ifa_name, name) == 0) named = in;
        if (!other && !(i->ifa_flags & IFF_LOOPBACK) && (i->ifa_flags & IFF_UP)) other = in;
    }
    const sockaddr_in *use = named ? named : other;
    char text[INET_ADDRSTRLEN] = "";
    if (!use || !inet_ntop(AF_INET, &use->sin_addr, text, sizeof text)) return false;
    *out = text;
    return true;
}
} // namespace

const char *getsyscfg(const char *key) {
    if (!key) return nullptr;
    if (std::strcmp(key, SYSCFG_IFACE_KEY) == 0) {
        static std::string address;
        const char *env = std::getenv("FXSIPD_IFACE");
        const char *name = env && *env ? env : SYSCFG_DEFAULT_IFACE;
        return interface_address(name, &address) ? address.c_str() : nullptr;
    }
    store &s = the_store();
    if (!s.loaded) load(s);
    auto it = s.values.find(std::string_view(key));
    return it == s.values.end() ? nullptr : it->second.c_str();
}

void syscfg_reload() {
    store &s = the_store();
    s.loaded = false;
    s.values.clear();
}
