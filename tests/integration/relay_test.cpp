// The real daemon with its SIP carried through a relay: Debian's SOCKS 5
// server (danted) with UDP ASSOCIATE and user name and password, and the
// tests' own relay for the private method. Registration reaches Kamailio
// through each, and the relay going away ends the daemon with status -1.

#include <fstream>
#include <string>

#include "../kamailio/kamailio_registrar.h"
#include "../relay/test_relay.h"
#include "daemon.h"

namespace {

using itest::process;
using itest::temp_dir;

constexpr const char *DANTED = "/usr/sbin/danted";
constexpr const char *RELAY_USER = "fxrelay";
constexpr const char *RELAY_PASSWORD = "relaysecret";
// crypt(3) SHA-512 of RELAY_PASSWORD, for the relay user's shadow entry.
constexpr const char *RELAY_PASSWORD_HASH = "$6$tJLp51LRYz22m1gD$XSKpTv0rl.VBJaz7y7UYvJt3YMTaI."
                                            "w1GVR5DeKr.T8YJLT8wZqdKJ4JEnAnZhfCqduNshFaxT8"
                                            "FA7.Hxa4Xk1";

int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// danted on a loopback port, checking logins against a passwd and shadow of
// its own (bind-mounted over the system's in a private mount namespace).
struct dante {
    pid_t pid = -1;
    int port = -1;
    std::string dir;

    ~dante() { stop(); }
    // Started on a free port; another process that takes the port first
    // makes danted exit, and it starts again on another.
    bool start(const std::string &work) {
        dir = work;
        (void)!std::system(
            ("cp /etc/passwd '" + dir + "/passwd' && cp /etc/shadow '" + dir + "/shadow'").c_str());
        std::ofstream(dir + "/passwd", std::ios::app)
            << RELAY_USER << ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(dir + "/shadow", std::ios::app)
            << RELAY_USER << ":" << RELAY_PASSWORD_HASH << ":19000:0:99999:7:::\n";
        for (int attempt = 0; attempt < 5; ++attempt)
            if (start_on(free_tcp_port())) return true;
        return false;
    }
    bool start_on(int on_port) {
        port = on_port;
        std::remove((dir + "/danted.log").c_str());
        std::ofstream(dir + "/danted.conf")
            << "logoutput: " << dir << "/danted.log\n"
            << "internal: 127.0.0.1 port = " << port << "\n"
            << "external: 127.0.0.1\n"
            << "socksmethod: username\n"
            << "clientmethod: none\n"
            << "user.privileged: root\n"
            << "user.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect iooperation\n"
            << "  command: udpassociate }\n"
            << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 log: connect iooperation\n"
            << "  command: udpreply }\n";
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            setpgid(0, 0);
            if (FILE *out = std::fopen((dir + "/out").c_str(), "w")) {
                dup2(fileno(out), STDOUT_FILENO);
                dup2(fileno(out), STDERR_FILENO);
            }
            const std::string script =
                "mount --bind '" + dir + "/passwd' /etc/passwd && mount --bind '" + dir +
                "/shadow' /etc/shadow && exec " + DANTED + " -f '" + dir + "/danted.conf'";
            execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
                   script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready once its log says it runs and it accepts connections: a
        // listener there while danted has ended is someone else's.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            if (log().find("running") != std::string::npos) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(port));
                const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                close(fd);
                if (up && waitpid(pid, nullptr, WNOHANG) == 0) return true;
            }
            kamtest::short_wait(20);
        }
        stop();
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        (void)kill(-pid, SIGTERM);
        for (int i = 0; i < 150; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            kamtest::short_wait(20);
        }
        if (pid > 0) {
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string log() const { return kamtest::read_text(dir + "/danted.log"); }
    // Waits until its log holds text; false after timeout_ms.
    bool logged(const std::string &text, int timeout_ms) const {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (log().find(text) != std::string::npos) return true;
            kamtest::short_wait(50);
        }
        return false;
    }
};

class relay_wire : public ::testing::Test {
  protected:
    temp_dir dir;
    kamtest::registrar kam;
    process daemon;

    void SetUp() override {
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        ASSERT_FALSE(dir.path.empty());
        // The Via carries the advertised address, the relay's UDP side,
        // which takes datagrams only from the associated client (danted
        // sends on from another port of its own), and a REGISTER asks for
        // no rport: answers must go back to where the requests came from.
        kam.force_rport = true;
        ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
            << kam.log();
    }

    void start_daemon(const std::vector<std::string> &relay_args) {
        std::ofstream(dir / "syscfg.conf") << "";
        std::vector<std::string> argv = {
            FXSIPD_BIN,      "--ui", "/tmp/ui%d", "--mg", "/tmp/mg%d", "-s",
            kam.host_port(), "-u",   "1001",      "-l",   "1001",      "-p",
            "secret1001",    "-e",   "300"};
        argv.insert(argv.end(), relay_args.begin(), relay_args.end());
        ASSERT_TRUE(
            daemon.start(argv, dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }

    // BND.PORT of the association as the daemon logged it ("udp bind
    // succeed: address:local port/BND.PORT"); -1 when not there.
    static int mapped_port(const std::string &out) {
        const std::string mark = "udp bind succeed: ";
        const size_t at = out.find(mark);
        if (at == std::string::npos) return -1;
        const size_t slash = out.find('/', at + mark.size());
        if (slash == std::string::npos) return -1;
        return std::atoi(out.c_str() + slash + 1);
    }

    // The registrar's binding for 1001 at the relay's address; "" when none.
    std::string binding(int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            const std::string dump = kam.ul_dump();
            const size_t at = dump.find("sip:1001@127.0.0.1:");
            if (at != std::string::npos)
                return dump.substr(at, dump.find_first_of("\r\n ", at) - at);
            kamtest::short_wait(100);
        }
        return {};
    }
};

} // namespace

TEST_F(relay_wire, registration_through_dante_and_its_loss_ends_the_daemon) {
    if (access(DANTED, X_OK) != 0) GTEST_SKIP() << "danted is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "danted's user table needs a private mount namespace";
    dante socks;
    ASSERT_TRUE(socks.start(dir.path)) << kamtest::read_text(dir / "out") << socks.log();
    itest::ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    start_daemon({"--relay-server", "127.0.0.1", "--relay-port", std::to_string(socks.port),
                  "--relay-user", RELAY_USER, "--relay-passwd", RELAY_PASSWORD});

    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 30000)) << daemon.output() << socks.log();
    const std::string out = daemon.output();
    EXPECT_NE(out.find("using the simple auth method"), std::string::npos);
    EXPECT_EQ(out.find(RELAY_PASSWORD), std::string::npos) << "the relay password is never logged";
    // The Contact is the relay's UDP address from the association reply,
    // the one danted reports as its own end of the association.
    const int mapped = mapped_port(out);
    ASSERT_GT(mapped, 0) << out;
    EXPECT_EQ(binding(5000), "sip:1001@127.0.0.1:" + std::to_string(mapped)) << kam.ul_dump();
    EXPECT_TRUE(socks.logged(" 127.0.0.1." + std::to_string(mapped) + " -> ", 5000)) << socks.log();
    // The SIP went through dante, logged in as the relay user, both ways.
    EXPECT_TRUE(socks.logged("udp/udpassociate -: username%fxrelay@", 5000)) << socks.log();
    EXPECT_TRUE(socks.logged("udp/udpreply -: 127.0.0.1." + std::to_string(kam.port), 5000))
        << socks.log();

    // The relay goes away: the next keep-alive round ends the daemon.
    socks.stop();
    EXPECT_EQ(daemon.wait_exit(90000), 255) << daemon.output();
}

TEST_F(relay_wire, private_method_scrambles_sip_to_the_relay) {
    relaytest::test_relay relay;
    relay.user = "fxuser";
    relay.password = "kpx-secret";
    relay.start();
    itest::ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    start_daemon({"--relay-server", "localhost:" + std::to_string(relay.tcp_port), "--relay-user",
                  "fxuser", "--relay-passwd", "kpx-secret", "--relay-encrypt"});

    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 30000)) << daemon.output();
    EXPECT_EQ(mapped_port(daemon.output()), relay.udp_port()) << daemon.output();
    EXPECT_EQ(binding(5000), "sip:1001@127.0.0.1:" + std::to_string(relay.udp_port()))
        << kam.ul_dump();
    const relaytest::test_relay::seen seen = relay.record();
    EXPECT_EQ(seen.method_selection, std::string("\x05\x02\xA5\x02", 4));
    bool forwarded_register = false;
    for (const std::string &p : seen.forwarded)
        forwarded_register |= p.rfind("REGISTER sip:", 0) == 0;
    EXPECT_TRUE(forwarded_register);
    for (const std::string &d : seen.client_datagrams)
        EXPECT_EQ(d.find("REGISTER"), std::string::npos) << "payloads travel scrambled";
    EXPECT_EQ(daemon.output().find("kpx-secret"), std::string::npos);
    EXPECT_GE(seen.control_keepalives, 1);

    relay.go_away();
    EXPECT_EQ(daemon.wait_exit(90000), 255) << daemon.output();
}

TEST_F(relay_wire, no_relay_server_to_bind_ends_the_daemon_at_start) {
    const int port = free_tcp_port(); // nothing listens there
    start_daemon({"--relay-server", "127.0.0.1:" + std::to_string(port) + ",no-such-host.invalid",
                  "--relay-user", "u", "--relay-passwd", "p"});
    EXPECT_EQ(daemon.wait_exit(30000), 255) << daemon.output();
    EXPECT_NE(daemon.output().find("cannot bind relay socket!"), std::string::npos);
}
