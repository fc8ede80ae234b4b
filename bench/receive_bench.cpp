// Messages per second through the SIP receive path on one core: a new
// INVITE (parse, filters, a new server transaction, the stack's dispatch to
// the request callback, the reaper) and the 200 answering a REGISTER (parse,
// filters, the matching client transaction, its dispatch). As in the
// daemon, the stack's trace stays off and log lines are written to standard
// error, which the benchmark sends to /dev/null; everything queued for
// sending is dropped. After the timed runs the same paths run under
// callgrind and their instructions per message are printed.
//
//   receive_bench [--benchmark_filter=...]
//   receive_bench --count-instructions=invite|register_answer   (under callgrind)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include "bench_util.h"

#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/execute.h"
#include "sipstack/osip_owned.h"

namespace {

struct bench_app {
    obj_header hdr;
    phone ph;
    ktimer timers;
    klist sockets;
};

bench_app g_app;
long g_dispatched = 0;
int g_stderr = -1; // the benchmark's own standard error while fd 2 is /dev/null

constexpr int COUNTED_MESSAGES = 1000; // per instruction count
constexpr int WARM_UP_MESSAGES = 100;

void release(int, osip_transaction_t *tr) {
    if (!klist_search_ex(&g_app.ph.dead_transactions, tr, klist_ptr_cmp))
        (void)klist_push_back(&g_app.ph.dead_transactions, tr);
}
void request_received(int type, osip_transaction_t *tr, osip_message_t *) {
    g_dispatched++;
    release(type, tr);
}
void answer_received(int, osip_transaction_t *, osip_message_t *) {
    g_dispatched++;
}

bool set_up() {
    // Log lines go where the daemon writes them; their cost is part of the path.
    g_stderr = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_stderr < 0 || null < 0 || dup2(null, 2) < 0) return false;
    close(null);
    log_start_buffering();
    obj_header_set(g_app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
    if (ktimer_init(&g_app.timers) != 0 || ksock_init_registry(&g_app.sockets) != 0) return false;
    if (phone_init(&g_app.ph, &g_app) != 0) return false;
    g_app.ph.loop = loop_context{&g_app.sockets, &g_app.timers, nullptr};
    osip_set_cb_send_message(g_app.ph.osip, send_msg);
    for (int e : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                  OSIP_NIST_KILL_TRANSACTION})
        osip_set_kill_transaction_callback(g_app.ph.osip, e, release);
    osip_set_message_callback(g_app.ph.osip, OSIP_IST_INVITE_RECEIVED, request_received);
    osip_set_message_callback(g_app.ph.osip, OSIP_NICT_STATUS_2XX_RECEIVED, answer_received);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return false;
    g_app.ph.sip_socket = fd;
    return ksock_register(&g_app.sockets, fd, transport_send, transport_recv, transport_error,
                          &g_app.ph) == 0;
}

void main_loop_pass() {
    osip_execute_machines(g_app.ph.osip);
    while (phone_trans_remove(&g_app.ph) > 0) {
    }
    if (ksock *s = ksock_find(&g_app.sockets, g_app.ph.sip_socket))
        while (auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue)))
            send_buf_destroy(b);
    log_flush(); // once per turn, as the daemon's loop does
}

constexpr char INVITE[] = "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-00000000;rport\r\n"
                          "Max-Forwards: 70\r\n"
                          "From: \"Desk\" <sip:100@127.0.0.1>;tag=a1\r\n"
                          "To: <sip:200@127.0.0.1>\r\n"
                          "Call-ID: bench-00000000@127.0.0.1\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:100@127.0.0.1:5062>\r\n"
                          "User-Agent: bench\r\n"
                          "Content-Type: application/sdp\r\n"
                          "Content-Length: 128\r\n\r\n"
                          "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                          "t=0 0\r\nm=audio 4000 RTP/AVP 0 8 101\r\n"
                          "a=rtpmap:101 telephone-event/8000\r\n";

constexpr char REGISTER[] = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-00000000\r\n"
                            "Max-Forwards: 70\r\n"
                            "From: <sip:100@127.0.0.1>;tag=r1\r\n"
                            "To: <sip:100@127.0.0.1>\r\n"
                            "Call-ID: reg-1@127.0.0.1\r\n"
                            "CSeq: 1 REGISTER\r\n"
                            "Contact: <sip:100@127.0.0.1>\r\n"
                            "Expires: 3600\r\n"
                            "Content-Length: 0\r\n\r\n";

constexpr char REGISTER_OK[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-00000000;received=127.0.0.1\r\n"
    "From: <sip:100@127.0.0.1>;tag=r1\r\n"
    "To: <sip:100@127.0.0.1>;tag=s1\r\n"
    "Call-ID: reg-1@127.0.0.1\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Contact: <sip:100@127.0.0.1>;expires=3600\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n\r\n";

// Writes n as eight digits over the first "00000000" of text (each
// message gets its own branch and Call-ID, as on a real line).
void stamp(std::string &text, long n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lu", static_cast<unsigned long>(n) % 100000000UL);
    for (size_t at = text.find("00000000"); at != std::string::npos;
         at = text.find("00000000", at + 8))
        std::memcpy(text.data() + at, digits, 8);
}

sockaddr_in peer() {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5062);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return from;
}

void receive(const std::string &text) {
    std::memcpy(gs_buffer.data(), text.data(), text.size());
    sockaddr_in from = peer();
    (void)transport_recv_buffer(&g_app.ph, static_cast<int>(text.size()), &from);
}

bool ready() {
    static const bool ok = set_up();
    return ok;
}

long g_serial = 0; // stamps every message of the process with its own number

// One new INVITE through the receive path and a main-loop pass.
void invite_once() {
    std::string text = INVITE;
    stamp(text, ++g_serial);
    receive(text);
    main_loop_pass();
}

// The REGISTER client transaction that the next answer belongs to, sent
// and waiting; NULL on failure.
osip_transaction_t *register_waiting() {
    std::string reg = REGISTER;
    stamp(reg, ++g_serial);
    osip_message_ptr msg = osip_message_parse_ptr(reg.data(), reg.size());
    osip_transaction_t *tr = nullptr;
    if (!msg || osip_transaction_init(&tr, NICT, g_app.ph.osip, msg.get()) != 0) return nullptr;
    osip_transaction_set_your_instance(tr, &g_app);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release())); // tr owns it
    main_loop_pass();
    return tr;
}

// The 200 to the REGISTER of register_waiting() through the receive path
// and a main-loop pass.
void register_answer_once() {
    std::string ok = REGISTER_OK;
    stamp(ok, g_serial);
    receive(ok);
    main_loop_pass();
}

void register_done(osip_transaction_t *tr) {
    release(0, tr); // its end (timer K) is not waited for here
    main_loop_pass();
}

void BM_receive_invite(benchmark::State &state) {
    if (!ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    long n = 0;
    long before = g_dispatched;
    for (auto _ : state) {
        invite_once();
        ++n;
    }
    if (g_dispatched - before != n) state.SkipWithError("INVITE not dispatched");
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_receive_invite);

void BM_receive_register_answer(benchmark::State &state) {
    if (!ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    long n = 0;
    long before = g_dispatched;
    for (auto _ : state) {
        state.PauseTiming();
        osip_transaction_t *tr = register_waiting();
        if (!tr) {
            state.SkipWithError("REGISTER transaction");
            break;
        }
        state.ResumeTiming();

        register_answer_once();
        ++n;

        state.PauseTiming();
        register_done(tr);
        state.ResumeTiming();
    }
    if (g_dispatched - before != n) state.SkipWithError("answer not dispatched");
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_receive_register_answer);

// Under callgrind (started with --collect-atstart=no): counts only the
// receive paths of COUNTED_MESSAGES messages of one kind.
int count_instructions(std::string_view kind) {
    if (!ready()) return 1;
    const bool invite = kind == "invite";
    if (!invite && kind != "register_answer") return 2;
    for (int i = 0; i < WARM_UP_MESSAGES + COUNTED_MESSAGES; ++i) {
        const bool counted = i >= WARM_UP_MESSAGES;
        if (invite) {
            if (counted) CALLGRIND_TOGGLE_COLLECT;
            invite_once();
            if (counted) CALLGRIND_TOGGLE_COLLECT;
            continue;
        }
        osip_transaction_t *tr = register_waiting();
        if (!tr) return 3;
        if (counted) CALLGRIND_TOGGLE_COLLECT;
        register_answer_once();
        if (counted) CALLGRIND_TOGGLE_COLLECT;
        register_done(tr);
    }
    return g_dispatched == WARM_UP_MESSAGES + COUNTED_MESSAGES ? 0 : 4;
}

// Instructions per message of one kind, -1 when callgrind is missing or fails.
long long instructions_per_message(const char *self, const char *kind) {
    if (!bench::valgrind_installed()) return -1;
    char dir[] = "/tmp/receive-bench.XXXXXX";
    if (!mkdtemp(dir)) return -1;
    const std::string out = std::string(dir) + "/callgrind.out";
    const std::string count = std::string("--count-instructions=") + kind;
    const std::string file = "--callgrind-out-file=" + out;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execl(bench::VALGRIND, bench::VALGRIND, "--tool=callgrind", "--collect-atstart=no",
              file.c_str(), self, count.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        status = -1;
    const long long total = status == 0 ? bench::callgrind_total(out) : -1;
    (void)!std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return total < 0 ? -1 : total / COUNTED_MESSAGES;
}

void print_instructions(const char *self) {
    for (const char *kind : {"invite", "register_answer"}) {
        const long long n = instructions_per_message(self, kind);
        if (n < 0)
            std::printf("%s: instructions not counted (valgrind missing or failed)\n", kind);
        else
            std::printf("%s: %lld instructions per message (callgrind, %d messages)\n", kind, n,
                        COUNTED_MESSAGES);
    }
}

} // namespace

int main(int argc, char **argv) {
    constexpr std::string_view COUNT = "--count-instructions=";
    if (argc == 2 && std::string_view(argv[1]).substr(0, COUNT.size()) == COUNT)
        return count_instructions(std::string_view(argv[1]).substr(COUNT.size()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_stderr >= 0) dup2(g_stderr, 2);
    std::fflush(stdout);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 0;
    self[n] = '\0';
    print_instructions(self);
    return 0;
}
