// The notification datagrams, written directly on a unix datagram socket.
#include "app/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/status.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"

namespace {

// The STATUS last sent; sent again only when it changes.
std::string g_status;
bool g_ready = false;

int watchdog_timer(void *) {
    (void)notify_send("WATCHDOG=1");
    return 1; // again after its interval
}

// Half of WATCHDOG_USEC in ms (at least 1), or 0 when no watchdog is asked
// for, or when WATCHDOG_PID names another process.
int watchdog_half_ms() {
    const char *usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return 0;
    if (const char *pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
        if (std::strtol(pid, nullptr, 10) != static_cast<long>(getpid())) return 0;
    }
    char *end = nullptr;
    const unsigned long long us = std::strtoull(usec, &end, 10);
    if (*end != '\0' || us == 0) return 0;
    const unsigned long long half_ms = us / 2000;
    if (half_ms > 24ULL * 3600 * 1000) return 24 * 3600 * 1000;
    return half_ms == 0 ? 1 : static_cast<int>(half_ms);
}

} // namespace

int notify_send(std::string_view text) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return 1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const size_t len = std::strlen(name);
    if (len >= sizeof to.sun_path || (name[0] != '/' && name[0] != '@')) {
        LOG("NOTIFY_SOCKET %s: not a usable socket name", name);
        return -1;
    }
    std::memcpy(to.sun_path, name, len);
    if (to.sun_path[0] == '@') to.sun_path[0] = '\0';
    const auto to_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '@' ? 0 : 1));
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        LOG("socket: %s", strerror(errno));
        return -1;
    }
    if (sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&to), to_len) < 0) {
        LOG("sendto %s: %s", name, strerror(errno));
        return -1;
    }
    return 0;
}

void notify_ready(phone *p, ktimer *timers) {
    g_status = status_summary(p);
    g_ready = true;
    (void)notify_send("READY=1\nSTATUS=" + g_status);
    if (const int half = watchdog_half_ms(); half > 0 && timers) {
        (void)notify_send("WATCHDOG=1");
        if (ktimer_set(timers, half, watchdog_timer, nullptr) < 0) LOG("set timer error!");
    }
}

void notify_tick(phone *p) {
    if (!g_ready) return;
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return;
    std::string now = status_summary(p);
    if (now == g_status) return;
    g_status = std::move(now);
    (void)notify_send("STATUS=" + g_status);
}

void notify_stopping() {
    (void)notify_send("STOPPING=1");
}
