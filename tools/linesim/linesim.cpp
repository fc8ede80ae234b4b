// linesim: a stand-in for the UI process of one line. It binds the line's
// UI socket, shows in plain words what fxsipd tells the line, and sends the
// UI commands a person's keys stand for. With a script (a file or standard
// input) it sends commands and waits for expected messages, and exits
// non-zero when an expectation is not met.

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ui/uitrans.h"

namespace {

// Used by expect lines that give no time of their own. The help text states the same 5000 ms, so
// change both together.
constexpr int DEFAULT_TIMEOUT_MS = 5000;

// Backslashes are doubled here so that the help shows the escapes as a person types them. The keys
// must stay in step with key_command, and the script commands and exit statuses with run_script.
const char usage_text[] =
    "usage: linesim [options] [--script FILE | --script -]\n"
    "\n"
    "Stands in for the UI process of one fxsipd line: binds the line's UI\n"
    "socket, shows what the daemon tells the line, and sends UI commands.\n"
    "\n"
    "options:\n"
    "  --line N         line index (default 0): binds /tmp/.ippui<N> and sends\n"
    "                   to /tmp/.ippui_cli<N>\n"
    "  --ui ADDR        where to listen instead: a local path, or IPv4 ADDR:PORT\n"
    "                   (port 0 lets the kernel choose; the address is printed)\n"
    "  --daemon ADDR    where the daemon's UI socket is, always (default: the\n"
    "                   sender of the last message received, else\n"
    "                   /tmp/.ippui_cli<N>)\n"
    "  --script FILE    run a script; \"-\" reads it from standard input\n"
    "  --quiet          do not print the messages received (scripts still fail)\n"
    "  --help           this text\n"
    "\n"
    "keys (interactive mode, one per line):\n"
    "  l, lift          lift the handset            sends \"hd\"\n"
    "  h, hang          put the handset down        sends \"hu\"\n"
    "  f, flash [1-4]   hook-flash, picking a call  sends \"hf\", \"hf1\"..\"hf4\"\n"
    "  d NUMBER         dial a number (digits, *, #) sends the number as is\n"
    "  NUMBER           a line of only digits, * and # is dialled too\n"
    "  :hold :transfer :btransfer :conf :login :logout :retrieve[1-4]\n"
    "                   the colon commands, sent as typed\n"
    "  msg TARGET TEXT  send a SIP MESSAGE           sends \"MSG TARGET\\nTEXT\"\n"
    "  ntf TARGET ID    message-read notice          sends \"NTF TARGET ID\"\n"
    "  dnd              do not disturb               sends \"DND\"\n"
    "  ced              fax tone detected            sends \"ced\"\n"
    "  rpid TEXT        caller name for the next call sends \"RPID TEXT\\n\"\n"
    "  pnum NUMBER      the number to dial           sends \"PNUM NUMBER\\n\"\n"
    "  hw ok|fail       hardware state               sends \"HWO\" / \"HWF\"\n"
    "  dispatch N       answer a second call (1-5)   sends \"DISPATCH N\"\n"
    "  ssack            acknowledge a tone stop      sends \"ssack\"\n"
    "  mdebug           media debugging on           sends \"mdebug\"\n"
    "  raw TEXT         send TEXT with \\n, \\t, \\\\, \\0, \\xHH escapes\n"
    "  q, quit          end\n"
    "\n"
    "script lines:\n"
    "  # comment        (blank lines too) ignored\n"
    "  send TEXT        send TEXT with the escapes of \"raw\" (nothing: an empty datagram)\n"
    "  key KEY ...      send what an interactive key sends (\"key lift\", \"key d 1001\")\n"
    "  expect PATTERN [TIMEOUT_MS]\n"
    "                   wait for a message that matches PATTERN (a POSIX extended\n"
    "                   regular expression searched in the message text without\n"
    "                   its NUL; '.' matches a line feed too, ^ and $ are the\n"
    "                   ends of the message, \\n in the pattern is a line feed);\n"
    "                   messages before it are passed over. Default timeout\n"
    "                   5000 ms. Fails the script.\n"
    "  absent PATTERN TIMEOUT_MS\n"
    "                   fail when a message that matches arrives within the time\n"
    "  wait MS          show messages for MS milliseconds\n"
    "  exit             end the script with success\n"
    "\n"
    "exit status: 0 success, 1 an expectation failed, 2 bad usage or socket error\n";

// The monotonic clock does not jump when the time of day is set, so deadlines built on it hold.
// Only differences between two results mean something.
long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Printable form of a message: escapes for line feeds and other controls.
std::string escaped(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        // A backslash is doubled so that a real line feed, shown as \n, can be told from the two
        // characters backslash and n. Because c is unsigned, bytes from 0x80 up reach the hex
        // branch: byte 0xc3 becomes \xc3.
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            // Four characters and the NUL are needed, as in \xff.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// TEXT with \n, \r, \t, \\, \0 and \xHH escapes made into bytes.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            // The string carries its own length, so this zero byte stays inside it, and
            // ui_socket::send passes it on by size.
            out += '\0';
            break;
        case 'x':
            // Here i stands on the x, so both digits exist only if i + 2 is still an index. For
            // \x41, i is 1 and the size 4: the digits at 2 and 3 give 'A', and i moves to 3. With
            // fewer than two hex digits the text stays as typed.
            if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        // An escape without a meaning of its own yields the character after the backslash; this is
        // also how a doubled backslash becomes a single one.
        default:
            out += c;
            break;
        }
    }
    return out;
}

// With position 0, rfind can match only at the very start, so the rest of a long string is not
// searched.
bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The value of "key: value" in a CCP body, or "".
std::string ccp_field(const std::string &body, const std::string &key) {
    // The key must begin a line and be followed by a colon and one space, so "state" does not
    // match a "phone-state: " line. The first matching line wins, and a missing field looks the
    // same as an empty one.
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line))
        if (starts_with(line, (key + ": ").c_str())) return line.substr(key.size() + 2);
    return "";
}

struct word {
    const char *text;
    const char *meaning;
};
// These are compared with the whole message, and before the prefix tests in describe. An entry
// here therefore overrides a prefix: "SVRD2" gets its own meaning instead of "profile 2
// registered".
constexpr word exact_words[] = {
    {"RSIP", "service lost or not yet available"},
    {"SVRD", "service available"},
    {"SVRD2", "peer-to-peer mode: no registration needed"},
    {"logout", "logged out"},
    {"LOGOUT", "logout (unregistration timed out or refused)"},
    {"login", "logged in again"},
    {"LOGIN", "registered"},
    {"FAIL", "registration failed"},
    {"AUTH", "a password is needed"},
    {"REAUTH", "the password was rejected"},
    {"ERRID", "the identity was rejected"},
    {"dial", "dialling screen"},
    {"dl", "DIAL TONE"},
    {"ss", "tones stopped"},
    {"bz", "BUSY TONE"},
    {"wt", "RING-BACK TONE"},
    {"idle", "idle screen"},
    {"tonef5", "indication tone"},
    {"music", "music on hold"},
    {"lchold", "a held call came back"},
    {"CONNECTED", "call answered"},
    {"LED:ON", "lamp ON"},
    {"LED:OFF", "lamp OFF"},
    {"SCRI", "second display line cleared"},
    {"LINEX NOPEND", "per-line pending entries cleared"},
    {"T_OB_DTMF 0", "digits go in band"},
    {"T_OB_DTMF 1", "digits go out of band"},
    {"T38", "switched to T.38 fax"},
    {"MWI", "no messages waiting"},
    {"MWI1", "MESSAGE WAITING"},
    {"hu", "hang up"},
};

// What a message means, in plain words.
std::string describe(const std::string &m) {
    // The order of the tests below matters as well: a longer prefix must come before a shorter one
    // that also fits, as "STATE CCP/1.0" before the plain "STATE".
    for (const word &w : exact_words)
        if (m == w.text) return w.meaning;
    int n = 0;
    if (starts_with(m, "STATE CCP/1.0\n")) {
        // 14 is the length of the header with its line feed. A body of "phone-state: idle", then
        // "number: 5", is shown as "CCP state idle (number: 5)".
        std::string body = m.substr(14);
        std::string state = ccp_field(body, "phone-state");
        std::string extra;
        // The first body line is left out of the extra text, which begins after its line feed. A
        // body without a line feed has no extra text.
        size_t nl = body.find('\n');
        if (nl != std::string::npos) extra = body.substr(nl + 1);
        // Closing line feeds would otherwise show as \n inside the parentheses.
        while (!extra.empty() && extra.back() == '\n')
            extra.pop_back();
        return "CCP state " + state + (extra.empty() ? "" : " (" + escaped(extra) + ")");
    }
    if (starts_with(m, "INFO CCP/1.0\n")) {
        // The fields are looked up in the whole message; the header line does no harm, since it
        // does not begin with one of the keys. Here 13 is the length of that header with its line
        // feed.
        std::string type = ccp_field(m, "info-type");
        if (type == "CDR")
            return "call record: " + ccp_field(m, "direction") + " " + ccp_field(m, "number") +
                   " \"" + ccp_field(m, "name") + "\" start " + ccp_field(m, "start") +
                   " duration " + ccp_field(m, "duration");
        if (type == "REGISTER") return "registration state " + ccp_field(m, "state");
        return "CCP information: " + escaped(m.substr(13));
    }
    if (starts_with(m, "display ")) return "display: " + m.substr(8);
    if (starts_with(m, "ci(")) return "caller identity " + m.substr(2);
    // sscanf returns 1 only when a number follows "rg", so "rg2" is a ringing message and a bare
    // "rg" goes on to the tests below.
    if (std::sscanf(m.c_str(), "rg%d", &n) == 1) return "RINGING with cadence " + std::to_string(n);
    // The bare "RSIP" was taken by the table above, so here something follows it: "RSIP3" reads
    // "registration 3 pending or lost".
    if (starts_with(m, "RSIP")) return "registration " + m.substr(4) + " pending or lost";
    if (starts_with(m, "SVRD")) return "profile " + m.substr(4) + " registered";
    if (starts_with(m, "callstate ")) return "call state " + m.substr(10);
    if (starts_with(m, "CONF(")) return "conference with " + m.substr(4);
    if (starts_with(m, "SCRI ")) return "second display line: " + m.substr(5);
    if (starts_with(m, "LINE")) return "line status: " + m;
    if (starts_with(m, "PEND")) return "a second call waits: " + m.substr(4);
    if (starts_with(m, "CDR ")) return "call record: " + m.substr(4);
    if (starts_with(m, "DTMF ")) return "digit from the peer: " + m.substr(5);
    if (starts_with(m, "MWI")) return "MESSAGE WAITING: " + m.substr(3) + " new";
    if (starts_with(m, "MSG")) return "text message: " + escaped(m.substr(3));
    if (starts_with(m, "REASON ")) return "reason: " + m.substr(7);
    // These short prefixes stand last because they would swallow more specific messages. "CDR"
    // with a line feed is the multi-line form; the form with a space was handled above.
    if (starts_with(m, "STATE") || starts_with(m, "DIAL") || starts_with(m, "IDLE") ||
        starts_with(m, "CONNECT") || starts_with(m, "TRANSFER") || starts_with(m, "CALLEND") ||
        starts_with(m, "CDR\n"))
        return "mode-5 text: " + escaped(m);
    return "message: " + escaped(m);
}

// The UI command a key stands for; nullopt for an unknown key, the empty
// optional text "" is a real (empty) command only through raw/send.
std::optional<std::string> key_command(const std::string &line, std::string &error) {
    // The first word picks the key. What follows loses its leading spaces but keeps inner and
    // trailing ones, so a text argument is otherwise sent as typed.
    std::istringstream in(line);
    std::string k;
    in >> k;
    std::string rest;
    std::getline(in, rest);
    size_t start = rest.find_first_not_of(' ');
    rest = start == std::string::npos ? "" : rest.substr(start);
    // An empty string is refused, so "d" without a number is an error and not an empty datagram.
    auto digits_only = [](const std::string &s) {
        return !s.empty() && s.find_first_not_of("0123456789*#") == std::string::npos;
    };
    if (k == "l" || k == "lift") return "hd";
    if (k == "h" || k == "hang") return "hu";
    if (k == "f" || k == "flash") {
        if (rest.empty()) return "hf";
        if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4') return "hf" + rest;
        error = "flash takes 1 to 4";
        return std::nullopt;
    }
    if (k == "d" || k == "dial") {
        if (digits_only(rest)) return rest;
        error = "dial takes digits, * and #";
        return std::nullopt;
    }
    // Only a line that is one single word is dialled this way: "1001" is sent as is, while "10 01"
    // ends as an unknown key.
    if (digits_only(k) && rest.empty()) return k;
    // The first word begins with the colon, so the first colon of the line is where the command
    // starts. Everything from there on is sent, arguments included.
    if (!k.empty() && k[0] == ':') return line.substr(line.find(':'));
    if (k == "msg") {
        // The first space ends the target and the text may hold more of them: "msg bob hi there"
        // becomes "MSG bob", a line feed and "hi there". Escapes are resolved in the text but not
        // in the target.
        size_t sp = rest.find(' ');
        if (sp == std::string::npos) {
            error = "msg takes a target and a text";
            return std::nullopt;
        }
        return "MSG " + rest.substr(0, sp) + "\n" + unescape(rest.substr(sp + 1));
    }
    if (k == "ntf") {
        // A space inside rest shows that a second word follows the target; both are then passed on
        // unchanged.
        if (rest.find(' ') == std::string::npos) {
            error = "ntf takes a target and a message id";
            return std::nullopt;
        }
        return "NTF " + rest;
    }
    if (k == "dnd") return "DND";
    if (k == "ced") return "ced";
    // The line feed is part of the command, here and for PNUM.
    if (k == "rpid") return "RPID " + rest + "\n";
    if (k == "pnum") return "PNUM " + rest + "\n";
    if (k == "hw") {
        if (rest == "ok") return "HWO";
        if (rest == "fail") return "HWF";
        error = "hw takes ok or fail";
        return std::nullopt;
    }
    if (k == "dispatch") return "DISPATCH " + rest;
    if (k == "ssack") return "ssack";
    if (k == "mdebug") return "mdebug";
    if (k == "raw") return unescape(rest);
    error = "unknown key \"" + k + "\" (--help lists them)";
    return std::nullopt;
}

// An empty ui or daemon means that none was given. main fills them in after the last argument, so
// --line may stand before or after the other options.
struct options {
    int line = 0;
    std::string ui;
    std::string daemon;
    // Without a value the program runs interactively; "-" stands for standard input.
    std::optional<std::string> script;
    bool quiet = false;
};

// The UI socket and the messages received on it.
struct ui_socket {
    // -1 marks that no socket is open yet. The struct owns the descriptor and closes it in its
    // destructor, so hand it on by reference: a copy would close the same descriptor again.
    int fd = -1;
    bool ipv4 = false;
    // The storage type has room for an IPv4 or a Unix address; daemon_len says how much of it is
    // in use and must change together with it.
    sockaddr_storage daemon{};
    socklen_t daemon_len = 0;
    // Messages in order of arrival, filled by pump even when quiet is set. run_script takes them
    // out as expectations are met; run_interactive throws them away.
    std::deque<std::string> inbox;
    bool quiet = false;
    bool follow_sender = true; // answer to where the last message came from
    // A message is shown once a run of identical ones has ended (another
    // message, a send, or SHOW_AFTER_MS without traffic), with their count.
    std::optional<std::string> held;
    int held_count = 0;
    static constexpr int SHOW_AFTER_MS = 100;

    // The last run may still be held when the program ends, so it is printed here before the
    // socket closes.
    ~ui_socket() {
        show_held();
        if (fd >= 0) close(fd);
    }

    void show_held() {
        // Doing nothing when no message is held lets send, hold and the destructor call this
        // without a check.
        if (!held) return;
        std::string line = describe(*held);
        if (held_count > 1) line += " (" + std::to_string(held_count) + " times)";
        std::printf("<- %-40s %s\n", escaped(*held).c_str(), line.c_str());
        std::fflush(stdout);
        held.reset();
        held_count = 0;
    }

    void hold(const std::string &m) {
        // In quiet mode nothing becomes held, so show_held prints nothing and poll_timeout leaves
        // the times alone.
        if (quiet) return;
        // Three "ss" in a row only raise the count and come out as one line ending in "(3 times)".
        // A different message first prints the run before it.
        if (held && *held == m) {
            ++held_count;
            return;
        }
        show_held();
        held = m;
        held_count = 1;
    }

    // The poll timeout to use while a message is held: at most SHOW_AFTER_MS.
    int poll_timeout(int timeout_ms) const {
        // With a held message, -1 (wait without end) and 5000 both become 100, while 40 stays 40.
        if (!held) return timeout_ms;
        return timeout_ms < 0 || timeout_ms > SHOW_AFTER_MS ? SHOW_AFTER_MS : timeout_ms;
    }

    // Receives every datagram that is there (or arrives within timeout_ms
    // for the first); false on a socket error.
    bool pump(int timeout_ms) {
        // Returns after the first burst of messages, possibly long before timeout_ms, or with none
        // at all. Callers that need the full time must loop against their own deadline.
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, poll_timeout(timeout_ms));
        // An interrupting signal is no error; the caller simply sees no new message.
        if (rc < 0) return errno == EINTR;
        // The first poll was cut to SHOW_AFTER_MS because a message is held. With 5000 it waited
        // 100, the run is shown, and the second poll waits the other 4900. With 40 the silence was
        // too short, so the message stays held.
        if (rc == 0 && held && (timeout_ms < 0 || timeout_ms >= SHOW_AFTER_MS)) {
            // Quiet for SHOW_AFTER_MS: the run has ended.
            show_held();
            const int left = timeout_ms < 0 ? -1 : timeout_ms - SHOW_AFTER_MS;
            if (left == 0) return true;
            rc = poll(&p, 1, left);
            if (rc < 0) return errno == EINTR;
        }
        // Polling with 0 after each message empties the socket without waiting for more.
        while (rc > 0) {
            // Larger than the biggest UDP payload over IPv4, 65507 bytes. Being static keeps it
            // off the stack; reuse is fine because each message is copied into m before the next
            // read.
            static char buf[70000];
            sockaddr_storage from{};
            // recvfrom overwrites len with the sender's length, so it must be set afresh for each
            // message.
            socklen_t len = sizeof from;
            // MSG_DONTWAIT keeps this from blocking should the datagram poll reported be gone by
            // now.
            ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) break;
            // A Unix sender that bound no path gives no address to answer to; the length test then
            // keeps the previous one.
            if (follow_sender && len > sizeof(sa_family_t)) {
                daemon = from;
                daemon_len = len;
            }
            std::string m(buf, static_cast<size_t>(n));
            // One closing NUL is removed, so that the text compares equal to the words in describe
            // and patterns see the message without it.
            if (!m.empty() && m.back() == '\0') m.pop_back();
            // hold needs the text, so it must run before m is moved into the inbox.
            hold(m);
            inbox.push_back(std::move(m));
            rc = poll(&p, 1, 0);
        }
        return true;
    }

    // The held run is printed first, so that the output shows what was received before the command
    // above the command itself. A false result ends a script, while the interactive loop goes on.
    bool send(const std::string &text) {
        show_held();
        // The size is given explicitly, so texts with zero bytes and the empty text go out
        // unchanged, each as one datagram.
        ssize_t n = sendto(fd, text.data(), text.size(), 0,
                           reinterpret_cast<const sockaddr *>(&daemon), daemon_len);
        if (n < 0) {
            std::fprintf(stderr, "linesim: send failed: %s\n", strerror(errno));
            return false;
        }
        if (!quiet) std::printf("-> %s\n", escaped(text).c_str());
        std::fflush(stdout);
        return true;
    }
};

// IPv4 is tried first, and text that does not parse as such is taken for a local path. The outputs
// are set only on success.
bool fill_address(const std::string &text, sockaddr_storage &out, socklen_t &len, bool &ipv4) {
    sockaddr_in in{};
    bool is_ipv4 = parse_sockaddr_in(text.c_str(), &in) == 0;
    if (!is_ipv4 && text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0 &&
        inet_pton(AF_INET, text.substr(0, text.size() - 2).c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET; // port 0: the kernel chooses
        is_ipv4 = true;
    }
    if (is_ipv4) {
        std::memcpy(&out, &in, sizeof in);
        len = sizeof in;
        ipv4 = true;
        return true;
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A length equal to sizeof sun_path is refused too, since the closing NUL copied below needs a
    // place.
    if (text.empty() || text.size() >= sizeof un.sun_path) return false;
    std::memcpy(un.sun_path, text.c_str(), text.size() + 1);
    std::memcpy(&out, &un, sizeof un);
    len = sizeof un;
    ipv4 = false;
    return true;
}

// Binds before it looks at the daemon address. When it returns false after the socket was made,
// the descriptor stays in s and is closed by the destructor of s.
bool open_socket(const options &o, ui_socket &s) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!fill_address(o.ui, addr, len, s.ipv4)) {
        std::fprintf(stderr, "linesim: bad UI address %s\n", o.ui.c_str());
        return false;
    }
    s.fd = socket(s.ipv4 ? AF_INET : AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        std::fprintf(stderr, "linesim: socket: %s\n", strerror(errno));
        return false;
    }
    // bind fails when the path already exists, as it does after a run that ended without removing
    // it. A missing file is the normal case, so the result is ignored.
    if (!s.ipv4) (void)unlink(o.ui.c_str());
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        std::fprintf(stderr, "linesim: bind %s: %s\n", o.ui.c_str(), strerror(errno));
        return false;
    }
    if (s.ipv4) {
        // When port 0 was asked for, only the kernel knows the port now in use, so the bound
        // address is read back for printing.
        sockaddr_in bound{};
        socklen_t bl = sizeof bound;
        getsockname(s.fd, reinterpret_cast<sockaddr *>(&bound), &bl);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
        std::printf("listening on %s:%d\n", ip, ntohs(bound.sin_port));
    } else {
        std::printf("listening on %s\n", o.ui.c_str());
    }
    // Through a pipe the output would be buffered; flushing lets a waiting program read the
    // address at once.
    std::fflush(stdout);
    // Filled in only because fill_address demands it; s.ipv4 keeps describing the UI address,
    // which decides the socket's family and whether a file must be removed.
    bool ipv4_daemon = false;
    if (!fill_address(o.daemon, s.daemon, s.daemon_len, ipv4_daemon)) {
        std::fprintf(stderr, "linesim: bad daemon address %s\n", o.daemon.c_str());
        return false;
    }
    return true;
}

// A POSIX extended regular expression ('.' also matches a line feed,
// '^' and '$' are the ends of the whole message).
struct posix_regex {
    regex_t re{};
    // True only after a successful compile; regfree may be called only then.
    bool ready = false;
    posix_regex() = default;
    // The compiled expression owns memory that regfree releases, so a copy would release it twice.
    posix_regex(const posix_regex &) = delete;
    posix_regex &operator=(const posix_regex &) = delete;
    ~posix_regex() {
        if (ready) regfree(&re);
    }
    // Meant to be called once for each object, as a second call would overwrite re without
    // releasing it.
    bool compile(const std::string &pattern) {
        // REG_NOSUB suffices since only match or no match is asked. Leaving out REG_NEWLINE is
        // what makes '.' match a line feed and ties ^ and $ to the ends of the message.
        ready = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
        return ready;
    }
    bool search(const std::string &text) const {
        return regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    }
};

// Splits "PATTERN [TIMEOUT_MS]": a last word of only digits is the timeout.
void split_timeout(const std::string &rest, std::string &pattern, int &timeout_ms) {
    // Without a timeout, timeout_ms keeps what the caller put in. "DIAL TONE 200" gives "DIAL
    // TONE" and 200. A pattern that itself ends in a number needs an explicit timeout: "T_OB_DTMF
    // 1" alone would be read as "T_OB_DTMF" within 1 ms.
    pattern = rest;
    size_t sp = rest.find_last_of(' ');
    if (sp == std::string::npos) return;
    std::string last = rest.substr(sp + 1);
    // At most nine digits are taken, since 999999999 still fits an int and stoi then cannot throw.
    if (last.empty() || last.size() > 9 ||
        last.find_first_not_of("0123456789") != std::string::npos)
        return;
    timeout_ms = std::stoi(last);
    pattern = rest.substr(0, sp);
}

// Makes \n, \t and \r of a pattern into the characters; the other escapes
// stay for the regular expression.
std::string pattern_text(const std::string &p) {
    // POSIX gives \n no meaning in a regular expression, so the real character must be put in
    // before regcomp sees the pattern. An escape such as \( passes through with its backslash.
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size() &&
            (p[i + 1] == 'n' || p[i + 1] == 't' || p[i + 1] == 'r')) {
            out += p[i + 1] == 'n' ? '\n' : p[i + 1] == 't' ? '\t' : '\r';
            ++i;
        } else {
            out += p[i];
        }
    }
    return out;
}

// Runs one script; the exit status.
int run_script(std::istream &in, const std::string &name, ui_socket &s) {
    // Returns 0 at the end of the script or at exit, 1 when an expectation fails, and 2 for a bad
    // line or a socket error. The first failure ends the run.
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Lets scripts with CR LF line ends work; the CR would otherwise become part of a text or
        // pattern.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A # counts as a comment only as the first character after blanks, so "send #5" does send
        // "#5".
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        std::string cmd = line.substr(0, line.find(' '));
        // Exactly one space is dropped after the command, so further spaces belong to the text:
        // "send" followed by two spaces and x sends " x".
        std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        // Only prints the reason with the script name and line number; the caller must still
        // return the status.
        auto fail = [&](const std::string &why) {
            std::fprintf(stderr, "linesim: %s:%d: %s\n", name.c_str(), number, why.c_str());
        };
        if (cmd == "send") {
            if (!s.send(unescape(rest))) return 2;
        } else if (cmd == "key") {
            std::string error;
            std::optional<std::string> text = key_command(rest, error);
            if (!text) {
                fail(error);
                return 2;
            }
            if (!s.send(*text)) return 2;
        } else if (cmd == "expect" || cmd == "absent") {
            std::string pattern;
            // -1 is the mark for a missing timeout: absent has no default, and the test below
            // turns the mark into an error.
            int timeout_ms = cmd == "expect" ? DEFAULT_TIMEOUT_MS : -1;
            split_timeout(rest, pattern, timeout_ms);
            if (pattern.empty() || timeout_ms < 0) {
                fail(cmd + " needs a pattern" + (cmd == "absent" ? " and a timeout" : ""));
                return 2;
            }
            posix_regex re;
            if (!re.compile(pattern_text(pattern))) {
                fail("bad pattern: " + pattern);
                return 2;
            }
            // A fixed end time is needed because pump comes back after each burst; the time left
            // is worked out anew on each round.
            const long end = now_ms() + timeout_ms;
            // expect takes the messages up to the match; absent only looks,
            // so a later expect still sees what arrived meanwhile.
            bool found = false;
            // Counts the inbox entries already tested. It starts at 0, so messages left by earlier
            // steps are looked at first, and it stays valid because pump only appends.
            size_t seen = 0;
            for (;;) {
                while (seen < s.inbox.size() && !found) {
                    found = re.search(s.inbox[seen]);
                    ++seen;
                }
                // seen already points past the match. With A, B and C in the inbox and a match on
                // B it is 2, so A and B go and C is left for the next expect.
                if (found && cmd == "expect")
                    s.inbox.erase(s.inbox.begin(), s.inbox.begin() + seen);
                if (found) break;
                long left = end - now_ms();
                // With a timeout of 0 the inbox is tested once and the socket is not read.
                if (left <= 0) break;
                if (!s.pump(static_cast<int>(left))) return 2;
            }
            if (cmd == "expect" && !found) {
                fail("expected \"" + pattern + "\" within " + std::to_string(timeout_ms) +
                     " ms; it did not come");
                return 1;
            }
            if (cmd == "absent" && found) {
                fail("\"" + pattern + "\" came, but must not");
                return 1;
            }
        } else if (cmd == "wait") {
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos ||
                rest.size() > 9) {
                fail("wait takes milliseconds");
                return 2;
            }
            // pump returns early when messages come in, so it is called until the time is over.
            // What arrives stays in the inbox for a later expect.
            const long end = now_ms() + std::stol(rest);
            while (now_ms() < end)
                if (!s.pump(static_cast<int>(end - now_ms()))) return 2;
        } else if (cmd == "exit") {
            return 0;
        } else {
            fail("unknown script command \"" + cmd + "\"");
            return 2;
        }
    }
    return 0;
}

// One poll watches both the keyboard and the socket, so messages show up while a line is still
// being typed.
int run_interactive(ui_socket &s) {
    std::printf("keys: l lift, h hang up, d NUMBER dial, f flash, q quit (--help lists all)\n");
    std::fflush(stdout);
    // Input read but not yet ended by a line feed. One read may bring part of a line or several
    // lines, so only complete ones are taken out below.
    std::string pending;
    for (;;) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {s.fd, POLLIN, 0}};
        int rc = poll(p, 2, s.poll_timeout(-1));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        // With nothing held the poll has no time limit, so a timeout here means that a held run
        // has ended.
        if (rc == 0) s.show_held();
        if (p[1].revents & POLLIN)
            if (!s.pump(0)) return 2;
        // Only scripts look messages up again; kept here, they would pile up for the whole
        // session.
        s.inbox.clear();
        // A closed pipe may report POLLHUP without POLLIN. The read then returns 0, which ends the
        // program with success.
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) return 0;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.empty()) continue;
                // Quitting is handled here since key_command does not know these words; a script
                // uses exit instead.
                if (line == "q" || line == "quit") return 0;
                std::string error;
                std::optional<std::string> text = key_command(line, error);
                // A mistyped key only prints its error, and the session goes on.
                if (!text)
                    std::printf("%s\n", error.c_str());
                else
                    (void)s.send(*text);
                std::fflush(stdout);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value, so that the loop does not take it for an option. The value is
        // not examined: one that begins with dashes is accepted too.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        // Set for each of the four options that take a value, or main has already returned, so the
        // branches below may dereference it.
        std::optional<std::string> v;
        if (a == "--line" || a == "--ui" || a == "--daemon" || a == "--script") {
            v = value();
            if (!v) {
                std::fprintf(stderr, "linesim: %s needs a value\n%s", a.c_str(), usage_text);
                return 2;
            }
        }
        if (a == "--line") {
            // At most four digits, which allows 0 to 9999 and keeps stoi within range.
            if (v->empty() || v->size() > 4 ||
                v->find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "linesim: bad line index %s\n", v->c_str());
                return 2;
            }
            o.line = std::stoi(*v);
        } else if (a == "--ui") {
            o.ui = *v;
        } else if (a == "--daemon") {
            o.daemon = *v;
        } else if (a == "--script") {
            o.script = *v;
        } else {
            std::fprintf(stderr, "linesim: unknown argument %s\n%s", a.c_str(), usage_text);
            return 2;
        }
    }
    if (o.ui.empty()) o.ui = "/tmp/.ippui" + std::to_string(o.line);
    const bool daemon_given = !o.daemon.empty();
    if (!daemon_given) o.daemon = "/tmp/.ippui_cli" + std::to_string(o.line);

    ui_socket s;
    s.quiet = o.quiet;
    // A given daemon address is kept: a sender path may name a file of
    // another mount namespace.
    s.follow_sender = !daemon_given;
    if (!open_socket(o, s)) return 2;
    int status;
    if (!o.script) {
        status = run_interactive(s);
    } else if (*o.script == "-") {
        status = run_script(std::cin, "stdin", s);
    } else {
        std::ifstream f(*o.script);
        if (!f) {
            std::fprintf(stderr, "linesim: cannot read %s\n", o.script->c_str());
            return 2;
        }
        status = run_script(f, *o.script, s);
    }
    // Closing a Unix socket does not remove its file, so the name made by bind is removed here.
    // The descriptor itself is closed afterwards, when s goes out of scope.
    if (!s.ipv4) (void)unlink(o.ui.c_str());
    return status;
}
