#include "ui/uitrans.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "model/events.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "runtime/unix_path.h"

namespace {

const char *ui_socket_address(const line *l) {
    return l->ui_address.empty() ? "console" : l->ui_address.c_str();
}

// A local socket address for path; -1 when the path does not fit.
int make_sockaddr_un(const char *path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof addr->sun_path) return -1;
    std::memcpy(addr->sun_path, path, len + 1);
    return 0;
}

// Sends one datagram to the line's UI at once, retrying on EINTR.
ssize_t ui_send_now(const line *l, const void *data, size_t length) {
    sockaddr_in in{};
    sockaddr_un un{};
    ssize_t n;
    bool connected = parse_sockaddr_in(l->ui_address.c_str(), &in) == 0;
    if (!connected && make_sockaddr_un(l->ui_address.c_str(), &un) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    do {
        n = connected ? send(l->ui_socket, data, length, MSG_NOSIGNAL)
                      : sendto(l->ui_socket, data, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&un), sizeof un);
    } while (n < 0 && errno == EINTR);
    return n;
}

void post(line *l, int event) {
    (void)line_change_state(l, event);
}

// One console command (a line of standard input) into gs_buffer.
void console_command(line *l, std::string_view text) {
    size_t n = std::min(text.size(), gs_buffer.size() - 1);
    std::memcpy(gs_buffer.data(), text.data(), n);
    gs_buffer[n] = '\0';
    LOG("receive %d bytes from UI socket=%d addr=%s: %s", static_cast<int>(n), l->ui_socket,
        ui_socket_address(l), gs_buffer.data());
    (void)ui_process_command(l, gs_buffer.data(), static_cast<int>(strnlen(gs_buffer.data(), n)));
}

// Reads what standard input has and carries out every complete line. At
// the end of input the rest is carried out and the console leaves the
// registry (a closed input would otherwise be readable forever).
int console_recv(ksock *s, line *l) {
    char chunk[4096];
    ssize_t n;
    do {
        n = read(s->fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN) LOG("console read error:%s", strerror(errno));
        return 0;
    }
    if (n == 0) {
        if (!l->console_pending.empty()) console_command(l, l->console_pending);
        l->console_pending.clear();
        LOG("console input closed");
        s->fd = -1;
        return 0;
    }
    std::string &pending = l->console_pending;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        console_command(l, std::string_view(pending).substr(start, nl + 1 - start));
        start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() >= gs_buffer.size() - 1) { // no newline in a whole buffer
        console_command(l, pending);
        pending.clear();
    }
    return 0;
}

} // namespace

// Opening the link

int parse_sockaddr_in(const char *text, sockaddr_in *addr) {
    if (!text || !addr) return -1;
    const char *colon = std::strchr(text, ':');
    std::string host = colon ? std::string(text, static_cast<size_t>(colon - text)) : text;
    int port = 5060;
    if (colon) {
        const char *p = colon + 1;
        if (*p == '\0') return -1;
        long value = 0;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9') return -1;
            value = value * 10 + (*p - '0');
            if (value > 65535) return -1;
        }
        if (value == 0) return -1;
        port = static_cast<int>(value);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    a.sin_port = htons(static_cast<uint16_t>(port));
    *addr = a;
    return 0;
}

int create_ui_socket(const char *address, int type, const char *bind_path) {
    sockaddr_in in{};
    if (parse_sockaddr_in(address, &in) == 0) {
        unique_fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
        if (!fd) {
            LOG("socket create error:%s", strerror(errno));
            return -1;
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&in), sizeof in) < 0) {
            LOG("connect error:%s", strerror(errno));
            return -1;
        }
        return fd.release();
    }
    unique_fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) {
        LOG("socket create error:%s", strerror(errno));
        return -1;
    }
    sockaddr_un un{};
    if (!bind_path || make_sockaddr_un(bind_path, &un) != 0) {
        LOG("socket bind error:%s", strerror(ENAMETOOLONG));
        return -1;
    }
    // A file nobody answers at is left from a process that is gone; a live
    // socket there belongs to a running process (another daemon serving
    // this line), which keeps it.
    if (unix_path_answers(bind_path, type)) {
        LOG("%s is in use by a running process (another fxsipd for this line?): the line is "
            "refused, its UI link stays with that process",
            bind_path);
        return -1;
    }
    (void)unlink(bind_path);
    LOG("create socket %d with %s", fd.get(), bind_path);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&un), sizeof un) < 0) {
        LOG("socket bind error:%s", strerror(errno));
        return -1;
    }
    return fd.release();
}

int line_connect_ui(line *l) {
    klist *sockets = loop_sockets(l);
    if (!l || !sockets) return -1;
    if (l->ui_address.empty()) {
        l->ui_socket = STDIN_FILENO;
    } else {
        l->ui_socket = create_ui_socket(l->ui_address.c_str(), SOCK_DGRAM, l->ui_bind_path.c_str());
        if (l->ui_socket < 0) {
            LOG("socket create error!");
            return -1;
        }
        static constexpr char rsip[] = "RSIP";
        static constexpr char ccp_start[] = "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n";
        ssize_t n = 0;
        // A peer-to-peer line registers nowhere: it is never told that
        // service is lost.
        if (gi_old_ui == UI_DEFAULT && gi_p2p != 2) n = ui_send_now(l, rsip, sizeof rsip - 1);
        if (gi_old_ui == UI_CCP) n = ui_send_now(l, ccp_start, sizeof ccp_start - 1);
        if (n < 0) LOG("send error:%s", strerror(errno));
    }
    (void)ksock_register(sockets, l->ui_socket, ui_trans_send, ui_trans_recv, ui_trans_error, l);
    return 0;
}

void line_disconnect_ui(line *l) {
    klist *sockets = loop_sockets(l);
    if (!l || l->ui_socket < 0 || !sockets) return;
    (void)ksock_unregister(sockets, l->ui_socket);
}

// Sending

int line_ui_cmd(line *l, const char *text) {
    if (!l || !text) return -1;
    klist *sockets = loop_sockets(l);
    if (l->ui_socket < 0 || !sockets) {
        LOG("line %d has no UI link, dropped: %s", l->id, text);
        return -1;
    }
    int length = static_cast<int>(std::strlen(text)) + 1;
    if (l->ui_address.empty()) {
        // The console prints at once: standard input may be a pipe that
        // never polls writable, and the queue would only grow.
        std::printf("\033[1;36m%s\n\033[m", text);
        std::fflush(stdout);
        return 0;
    }
    sockaddr_in in{};
    if (parse_sockaddr_in(l->ui_address.c_str(), &in) == 0)
        return ksock_send(sockets, l->ui_socket, text, length);
    sockaddr_un un{};
    if (make_sockaddr_un(l->ui_address.c_str(), &un) != 0) {
        LOG("UI address too long for line %d, dropped: %s", l->id, text);
        return -1;
    }
    return ksock_sendto(sockets, l->ui_socket, text, length,
                        reinterpret_cast<const sockaddr *>(&un), sizeof un);
}

int line_ui_cmdf(line *l, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(gs_buffer.data(), gs_buffer.size(), fmt, ap);
    va_end(ap);
    if (n < 0) gs_buffer[0] = '\0';
    return line_ui_cmd(l, gs_buffer.data());
}

// Socket callbacks

int ui_trans_send(ksock *s) {
    auto *buf = static_cast<send_buf *>(klist_pop(&s->send_queue));
    if (!buf) return 0;
    // What a received datagram made the line tell its UI logs on its budget.
    const log_received_scope received(buf->received);
    auto *l = static_cast<line *>(s->user);
    const char *addr = l ? ui_socket_address(l) : "?";
    // Queued texts end in their NUL; a length of 0 carries nothing to show.
    const char *text = buf->length > 0 && buf->data[buf->length - 1] == '\0' ? buf->data : "";
    if (gi_old_ui == UI_CCP)
        LOG("send msg to ui socket=%d addr:%s\n%s\n", s->fd, addr, text);
    else
        LOG("send msg:%s to ui socket=%d addr:%s\n", text, s->fd, addr);
    // Never wait for the UI process: a UI that stops reading fills its
    // queue, and a blocking send would stop the whole daemon with it.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t n;
    do {
        n = buf->address ? sendto(s->fd, buf->data, static_cast<size_t>(buf->length), flags,
                                  buf->address, static_cast<socklen_t>(buf->address_length))
                         : send(s->fd, buf->data, static_cast<size_t>(buf->length), flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        LOG("ui socket=%d: the UI process reads nothing, message dropped", s->fd);
    else if (n < 0)
        LOG("send error:%s", strerror(errno));
    send_buf_destroy(buf);
    return 0;
}

int ui_trans_error(ksock *s) {
    // A closed console input polls as hung up without ever polling
    // readable; reading it sees the end and takes it out of the registry.
    auto *l = static_cast<line *>(s->user);
    if (l && s->fd == STDIN_FILENO && l->ui_address.empty()) return console_recv(s, l);
    // A UDP link keeps reporting an error (a refused datagram) until it is
    // read; taking it stops the poll loop from spinning on it.
    int error = 0;
    socklen_t len = sizeof error;
    if (s->fd >= 0 && getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0)
        LOG("ui socket=%d error:%s", s->fd, strerror(error));
    return 0;
}

int ui_trans_recv(ksock *s) {
    auto *l = static_cast<line *>(s->user);
    if (!l) return 0;
    if (s->fd == STDIN_FILENO && l->ui_address.empty()) return console_recv(s, l);
    gs_buffer[0] = '\0';
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
        n = recvfrom(s->fd, gs_buffer.data(), gs_buffer.size() - 1, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) LOG("recv error:%s", strerror(errno));
        return 0;
    }
    gs_buffer[static_cast<size_t>(n)] = '\0';
    std::string peer_text = ui_socket_address(l);
    if (from.ss_family == AF_UNIX && from_len > offsetof(sockaddr_un, sun_path)) {
        const char *path = reinterpret_cast<const sockaddr_un *>(&from)->sun_path;
        size_t room = std::min<size_t>(from_len - offsetof(sockaddr_un, sun_path),
                                       sizeof(sockaddr_un::sun_path));
        peer_text.assign(path, strnlen(path, room));
    }
    LOG("receive %d bytes from UI socket=%d addr=%s: %s", static_cast<int>(n), s->fd,
        peer_text.c_str(), gs_buffer.data());
    int length = static_cast<int>(strnlen(gs_buffer.data(), static_cast<size_t>(n)));
    if (length < n)
        LOG("ignored %d bytes after a NUL in the UI command", static_cast<int>(n) - length);
    return ui_process_command(l, gs_buffer.data(), length);
}

// Commands

int process_dispatch(line *l, const char *text) {
    if (!gi_dispatch) return 0;
    static constexpr int dispatch_events[] = {LUE_DISPATCH_KEEP_HOLD, LUE_DISPATCH_KEEP_REJECT,
                                              LUE_DISPATCH_KEEP_WAIT, LUE_DISPATCH_DROP_ANSWER,
                                              LUE_DISPATCH_HOLD_ANSWER};
    long n = std::strtol(text ? text : "", nullptr, 10);
    if (n < 1 || n > 5) {
        LOG("DISPATCH %ld is no dispatch choice", n);
        return 0;
    }
    post(l, dispatch_events[n - 1]);
    return 0;
}

namespace {

// ---- The UI commands -------------------------------------------------------
//
// A command is known by the word it starts with; the handler gets the rest
// of the command after that word. The first row whose word starts the
// command wins; any other non-empty command is a dialled number.

// What follows the blank after the word; "" when nothing does.
std::string_view argument(std::string_view rest) {
    return rest.empty() ? rest : rest.substr(1);
}

// The argument without its last character (the blank that replaced the
// command's final newline).
std::string without_last(std::string_view arg) {
    return std::string(arg.substr(0, arg.empty() ? 0 : arg.size() - 1));
}

// pending_pick from the digit 1..4 right after the word, else 0.
int pick_digit(std::string_view rest) {
    return !rest.empty() && rest[0] >= '1' && rest[0] <= '4' ? rest[0] - '0' : 0;
}

struct ui_command {
    std::string_view word;
    int event; // the line event the handler posts; 0 for the handlers that post none
    void (*run)(line *l, int event, std::string_view rest);
};

void post_event(line *l, int event, std::string_view) {
    post(l, event);
}
// "hf1", ":retrieve2": the pending call to pick, then the event.
void pick_and_post(line *l, int event, std::string_view rest) {
    l->pending_pick = pick_digit(rest);
    post(l, event);
}
// "ssack", the UI's acknowledgement of "ss": nothing to do.
void acknowledge(line *, int, std::string_view) {}
// "ced", the fax answer tone: T.38 on the lines that have it.
void fax_tone(line *l, int event, std::string_view) {
    if (l->t38_enabled)
        post(l, event);
    else
        LOG("line %d has no T.38: ced ignored", l->id);
}
void dispatch(line *l, int, std::string_view rest) {
    (void)process_dispatch(l, std::string(argument(rest)).c_str());
}
// "MSG <target>\n<body>"
void send_message(line *l, int, std::string_view rest) {
    (void)upcalls().alias_message(l, std::string(argument(rest)).c_str());
}
// "NTF <target> <message id>"
void send_notify(line *l, int, std::string_view rest) {
    (void)upcalls().alias_notify(l, std::string(argument(rest)).c_str());
}
// "RPID <text>": the identity of the next calls; an empty text clears it.
void set_rpid(line *l, int, std::string_view rest) {
    std::string value = without_last(argument(rest));
    if (value.empty())
        l->rpid_text.reset();
    else
        l->rpid_text = std::move(value);
}
// "HWF" the line's hardware failed, any other "HW" it works.
void hardware_state(line *l, int, std::string_view rest) {
    post(l, !rest.empty() && rest[0] == 'F' ? LNE_HW_FAIL : LNE_HW_OK);
}
void media_debug(line *, int, std::string_view) {
    gi_mdebug_p = 1;
}
// "PNUM <number>"
void set_dial_digits(line *, int, std::string_view rest) {
    gs_dial_digits = without_last(argument(rest));
}

constexpr ui_command UI_COMMANDS[] = {
    {"hd", LUE_HOOK_ON, post_event},
    {"hu", LUE_HOOK_OFF, post_event},
    {"hf", LUE_HOOK_FLASH, pick_and_post},
    {"ssack", 0, acknowledge},
    {":hold", LUE_HOLD, post_event},
    {":transfer", LUE_TRANSFER, post_event},
    {":conf", LUE_LOCAL_CONF, post_event},
    {":logout", LUE_LOGOUT, post_event},
    {":login", LUE_LOGIN, post_event},
    {":btransfer", LUE_BLIND_TRANSFER, post_event},
    {":retrieve", LUE_RETRIEVE, pick_and_post},
    {"ced", LUE_T38, fax_tone},
    {"DISPATCH", 0, dispatch},
    {"MSG", 0, send_message},
    {"NTF", 0, send_notify},
    {"DND", LUE_DND, post_event},
    {"RPID", 0, set_rpid},
    {"HW", 0, hardware_state},
    {"mdebug", 0, media_debug},
    {"PNUM", 0, set_dial_digits},
};

} // namespace

int ui_process_command(line *l, char *text, int length) {
    if (!l || !text || length < 0) return -1;
    const std::string_view command(text, static_cast<size_t>(length));
    if (!command.starts_with("MSG")) {
        for (int i = 0; i < length; ++i) {
            if (text[i] == '\n') {
                text[i] = ' ';
                LOG("remove \n\n");
            }
        }
    }
    LOG("receive ui: %s", text);

    for (const ui_command &c : UI_COMMANDS) {
        if (command.starts_with(c.word)) {
            c.run(l, c.event, command.substr(c.word.size()));
            return 0;
        }
    }
    if (length == 0) {
        LOG("empty UI command ignored");
    } else {
        l->digits = std::string(command);
        post(l, LUE_INPUT);
    }
    return 0;
}
