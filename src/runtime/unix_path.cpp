/*
 * Probes a local socket path by connecting a throwaway socket and judging the result, without
 * sending data or removing the file.
 */
#include "runtime/unix_path.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int unix_path_answers(const char *path, int type) {
    sockaddr_un un{};
    const size_t length = path ? std::strlen(path) : 0;
    // The terminator must fit in sun_path too.
    if (length == 0 || length >= sizeof un.sun_path) return 0;
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path, length + 1);
    // Non-blocking: a listener with a full backlog answers EAGAIN, which
    // still means someone is there.
    const int probe = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return 0;
    const int r = connect(probe, reinterpret_cast<const sockaddr *>(&un), sizeof un);
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(probe);
    if (r == 0) return 1;
    // Other errors, such as ECONNREFUSED from a stale file, give 0.
    return error == EPROTOTYPE || error == EAGAIN || error == EINPROGRESS ? 1 : 0;
}
