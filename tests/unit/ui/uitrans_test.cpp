/*
 * Exercises a line's UI link in both directions. Towards the daemon, ui_sends delivers a datagram
 * and runs one loop pass, after which the tests look at the recorded events, the line's fields or
 * the hook texts. Towards the UI, line_ui_cmd and line_ui_cmdf queue messages that ksock_run later
 * sends, while the greeting goes out during line_connect_ui itself. Further tests cover address
 * parsing, IPv4 and standard-input links, sockets that cannot be opened, refused datagrams and a
 * UI that stops reading. Events, hook texts and log lines are collected in process-wide lists, so
 * they are cleared before they are compared.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "ui_fixture.h"

using namespace uitest;

namespace {

// Both recorders below append here, and their prefix tells which hook ran. The list outlives a
// test, so SetUp clears it.
std::vector<std::string> &hook_texts() {
    static std::vector<std::string> v;
    return v;
}
int record_message(line *, const char *text) {
    hook_texts().push_back(std::string("MSG:") + text);
    return 0;
}
int record_notify(line *, const char *text) {
    hook_texts().push_back(std::string("NTF:") + text);
    return 0;
}

// Adds recording MESSAGE and NOTIFY hooks to the base fixture and opens the link. The hooks are
// wired before connect so that they are in place for the first command. Passing a greeting to
// connect makes SetUp fail unless the default dialect's greeting arrives.
class uitrans_cmd : public ui_link {
  protected:
    void SetUp() override {
        ui_link::SetUp();
        hook_texts().clear();
        wire_upcalls([](upcall_ops &ops) {
            ops.line_change_state = record_event;
            ops.alias_message = record_message;
            ops.alias_notify = record_notify;
        });
        std::string greeting;
        connect(&greeting);
    }
    void TearDown() override { ui_link::TearDown(); }
};

// Marks a table row that expects no event; it is compared in the tests and not passed to the line.
constexpr int NO_EVENT = -1;

struct command_case {
    const char *text;
    int event;
    int pending_pick;             // expected afterwards (starts at 7)
    const char *digits = nullptr; // expected digits when set
};

} // namespace

TEST_F(uitrans_cmd, commands_become_events_by_prefix_in_table_order) {
    // Matching is by prefix and case: "hdanything" acts as "hd", but "HD" is plain input. Order
    // matters where prefixes overlap, as "HWF" must be tried before the shorter "HW". Text that
    // matches no command becomes digits, with newlines turned into spaces, so "a\nb\n" gives "a b
    // ".
    static const command_case cases[] = {
        {"hd", LUE_HOOK_ON, 7},
        {"hdanything", LUE_HOOK_ON, 7},
        {"HD", LUE_INPUT, 7, "HD"},
        {"hu", LUE_HOOK_OFF, 7},
        {"hf", LUE_HOOK_FLASH, 0},
        {"hf3", LUE_HOOK_FLASH, 3},
        {"hf4\n", LUE_HOOK_FLASH, 4},
        {"hf5", LUE_HOOK_FLASH, 0},
        {"ssack", NO_EVENT, 7},
        {"ss", LUE_INPUT, 7, "ss"},
        {":hold", LUE_HOLD, 7},
        {":transfer", LUE_TRANSFER, 7},
        {":conf", LUE_LOCAL_CONF, 7},
        {":logout", LUE_LOGOUT, 7},
        {":login", LUE_LOGIN, 7},
        {":btransfer", LUE_BLIND_TRANSFER, 7},
        {":retrieve", LUE_RETRIEVE, 0},
        {":retrieve2", LUE_RETRIEVE, 2},
        {"ced", NO_EVENT, 7}, // the line has no T.38
        {"DND", LUE_DND, 7},
        {"HWF", LNE_HW_FAIL, 7},
        {"HWO", LNE_HW_OK, 7},
        {"HW", LNE_HW_OK, 7},
        {"mdebug", NO_EVENT, 7},
        {"", NO_EVENT, 7},
        {"123#\n", LUE_INPUT, 7, "123# "},
        {"\n", LUE_INPUT, 7, " "},
        {"a\nb\n", LUE_INPUT, 7, "a b "},
        {":unknown", LUE_INPUT, 7, ":unknown"},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(std::string("command \"") + c.text + "\"");
        events().clear();
        // 7 is a value that no row's command produces, so an untouched pending_pick differs from
        // one set to 0. "hf3" gives 3, while "hf" without a digit and "hf5" both give 0.
        l.pending_pick = 7;
        l.digits.reset();
        ui_sends(c.text);
        if (c.event == NO_EVENT) {
            EXPECT_TRUE(events().empty());
        } else {
            ASSERT_EQ(events().size(), 1u);
            EXPECT_EQ(events()[0].l, &l);
            EXPECT_EQ(events()[0].event, c.event);
        }
        EXPECT_EQ(l.pending_pick, c.pending_pick);
        if (c.digits) {
            ASSERT_TRUE(l.digits.has_value());
            EXPECT_EQ(*l.digits, c.digits);
        } else {
            EXPECT_FALSE(l.digits.has_value());
        }
    }
    // "mdebug" raises no event and leaves no digits; its effect is this flag.
    EXPECT_EQ(gi_mdebug_p, 1);
}

TEST_F(uitrans_cmd, ced_posts_t38_only_on_a_t38_line) {
    // The same text is swallowed without an event in the table above, where the line has
    // t38_enabled unset.
    l.t38_enabled = 1;
    ui_sends("ced");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, LUE_T38);
}

TEST_F(uitrans_cmd, dispatch_needs_the_option_and_a_choice_from_1_to_5) {
    struct dispatch_case {
        int option;
        const char *text;
        int event;
    };
    // With the option off, the command is still recognised: it raises no event, not even
    // LUE_INPUT. With it on, 1 to 5 map to the five events, a final newline does no harm, and a
    // missing, out-of-range or overflowing number is ignored.
    static const dispatch_case cases[] = {
        {0, "DISPATCH 4", NO_EVENT},
        {1, "DISPATCH 1", LUE_DISPATCH_KEEP_HOLD},
        {1, "DISPATCH 2", LUE_DISPATCH_KEEP_REJECT},
        {1, "DISPATCH 3", LUE_DISPATCH_KEEP_WAIT},
        {1, "DISPATCH 4", LUE_DISPATCH_DROP_ANSWER},
        {1, "DISPATCH 5\n", LUE_DISPATCH_HOLD_ANSWER},
        {1, "DISPATCH 6", NO_EVENT},
        {1, "DISPATCH 0", NO_EVENT},
        {1, "DISPATCH", NO_EVENT},
        {1, "DISPATCH ", NO_EVENT},
        {1, "DISPATCH 99999999999999999999", NO_EVENT},
    };
    for (const dispatch_case &c : cases) {
        SCOPED_TRACE(c.text);
        gi_dispatch = c.option;
        events().clear();
        ui_sends(c.text);
        if (c.event == NO_EVENT) {
            EXPECT_TRUE(events().empty());
        } else {
            ASSERT_EQ(events().size(), 1u);
            EXPECT_EQ(events()[0].event, c.event);
        }
    }
}

TEST_F(uitrans_cmd, rpid_keeps_the_value_without_the_final_newline) {
    struct rpid_case {
        const char *text;
        std::optional<std::string> expected;
    };
    const rpid_case cases[] = {
        {"RPID Alice Smith\n", "Alice Smith"},
        {"RPID \n", std::nullopt},
        {"RPID", std::nullopt},
        {"RPID ", std::nullopt},
        {"RPID x\n", "x"},
    };
    for (const rpid_case &c : cases) {
        SCOPED_TRACE(c.text);
        // The old value is there to be replaced: an empty RPID must clear it to nullopt, not leave
        // "previous" for the next call.
        l.rpid_text = "previous";
        ui_sends(c.text);
        EXPECT_EQ(l.rpid_text, c.expected);
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(uitrans_cmd, pnum_sets_the_dial_number_and_an_empty_value_stays_empty) {
    ui_sends("PNUM 5551234\n");
    ASSERT_TRUE(gs_dial_digits.has_value());
    EXPECT_EQ(*gs_dial_digits, "5551234");
    // An empty PNUM differs from an empty RPID: the optional stays set and holds "", so the
    // earlier number is gone but a value is still present.
    ui_sends("PNUM");
    ASSERT_TRUE(gs_dial_digits.has_value());
    EXPECT_EQ(*gs_dial_digits, "");
    EXPECT_TRUE(events().empty());
}

TEST_F(uitrans_cmd, msg_keeps_its_newlines_and_ntf_does_not) {
    // A message body may span lines, so its newlines reach the hook unchanged. The NTF text goes
    // through the usual replacement, and its final newline arrives as a space.
    ui_sends("MSG 1001\nhello\nworld");
    ui_sends("NTF 1001 msg-7\n");
    ui_sends("MSG");
    ASSERT_EQ(hook_texts().size(), 3u);
    EXPECT_EQ(hook_texts()[0], "MSG:1001\nhello\nworld");
    EXPECT_EQ(hook_texts()[1], "NTF:1001 msg-7 ");
    // A bare "MSG" still calls the hook, with an empty text.
    EXPECT_EQ(hook_texts()[2], "MSG:");
    EXPECT_TRUE(events().empty());
}

TEST_F(ui_link, msg_and_ntf_without_a_sip_layer_are_logged_and_dropped) {
    // Uses the base fixture, since uitrans_cmd would install recording hooks. The text after the
    // command word must appear in the log, because that is its sole trace once it is dropped.
    wire_upcalls([](upcall_ops &ops) {
        ops.line_change_state = uitest::record_event;
        ops.alias_message = nullptr; // the defaults
        ops.alias_notify = nullptr;
    });
    std::string greeting;
    connect(&greeting);
    ui_sends("MSG 1001\nhi");
    ui_sends("NTF 1001 id");
    EXPECT_TRUE(logged("no SIP layer for MESSAGE from line 1, dropped: 1001\nhi"));
    EXPECT_TRUE(logged("no SIP layer for NOTIFY from line 1, dropped: 1001 id"));
}

TEST_F(uitrans_cmd, odd_datagrams_are_handled_or_ignored_and_the_link_still_works) {
    struct odd_case {
        std::string bytes;
        int event;
        std::optional<std::string> digits;
        const char *log_part;
    };
    std::string all_bytes;
    // Byte 0 is left out because a NUL ends the command. Starting at 1 puts value 10, the newline,
    // at index 9, the one position where the expected digits differ.
    for (int i = 1; i < 256; ++i)
        all_bytes.push_back(static_cast<char>(i));
    std::string all_bytes_as_digits = all_bytes;
    all_bytes_as_digits[9] = ' '; // the newline
    // Explicit lengths keep the embedded NULs in the strings. The logged count includes the NUL
    // itself: "12\0junk" has 7 bytes and 2 of text, so 5 are ignored. The read limit is 65534
    // bytes: 65535 bytes lose their last one, 65534 arrive whole.
    const odd_case cases[] = {
        {std::string(), NO_EVENT, std::nullopt, "empty UI command ignored"},
        {std::string("\0\xff\xfe", 3), NO_EVENT, std::nullopt, "ignored 3 bytes after a NUL"},
        {std::string("12\0junk", 7), LUE_INPUT, "12", "ignored 5 bytes after a NUL"},
        {std::string(65535, 'A'), LUE_INPUT, std::string(65534, 'A'), "receive 65534 bytes"},
        {std::string(65534, '7'), LUE_INPUT, std::string(65534, '7'), "receive 65534 bytes"},
        {std::string(5000, '\n'), LUE_INPUT, std::string(5000, ' '), "remove "},
        {all_bytes, LUE_INPUT, all_bytes_as_digits, "receive 255 bytes"},
        {std::string("hd\0hu", 5), LUE_HOOK_ON, std::nullopt, "ignored 3 bytes after a NUL"},
        {"DISPATCH", NO_EVENT, std::nullopt, "receive ui: DISPATCH"},
    };
    // With the option on, the last row fails for its missing number and not because dispatching is
    // off.
    gi_dispatch = 1;
    for (const odd_case &c : cases) {
        SCOPED_TRACE("datagram of " + std::to_string(c.bytes.size()) + " bytes");
        events().clear();
        log_lines().clear();
        l.digits.reset();
        ui_sends(c.bytes);
        if (c.event == NO_EVENT) {
            EXPECT_TRUE(events().empty());
        } else {
            ASSERT_EQ(events().size(), 1u);
            EXPECT_EQ(events()[0].event, c.event);
        }
        EXPECT_EQ(l.digits, c.digits);
        EXPECT_TRUE(logged(c.log_part)) << c.log_part;

        // A plain command after each odd datagram shows that nothing of it was left over and that
        // the socket is still being read.
        events().clear();
        ui_sends("hd");
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].event, LUE_HOOK_ON);
    }
}

TEST_F(ui_link, greeting_depends_on_the_dialect) {
    struct greeting_case {
        int dialect;
        std::string greeting; // empty: none
    };
    const greeting_case cases[] = {
        {0, "RSIP"},
        {1, ""},
        {2, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"},
    };
    for (const greeting_case &c : cases) {
        SCOPED_TRACE("gi_old_ui " + std::to_string(c.dialect));
        gi_old_ui = c.dialect;
        ASSERT_EQ(line_connect_ui(&l), 0);
        // A message queued after the greeting shows what came first.
        ASSERT_EQ(line_ui_cmd(&l, "idle"), 0);
        std::vector<std::string> seen;
        std::string d;
        if (!c.greeting.empty()) {
            // No loop pass has run yet, so the greeting was sent by line_connect_ui directly,
            // while "idle" waits in the queue until ui_receives runs the loop.
            ASSERT_TRUE(recv_datagram(peer.get(), d));
            EXPECT_EQ(d, c.greeting); // no terminating NUL
        }
        std::vector<std::string> rest = ui_receives();
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0], std::string("idle", 5));
        // The socket leaves the registry before it is closed, so the loop cannot poll a dead or
        // reused descriptor. Setting -1 keeps TearDown from closing it a second time.
        ASSERT_EQ(ksock_unregister(&sockets, l.ui_socket), 0);
        close(l.ui_socket);
        l.ui_socket = -1;
    }
}

TEST_F(ui_link, messages_carry_their_terminating_nul_in_queue_order) {
    connect();
    std::string greeting;
    ASSERT_TRUE(recv_datagram(peer.get(), greeting));
    ASSERT_EQ(line_ui_cmd(&l, "dial"), 0);
    ASSERT_EQ(line_ui_cmd(&l, "dl"), 0);
    ASSERT_EQ(line_ui_cmdf(&l, "ci(%s,%s)", "1001", "Alice"), 0);
    std::vector<std::string> got = ui_receives();
    ASSERT_EQ(got.size(), 3u);
    // The lengths count the NUL: 4 + 1 for "dial", 2 + 1 for "dl", and 14 + 1 for
    // "ci(1001,Alice)".
    EXPECT_EQ(got[0], std::string("dial", 5));
    EXPECT_EQ(got[1], std::string("dl", 3));
    EXPECT_EQ(got[2], std::string("ci(1001,Alice)", 15));
    EXPECT_TRUE(logged("send msg:dl to ui socket="));
}

TEST_F(ui_link, formatted_message_longer_than_gs_buffer_is_cut) {
    connect();
    std::string greeting;
    ASSERT_TRUE(recv_datagram(peer.get(), greeting));
    std::string huge(100000, 'x');
    ASSERT_EQ(line_ui_cmdf(&l, "SCRI %s pending", huge.c_str()), 0);
    std::vector<std::string> got = ui_texts();
    ASSERT_EQ(got.size(), 1u);
    // The cut takes the tail, so " pending" is lost, but the terminating NUL is still sent:
    // ui_texts checks for it and then strips it.
    EXPECT_EQ(got[0].size(), static_cast<size_t>(GS_BUFFER_SIZE - 1));
    EXPECT_EQ(got[0].substr(0, 6), "SCRI x");
}

TEST_F(ui_link, unopenable_socket_leaves_the_line_without_ui) {
    struct bad_case {
        std::string address;
        std::string bind_path;
        const char *log_part;
    };
    // The first path lies in a directory that does not exist, and the second is longer than
    // sun_path can hold. The address stays the fixture's own, so TearDown can still remove the
    // peer's socket file.
    const bad_case cases[] = {
        {dir + "/ui", dir + "/missing-dir/cli", "socket bind error:"},
        {dir + "/ui", "/tmp/" + std::string(200, 'p'), "socket bind error:"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.bind_path);
        log_lines().clear();
        l.ui_address = c.address;
        l.ui_bind_path = c.bind_path;
        EXPECT_EQ(line_connect_ui(&l), -1);
        EXPECT_EQ(l.ui_socket, -1);
        EXPECT_TRUE(logged(c.log_part));
        EXPECT_TRUE(logged("socket create error!"));
        // With no socket there is no queue to hold the message, so the caller gets -1.
        EXPECT_EQ(line_ui_cmd(&l, "idle"), -1); // dropped
    }
}

TEST(uitrans, parse_sockaddr_in_takes_dotted_ipv4_with_optional_port) {
    struct addr_case {
        const char *text;
        int result;
        const char *ip;
        int port;
    };
    // The port defaults to 5060 and must otherwise be a whole number from 1 to 65535. Names are
    // not resolved, and the short form "1.2.3", which inet_aton would take, is refused. Socket
    // paths fail too, which lets a path be told from an IPv4 address.
    static const addr_case cases[] = {
        {"127.0.0.1", 0, "127.0.0.1", 5060},
        {"10.1.2.3:7000", 0, "10.1.2.3", 7000},
        {"127.0.0.1:65535", 0, "127.0.0.1", 65535},
        {"127.0.0.1:65536", -1, nullptr, 0},
        {"127.0.0.1:", -1, nullptr, 0},
        {"127.0.0.1:12ab", -1, nullptr, 0},
        {"127.0.0.1:0", -1, nullptr, 0},
        {"/tmp/.ippui0", -1, nullptr, 0},
        {"localhost:5060", -1, nullptr, 0},
        {"", -1, nullptr, 0},
        {"1.2.3", -1, nullptr, 0},
    };
    for (const addr_case &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in a{};
        EXPECT_EQ(parse_sockaddr_in(c.text, &a), c.result);
        if (c.result != 0) continue;
        char ip[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip), nullptr);
        EXPECT_STREQ(ip, c.ip);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
    }
}

TEST(uitrans, ipv4_ui_link_is_connected_to_its_peer) {
    settings_reset();
    wire_upcalls([](upcall_ops &ops) { ops.line_change_state = record_event; });
    events().clear();
    unique_fd peer(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname then reads it back for the line's
    // ui_address.
    ASSERT_EQ(bind(peer.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(peer.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);

    klist sockets;
    ASSERT_EQ(ksock_init_registry(&sockets), 0);
    loop_phone owner(&sockets);
    line l;
    owner.adopt(l.hdr);
    l.ui_address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_EQ(line_connect_ui(&l), 0);
    // Closes the line's socket when the test ends, which the fixture's TearDown does elsewhere.
    // klist_destroy at the end runs first, so the registry is gone before the descriptor is.
    unique_fd own(l.ui_socket);

    std::string d;
    ASSERT_TRUE(recv_datagram(peer.get(), d));
    EXPECT_EQ(d, "RSIP");

    // The UI answers to where the greeting came from.
    sockaddr_in from{};
    len = sizeof from;
    // The line's socket is connected, so it has a concrete loopback address and port here, not the
    // wildcard address.
    ASSERT_EQ(getsockname(l.ui_socket, reinterpret_cast<sockaddr *>(&from), &len), 0);
    ASSERT_EQ(sendto(peer.get(), "hd", 2, 0, reinterpret_cast<sockaddr *>(&from), sizeof from), 2);
    ASSERT_EQ(ksock_run(&sockets, 5000), 0);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, LUE_HOOK_ON);

    ASSERT_EQ(line_ui_cmd(&l, "dl"), 0);
    ASSERT_EQ(ksock_run(&sockets, 5000), 0);
    ASSERT_TRUE(recv_datagram(peer.get(), d));
    EXPECT_EQ(d, std::string("dl", 3));
    klist_destroy(&sockets);
}

TEST(uitrans, console_line_reads_lines_from_standard_input) {
    // Standard input is replaced by a pipe for the length of the test.
    settings_reset();
    wire_upcalls([](upcall_ops &ops) { ops.line_change_state = record_event; });
    events().clear();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The copy keeps the real standard input open while descriptor 0 is the pipe. Closing fds[0]
    // afterwards leaves descriptor 0 as the one read end, and writer holds the one write end, so
    // resetting it later produces end of input.
    unique_fd saved(dup(STDIN_FILENO));
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    unique_fd writer(fds[1]);

    klist sockets;
    ASSERT_EQ(ksock_init_registry(&sockets), 0);
    loop_phone owner(&sockets);
    line l;
    owner.adopt(l.hdr);
    ASSERT_EQ(line_connect_ui(&l), 0);
    // ui_address was left at its default, and the line then takes its commands from standard
    // input.
    EXPECT_EQ(l.ui_socket, STDIN_FILENO);

    const char input[] = "hd\n555";
    // The -1 leaves out the literal's NUL. One read carries a whole line and the start of the
    // next, so the reader must split the bytes at newlines and keep the rest.
    ASSERT_EQ(write(writer.get(), input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
    ASSERT_EQ(ksock_run(&sockets, 5000), 0);
    ASSERT_EQ(events().size(), 1u); // "555" waits for its newline
    EXPECT_EQ(events()[0].event, LUE_HOOK_ON);
    ASSERT_EQ(write(writer.get(), "1\n", 2), 2);
    ASSERT_EQ(ksock_run(&sockets, 5000), 0);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1].event, LUE_INPUT);
    // The kept "555" and the new "1" form one command, and the newline becomes the trailing space.
    EXPECT_EQ(l.digits, std::optional<std::string>("5551 "));

    writer.reset(); // end of input: the console leaves the registry
    // The loop runs while the console is still registered, with 10 passes as a bound so that a
    // missed end of input fails the check below and does not hang.
    for (int pass = 0; pass < 10 && ksock_find(&sockets, STDIN_FILENO); ++pass)
        ASSERT_EQ(ksock_run(&sockets, 5000), 0);
    EXPECT_EQ(ksock_find(&sockets, STDIN_FILENO), nullptr);

    klist_destroy(&sockets);
    ASSERT_EQ(dup2(saved.get(), STDIN_FILENO), STDIN_FILENO);
}

TEST(uitrans, refused_datagram_error_is_taken_not_polled_forever) {
    settings_reset();
    log_lines().clear();
    log_set_sink(record_log);
    int port = 0;
    {
        // A port that nobody listens on any more.
        unique_fd gone(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Binding and then closing the socket at the end of this block yields a port number that
        // was free a moment ago.
        ASSERT_EQ(bind(gone.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(gone.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    klist sockets;
    ASSERT_EQ(ksock_init_registry(&sockets), 0);
    loop_phone owner(&sockets);
    line l;
    owner.adopt(l.hdr);
    // A greeting would itself be refused and leave an error before "dl" is sent, so the dialect
    // that sends none is used.
    gi_old_ui = 1; // no greeting
    l.ui_address = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(line_connect_ui(&l), 0);
    unique_fd own(l.ui_socket);
    ASSERT_EQ(line_ui_cmd(&l, "dl"), 0);
    ASSERT_EQ(ksock_run(&sockets, 5000), 0); // sent; the refusal comes back
    // poll reports POLLERR even though just POLLIN was asked for. Nothing has read the error yet,
    // so it is still pending on the connected UDP socket.
    pollfd p{l.ui_socket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLERR);
    ASSERT_EQ(ksock_run(&sockets, 5000), 0); // the error callback takes it
    EXPECT_TRUE(logged("error:Connection refused"));
    p.revents = 0;
    // A zero timeout returning 0 shows that the error was consumed. Left pending, it would make
    // poll return at once on each pass and keep the loop busy.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    klist_destroy(&sockets);
    log_set_sink(nullptr);
}

TEST_F(ui_link, a_ui_process_that_reads_nothing_never_stops_the_daemon) {
    connect();
    // Far more messages than a unix datagram queue holds; the stand-in UI
    // reads none of them.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(line_ui_cmdf(&l, "display message %d", i), 0);
    ksock *s = ksock_find(&sockets, l.ui_socket);
    ASSERT_NE(s, nullptr);
    // 3000 passes are more than the 2000 queued messages need at one per pass. The queue must
    // empty although the peer's buffer is full: messages that cannot be delivered are dropped, and
    // the socket stays registered.
    for (int pass = 0; pass < 3000 && s->send_queue.count > 0; ++pass)
        ASSERT_EQ(ksock_run(&sockets, 1000), 0);
    EXPECT_EQ(s->send_queue.count, 0);
    EXPECT_TRUE(uitest::logged("reads nothing, message dropped"));
    // Once the UI reads again, new messages reach it.
    std::string d;
    // A zero timeout drains what the kernel kept, including the greeting that connect left unread,
    // so the final check sees "idle" alone.
    while (uitest::recv_datagram(peer.get(), d, 0)) {
    }
    ASSERT_EQ(line_ui_cmd(&l, "idle"), 0);
    EXPECT_EQ(ui_texts(), (std::vector<std::string>{"idle"}));
}
