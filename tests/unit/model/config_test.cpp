#include "model/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/syscfg.h"
#include "runtime/unique_fd.h"

#include "model_fixture.h"

using namespace modeltest;

namespace {

// This and the three functions below copy a list's item pointers, head first, so that tests can
// index them. The phone still owns the objects, and the pointers die with it. An empty list gives
// an empty vector.
std::vector<group *> groups_of(phone *p) {
    std::vector<group *> v;
    for (klist_node *n = p->groups.head; n; n = n->next)
        v.push_back(static_cast<group *>(n->item));
    return v;
}
std::vector<line *> lines_of(group *g) {
    std::vector<line *> v;
    for (klist_node *n = g->lines.head; n; n = n->next)
        v.push_back(static_cast<line *>(n->item));
    return v;
}
std::vector<alias *> aliases_of(group *g) {
    std::vector<alias *> v;
    for (klist_node *n = g->aliases.head; n; n = n->next)
        v.push_back(static_cast<alias *>(n->item));
    return v;
}
// The position in this vector is not the contact's index: identity sets without dial digits make
// no contact, so sets 1 and 3 give two entries with index 0 and 2.
std::vector<contact *> contacts_of(alias *a) {
    std::vector<contact *> v;
    for (klist_node *n = a->contacts.head; n; n = n->next)
        v.push_back(static_cast<contact *>(n->item));
    return v;
}

// A temporary directory, removed with what was made in it.
struct temp_dir {
    std::string path;
    std::vector<std::string> files;
    temp_dir() {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/fxsipd-model.XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path = d ? d : "";
    }
    // The files go first, since rmdir removes only an empty directory. A file made here without
    // these methods has to be added to files by hand, or the directory stays behind.
    ~temp_dir() {
        for (const auto &f : files)
            unlink(f.c_str());
        rmdir(path.c_str());
    }
    // A unix socket bound at name; the socket file stays after the close.
    std::string socket_file(const std::string &name) {
        std::string full = path + "/" + name;
        // The descriptor closes when the function returns. Nothing needs to listen, because the
        // probing tests depend only on the file being a socket.
        unique_fd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
        EXPECT_TRUE(fd);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Strictly less, because the terminating null has to fit into sun_path as well; a longer
        // path would be cut by snprintf and bound under another name.
        EXPECT_LT(full.size(), sizeof a.sun_path);
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", full.c_str());
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << full;
        files.push_back(full);
        return full;
    }
    std::string plain_file(const std::string &name, const std::string &content = "") {
        std::string full = path + "/" + name;
        // The unnamed stream closes at the end of the statement, so the file is complete on
        // return. It is created even when content is empty.
        std::ofstream(full) << content;
        files.push_back(full);
        return full;
    }
};

using key_list = std::vector<std::pair<std::string, std::string>>;

// Where the keys come from: the environment or the configuration store.
enum class key_source { environment, store };

class config_fixture : public model_fixture {
  protected:
    temp_dir dir;
    // Names of the variables a test has set, so that clear_keys can unset exactly those. A test
    // that calls setenv itself must add the name here.
    std::vector<std::string> env_keys;

    // The environment belongs to the whole process, so keys left behind would be seen by the tests
    // that run after this one.
    void TearDown() override {
        clear_keys();
        model_fixture::TearDown();
    }
    void clear_keys() {
        for (const auto &k : env_keys)
            unsetenv(k.c_str());
        env_keys.clear();
        // Unset before the reload, so that the store does not read the previous case's file again.
        unsetenv("FXSIPD_SYSCFG");
        syscfg_reload();
    }
    // Replaces the whole key set, dropping that of an earlier call, and points gi_syscfg_type at
    // the chosen source: 1 for the environment, 2 for the store.
    void use_keys(key_source src, const key_list &keys) {
        clear_keys();
        if (src == key_source::environment) {
            gi_syscfg_type = 1;
            for (const auto &[k, v] : keys) {
                setenv(k.c_str(), v.c_str(), 1);
                env_keys.push_back(k);
            }
        } else {
            gi_syscfg_type = 2;
            std::string text = "# keys of the test\n";
            for (const auto &[k, v] : keys)
                text += k + "=" + v + "\n";
            std::string file = dir.path + "/syscfg.conf";
            // Truncation drops the keys of the case before. The unnamed stream is closed when the
            // statement ends, so the text is on disk before syscfg_reload reads it.
            std::ofstream(file, std::ios::trunc) << text;
            // The same file is rewritten for each store case but recorded once, so it is unlinked
            // once.
            if (std::find(dir.files.begin(), dir.files.end(), file) == dir.files.end())
                dir.files.push_back(file);
            setenv("FXSIPD_SYSCFG", file.c_str(), 1);
            syscfg_reload();
        }
    }
    // A fresh phone for the next case.
    void fresh_phone() {
        // The old phone is destroyed before phone_init builds a new one in the same object.
        // Switches such as gi_p2p or gi_no_ui have to be set after this call, because
        // settings_reset runs in it. Clearing the log keeps a message of an earlier case from
        // satisfying a later check.
        phone_destroy(&p);
        settings_reset();
        log_lines().clear();
        ASSERT_EQ(phone_init(&p, &app), 0);
    }
};

// One profile in group 0 that needs nothing else.
const key_list one_profile = {{"SIP_CONTACT0_GROUP", "0"},
                              {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                              {"SIP_CONTACT0_SERVER", "sip.example"}};

// Works on its own copy of base, so one_profile stays as it is. A key already there gets the new
// value, another is appended: one_profile has three keys, and adding SIP_GROUP_NUM gives four.
key_list with(key_list base, const key_list &more) {
    for (const auto &kv : more) {
        bool replaced = false;
        for (auto &b : base)
            if (b.first == kv.first) b.second = kv.second, replaced = true;
        if (!replaced) base.push_back(kv);
    }
    return base;
}

// One configuration with the expected return value and a check of the outcome. The check is a
// plain function pointer, so its lambda can capture nothing and gets the phone as an argument. It
// also runs when result is -1, to look at the log and at what was left.
struct key_case {
    const char *what;
    key_list keys;
    int result;
    void (*check)(phone *p);
};

const key_case key_cases[] = {
    {"two groups without line keys: line k in group k, groups listed in reverse",
     {{"SIP_GROUP_NUM", "2"},
      {"SIP_CONTACT0_GROUP", "0"},
      {"SIP_CONTACT0_DIAL_DIGITS", "100"},
      {"SIP_CONTACT0_SERVER", "s0"},
      {"SIP_CONTACT1_GROUP", "1"},
      {"SIP_CONTACT1_DIAL_DIGITS", "200"},
      {"SIP_CONTACT1_SERVER", "s1"}},
     0,
     [](phone *p) {
         auto gs = groups_of(p);
         ASSERT_EQ(gs.size(), 2u);
         ASSERT_EQ(lines_of(gs[0]).size(), 1u);
         EXPECT_EQ(lines_of(gs[0])[0]->id, 2);
         EXPECT_EQ(aliases_of(gs[0])[0]->id, 1);
         ASSERT_EQ(lines_of(gs[1]).size(), 1u);
         EXPECT_EQ(lines_of(gs[1])[0]->id, 1);
         line *l = lines_of(gs[1])[0];
         // With no line keys the addresses are defaults that end in the line's index, 0 for the
         // line with id 1.
         EXPECT_EQ(l->mg_address, "/tmp/mg0");
         EXPECT_EQ(l->ui_address, "/tmp/.ippui0");
         EXPECT_EQ(l->ui_bind_path, "/tmp/.ippui_cli0");
         EXPECT_TRUE(logged("line ui cli1:/tmp/.ippui_cli1"));
     }},
    {"line keys put two lines in group 0; index 2 ends the list",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_LINE0_GROUP", "0"},
                        {"SIP_LINE1_GROUP", "0"},
                        {"SIP_LINE1_MG", "10.0.0.9:3000"},
                        {"SIP_LINE1_UI", "/run/ui1"},
                        {"SIP_LINE1_UI_CLI", "/run/ui1.cli"}}),
     0,
     [](phone *p) {
         auto gs = groups_of(p);
         ASSERT_EQ(gs.size(), 1u);
         auto ls = lines_of(gs[0]);
         ASSERT_EQ(ls.size(), 2u);
         // Within a group the lines keep the order of their keys, unlike the groups themselves and
         // unlike lines found by probing for sockets.
         EXPECT_EQ(ls[0]->id, 1);
         EXPECT_EQ(ls[1]->id, 2);
         EXPECT_EQ(ls[1]->mg_address, "10.0.0.9:3000");
         EXPECT_EQ(ls[1]->ui_address, "/run/ui1");
         EXPECT_EQ(ls[1]->ui_bind_path, "/run/ui1.cli");
     }},
    {"a second identity set alone gives index 1 as the primary contact",
     {{"SIP_GROUP_NUM", "1"},
      {"SIP_CONTACT3_GROUP", "0"},
      {"SIP_CONTACT3_DIAL_DIGITS_2", "2002"},
      {"SIP_CONTACT3_DISPLAY_NAME_2", "Two"},
      {"SIP_CONTACT3_LOGIN_2", "u2"},
      {"SIP_CONTACT3_SERVER", "sip.example"}},
     0,
     [](phone *p) {
         alias *a = aliases_of(groups_of(p)[0])[0];
         EXPECT_EQ(a->id, 3);
         auto cs = contacts_of(a);
         ASSERT_EQ(cs.size(), 1u);
         // The suffix counts from 1 and the index from 0, so the _2 keys fill index 1. With no
         // contact at index 0, the first one present becomes the primary contact.
         EXPECT_EQ(cs[0]->index, 1);
         EXPECT_EQ(cs[0]->dial_digits, "2002");
         EXPECT_EQ(cs[0]->display_name, "Two");
         EXPECT_EQ(cs[0]->login, "u2");
         EXPECT_EQ(a->primary_contact, cs[0]);
     }},
    {"identity sets keep their positions",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_CONTACT0_DIAL_DIGITS_3", "1003"},
                        {"SIP_CONTACT0_DIAL_DIGITS_4", ""}}),
     0,
     [](phone *p) {
         auto cs = contacts_of(aliases_of(groups_of(p)[0])[0]);
         // The empty _4 digits make no contact, and the missing second set leaves a gap: _3 keeps
         // index 2 and does not move up to 1.
         ASSERT_EQ(cs.size(), 2u);
         EXPECT_EQ(cs[0]->index, 0);
         EXPECT_EQ(cs[1]->index, 2);
         EXPECT_EQ(cs[1]->dial_digits, "1003");
     }},
    {"a group with lines but no alias is discarded", with(one_profile, {{"SIP_GROUP_NUM", "2"}}), 0,
     [](phone *p) {
         auto gs = groups_of(p);
         ASSERT_EQ(gs.size(), 1u);
         auto ls = lines_of(gs[0]);
         ASSERT_EQ(ls.size(), 1u);
         EXPECT_EQ(ls[0]->id, 1);
     }},
    {"empty NAT traversal keeps STUN",
     with(one_profile,
          {{"SIP_GROUP_NUM", "1"}, {"SIP_STUN_SERVER", "stun.example"}, {"SIP_NAT_TRAVERSAL", ""}}),
     0,
     [](phone *p) {
         EXPECT_EQ(gi_is_stun, 1);
         EXPECT_EQ(p->stun_server.value_or(""), "stun.example");
     }},
    {"NAT traversal NONE turns STUN off",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_STUN_SERVER", "stun.example"},
                        {"SIP_NAT_TRAVERSAL", "NONE"}}),
     0,
     [](phone *p) {
         EXPECT_EQ(gi_is_stun, 0);
         EXPECT_FALSE(p->stun_server.has_value());
     }},
    {"subscribe expiry 0 gives 3600, empty register expiry 300",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "0"},
                        {"SIP_CONTACT0_EXPIRED", ""}}),
     0,
     [](phone *p) {
         alias *a = aliases_of(groups_of(p)[0])[0];
         EXPECT_EQ(a->subscribe_expires, 3600);
         EXPECT_EQ(a->expires, 300);
     }},
    {"expiry values and call waiting are taken as given",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "120"},
                        {"SIP_CONTACT0_EXPIRED", "0"},
                        {"SIP_CONTACT0_CALL_WAIT", "0"},
                        {"SIP_CONTACT0_FORWARD_TYPE", "3"},
                        {"SIP_CONTACT0_FORWARD_NUMBER", "555"}}),
     0,
     [](phone *p) {
         alias *a = aliases_of(groups_of(p)[0])[0];
         EXPECT_EQ(a->subscribe_expires, 120);
         EXPECT_EQ(a->expires, 0);
         EXPECT_EQ(a->call_waiting, 0);
         EXPECT_EQ(a->forward_type, 3);
         EXPECT_EQ(a->forward_number, "555");
     }},
    {"alias defaults: call waiting from the setting, domain from the server",
     {{"SIP_GROUP_NUM", "1"},
      {"SIP_CONTACT0_GROUP", "0"},
      {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
      {"SIP_CONTACT0_PROXY", "proxy.example:5070"}},
     0,
     [](phone *p) {
         alias *a = aliases_of(groups_of(p)[0])[0];
         EXPECT_EQ(a->call_waiting, 1);
         EXPECT_EQ(a->server, "proxy.example:5070");
         EXPECT_EQ(a->proxy, "proxy.example:5070");
         EXPECT_EQ(a->domain, "proxy.example");
         EXPECT_EQ(a->outbound_proxy.value_or("unset"), "");
         EXPECT_EQ(a->forward_number, "");
         EXPECT_TRUE(logged("server:proxy.example:5070 domain:proxy.example"));
     }},
    {"an alias without servers takes the phone's",
     {{"SIP_GROUP_NUM", "1"},
      {"SIP_REGISTRAR", "reg.example"},
      {"SIP_PROXY", "prx.example"},
      {"SIP_CONTACT0_GROUP", "0"},
      {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
      {"SIP_CONTACT0_HOME_DOMAIN", "home.example"}},
     0,
     [](phone *p) {
         alias *a = aliases_of(groups_of(p)[0])[0];
         EXPECT_EQ(a->server, "reg.example");
         EXPECT_EQ(a->proxy, "prx.example");
         EXPECT_EQ(a->domain, "home.example");
         EXPECT_EQ(p->domain.value_or(""), "reg.example");
     }},
    {"an alias without any server is dropped",
     {{"SIP_GROUP_NUM", "1"},
      {"SIP_CONTACT0_GROUP", "0"},
      {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
      {"SIP_CONTACT1_GROUP", "0"},
      {"SIP_CONTACT1_SERVER", "sip.example"}},
     -1,
     [](phone *p) {
         EXPECT_TRUE(logged("alias proxy or server not  set "));
         EXPECT_TRUE(logged("no dial digit error!"));
         EXPECT_TRUE(groups_of(p).empty());
     }},
    {"disabled and out-of-range profiles are skipped",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_CONTACT0_DISABLE", "1"},
                        {"SIP_CONTACT1_GROUP", "1"},
                        {"SIP_CONTACT1_DIAL_DIGITS", "1"},
                        {"SIP_CONTACT1_SERVER", "s"},
                        {"SIP_CONTACT17_GROUP", "0"},
                        {"SIP_CONTACT17_DIAL_DIGITS", "17"},
                        {"SIP_CONTACT17_SERVER", "s17"},
                        {"SIP_CONTACT17_DISABLE", "0"}}),
     0,
     [](phone *p) {
         auto as = aliases_of(groups_of(p)[0]);
         ASSERT_EQ(as.size(), 1u);
         EXPECT_EQ(as[0]->id, 17);
     }},
    {"peer-to-peer without profiles gets the P2P alias",
     {{"SIP_GROUP_NUM", "1"}, {"SIP_P2P_ENABLE", "1"}},
     0,
     [](phone *p) {
         alias *a = aliases_of(groups_of(p)[0])[0];
         auto cs = contacts_of(a);
         ASSERT_EQ(cs.size(), 1u);
         EXPECT_EQ(cs[0]->display_name, "P2P");
         EXPECT_EQ(cs[0]->index, 0);
         EXPECT_FALSE(cs[0]->dial_digits.empty());
         EXPECT_EQ(a->server, cs[0]->dial_digits);
         EXPECT_EQ(a->proxy, cs[0]->dial_digits);
         EXPECT_EQ(a->domain, cs[0]->dial_digits);
         EXPECT_EQ(a->primary_contact, cs[0]);
         EXPECT_EQ(gi_p2p, 2);
         EXPECT_EQ(gi_no_keepalive, 0);
     }},
    {"phone settings and their fill-in",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"SIP_PROXY", "proxy.example:5080"},
                        {"SIP_PORTFWD_GW", "203.0.113.7:5062"},
                        {"SIP_LOCAL_PORT", "5070"},
                        {"SIP_MWI", "1"},
                        {"POUND_KEY_AS_DIGIT", "1"},
                        {"SIP_VIRTUAL_RB_TONE", "1"},
                        {"SIP_TRUSTED_ONLY", "1"},
                        {"DTMF_PAYLOAD_TYPE", "90"},
                        {"INBAND_DTMF", "0"},
                        {"SIP_OUTBAND_DTMF_TYPE", "1"}}),
     0,
     [](phone *p) {
         EXPECT_EQ(p->server.value_or(""), "proxy.example:5080");
         EXPECT_EQ(p->domain.value_or(""), "proxy.example");
         EXPECT_EQ(p->contact_host.value_or(""), "203.0.113.7:5062");
         EXPECT_EQ(p->portfwd_enabled, 1);
         EXPECT_EQ(p->local_port, 5070);
         EXPECT_EQ(p->mwi, 1);
         EXPECT_EQ(gi_pound_key_as_digit, 1);
         EXPECT_EQ(gi_virtual_rb_tone, 1);
         EXPECT_EQ(gi_trusted_only, 1);
         EXPECT_EQ(gi_dtmf_pt, 96);
         EXPECT_EQ(gi_outband_dtmf_type, 1);
         EXPECT_TRUE(logged("SIP_LOCAL_PORT:5070"));
     }},
    {"in-band DTMF keeps the out-of-band type, a payload type above 95 stays",
     with(one_profile, {{"SIP_GROUP_NUM", "1"},
                        {"DTMF_PAYLOAD_TYPE", "100"},
                        {"INBAND_DTMF", "1"},
                        {"SIP_OUTBAND_DTMF_TYPE", "1"}}),
     0,
     [](phone *p) {
         EXPECT_EQ(gi_dtmf_pt, 100);
         EXPECT_EQ(gi_outband_dtmf_type, 0);
         EXPECT_EQ(p->local_port, 5060);
         EXPECT_EQ(p->portfwd_enabled, 0);
         EXPECT_FALSE(p->user_agent.has_value()); // VENID only with the agent option
     }},
    {"no group number", one_profile, -1,
     [](phone *) { EXPECT_TRUE(logged("group num not set!")); }},
    {"a group number out of range", with(one_profile, {{"SIP_GROUP_NUM", "100000"}}), -1,
     [](phone *) { EXPECT_TRUE(logged("bad group num")); }},
    {"a local port that is no port",
     with(one_profile, {{"SIP_GROUP_NUM", "1"}, {"SIP_LOCAL_PORT", "50a"}}), -1,
     [](phone *) { EXPECT_TRUE(logged("bad local port")); }},
};

class config_keys : public config_fixture {};

} // namespace

TEST_F(config_keys, cases_from_environment_and_store) {
    // Every case runs against both sources, because the same keys must give the same phone
    // wherever they come from.
    for (key_source src : {key_source::environment, key_source::store}) {
        for (const key_case &c : key_cases) {
            SCOPED_TRACE(testing::Message()
                         << (src == key_source::environment ? "environment: " : "store: ")
                         << c.what);
            fresh_phone();
            use_keys(src, c.keys);
            EXPECT_EQ(phone_set_config_from_syscfg(&p), c.result);
            c.check(&p);
        }
    }
}

TEST_F(config_keys, venid_names_the_agent_when_the_option_asks) {
    use_keys(key_source::environment,
             with(one_profile, {{"SIP_GROUP_NUM", "1"}, {"VENID", "fxs-gw 1.0"}}));
    // Without this option VENID is ignored. The agent name is also put in upper case, so "fxs-gw
    // 1.0" becomes "FXS-GW 1.0".
    gi_user_agent = 1;
    ASSERT_EQ(phone_set_config_from_syscfg(&p), 0);
    EXPECT_EQ(p.user_agent.value_or(""), "FXS-GW 1.0");
    EXPECT_TRUE(logged("user agent: FXS-GW 1.0"));
}

TEST_F(config_keys, passwords_are_kept_but_never_logged) {
    for (key_source src : {key_source::environment, key_source::store}) {
        SCOPED_TRACE(src == key_source::environment ? "environment" : "store");
        fresh_phone();
        use_keys(src, with(one_profile, {{"SIP_GROUP_NUM", "1"},
                                         {"SIP_CONTACT0_LOGIN", "alice"},
                                         {"SIP_CONTACT0_PASSWD", "pw-Zq81x"}}));
        ASSERT_EQ(phone_set_config_from_syscfg(&p), 0);
        contact *c = contacts_of(aliases_of(groups_of(&p)[0])[0])[0];
        EXPECT_STREQ(c->password.c_str(), "pw-Zq81x");
        // Shows that the load did log something; with an empty log the next check would pass
        // without proving anything.
        EXPECT_FALSE(log_lines().empty());
        EXPECT_FALSE(logged("pw-Zq81x"));
    }
}

TEST_F(config_keys, getcfg_reads_only_the_chosen_source) {
    use_keys(key_source::environment, {{"SIP_PROXY", "env.example"}});
    EXPECT_STREQ(getcfg("SIP_PROXY"), "env.example");
    // Type 0 selects neither source, so the key reads as null although the variable is still set
    // in the environment.
    gi_syscfg_type = 0;
    EXPECT_EQ(getcfg("SIP_PROXY"), nullptr);
    use_keys(key_source::store, {{"SIP_PROXY", "store.example"}});
    // Set after use_keys, which would otherwise have cleared it. Both sources now hold the key
    // with different values, so the answer shows which one was read.
    setenv("SIP_PROXY", "env.example", 1);
    env_keys.push_back("SIP_PROXY");
    EXPECT_STREQ(getcfg("SIP_PROXY"), "store.example");
}

// --- the command line ---------------------------------------------------------

namespace {

class config_cmdline : public config_fixture {
  protected:
    cmd_config cfg{};
    // cfg holds plain pointers into these strings, so they are members that live as long as cfg
    // does and must not be changed once it points at them.
    std::string mg_pattern, ui_pattern;

    void SetUp() override {
        config_fixture::SetUp();
        cfg.server = "sip.example:5070";
        cfg.dial_digits[0] = "1001";
        for (int i = 0; i < 4; ++i) {
            cfg.display_names[i] = "";
            cfg.login_names[i] = "";
            cfg.passwords[i] = "";
        }
        mg_pattern = dir.path + "/mg%d";
        ui_pattern = dir.path + "/ui%d";
        cfg.mg_address = mg_pattern.c_str();
        cfg.ui_address = ui_pattern.c_str();
    }
    // Makes mg0 to mg(n-1) and the matching ui files; a line needs both files of its number.
    void socket_pairs(int n) {
        for (int k = 0; k < n; ++k) {
            dir.socket_file("mg" + std::to_string(k));
            dir.socket_file("ui" + std::to_string(k));
        }
    }
};

} // namespace

TEST_F(config_cmdline, probing_makes_one_line_per_socket_pair_in_descending_order) {
    socket_pairs(3);
    gi_t38 = 1;
    ASSERT_EQ(phone_set_config(&p, &cfg), 0);
    auto gs = groups_of(&p);
    ASSERT_EQ(gs.size(), 1u);
    auto ls = lines_of(gs[0]);
    ASSERT_EQ(ls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Probing counts upwards but the list comes out highest first: for three pairs, entry 0 is
        // number 2 with id 3, and entry 2 is number 0 with id 1.
        int k = 2 - i;
        SCOPED_TRACE(k);
        EXPECT_EQ(ls[i]->id, k + 1);
        EXPECT_EQ(ls[i]->mg_address, dir.path + "/mg" + std::to_string(k));
        EXPECT_EQ(ls[i]->ui_address, dir.path + "/ui" + std::to_string(k));
        EXPECT_EQ(ls[i]->ui_bind_path, "/tmp/.ippui_cli" + std::to_string(k));
        // Even with gi_t38 on, only the lines numbered 0 and 1 get T.38; the third goes without.
        EXPECT_EQ(ls[i]->t38_enabled, k < 2 ? 1 : 0);
    }
}

TEST_F(config_cmdline, probing_stops_at_the_first_missing_or_foreign_file) {
    struct row {
        const char *what;
        std::vector<const char *> sockets;
        std::vector<const char *> plain_files;
        const char *mg_pattern; // file name pattern in the directory
        size_t lines;
    };
    // Probing ends at the first number whose pair is incomplete. In the first row pair 0 is good
    // and ui1 is missing, so pair 2 is never reached and one line results. A pattern without %d
    // would name the same socket for each number, so it gives one line even though ui1 exists.
    const row rows[] = {
        {"ui1 missing", {"mg0", "ui0", "mg1", "mg2", "ui2"}, {}, "mg%d", 1},
        {"mg2 is a plain file", {"mg0", "ui0", "mg1", "ui1", "ui2"}, {"mg2"}, "mg%d", 2},
        {"ui1 is a plain file", {"mg0", "ui0", "mg1"}, {"ui1"}, "mg%d", 1},
        {"mg pattern without %d names one socket", {"mg", "ui0", "ui1"}, {}, "mg", 1},
        {"mg0 missing", {"mg1", "ui1", "ui0"}, {}, "mg%d", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_phone();
        // Each row gets its own directory, because sockets left by an earlier row would add lines
        // to this one.
        temp_dir d;
        for (const char *name : r.sockets)
            d.socket_file(name);
        for (const char *name : r.plain_files)
            d.plain_file(name);
        std::string mg = d.path + "/" + r.mg_pattern;
        std::string ui = d.path + "/ui%d";
        cfg.mg_address = mg.c_str();
        cfg.ui_address = ui.c_str();
        if (r.lines == 0) {
            // Finding no line ends the process, so the load runs in a child process that gtest
            // watches. The sink is removed there because the message is matched on the child's
            // standard error.
            EXPECT_EXIT(
                {
                    log_set_sink(nullptr);
                    (void)phone_set_config(&p, &cfg);
                },
                testing::ExitedWithCode(255), "line create error, no line created!");
            continue;
        }
        ASSERT_EQ(phone_set_config(&p, &cfg), 0);
        EXPECT_EQ(lines_of(groups_of(&p)[0]).size(), r.lines);
    }
}

TEST_F(config_cmdline, a_pattern_is_never_used_as_a_format) {
    std::string odd = dir.socket_file("mg0%s%n");
    dir.socket_file("ui0");
    // Only %d is replaced, by 0, and the rest is kept as literal text, giving mg0%s%n. Used as a
    // printf format, %s and %n would take arguments that nobody passed.
    std::string mg = dir.path + "/mg%d%s%n";
    cfg.mg_address = mg.c_str();
    ASSERT_EQ(phone_set_config(&p, &cfg), 0);
    EXPECT_EQ(lines_of(groups_of(&p)[0])[0]->mg_address, odd);
}

TEST_F(config_cmdline, no_socket_pair_ends_the_process) {
    // The file exists under the right name but is no socket, so it does not count as half of a
    // pair.
    dir.plain_file("mg0");
    EXPECT_EXIT(
        {
            log_set_sink(nullptr);
            (void)phone_set_config(&p, &cfg);
        },
        testing::ExitedWithCode(255), "line create error, no line created!");
}

TEST_F(config_cmdline, account_from_the_four_identity_entries) {
    socket_pairs(1);
    // A null entry makes no contact but keeps its place, so entries 0 and 2 give contacts with
    // index 0 and 2, each with the names and password of its own position.
    cfg.dial_digits = {"1001", nullptr, "1003", nullptr};
    cfg.display_names = {"Alice", "", "Carol", ""};
    cfg.login_names = {"alice", "", "carol", ""};
    cfg.passwords = {"pw-a7", "", "pw-c9", ""};
    cfg.subscribe_expires = "0";
    cfg.register_expires = "60";
    cfg.forward_number = "555";
    cfg.forward_type = "4";
    cfg.outbound_proxy = "obp.example";
    cfg.agent = "fxs gw";
    cfg.mwi = "1";
    cfg.local_port = "5062";
    cfg.portfwd = "198.51.100.4";
    // The command line has no value for call waiting here; the alias takes it from this global.
    gi_is_waiting = 0;
    ASSERT_EQ(phone_set_config(&p, &cfg), 0);
    EXPECT_EQ(p.user_agent.value_or(""), "FXS GW");
    EXPECT_EQ(p.server.value_or(""), "sip.example:5070");
    EXPECT_EQ(p.proxy.value_or(""), "sip.example:5070");
    EXPECT_EQ(p.domain.value_or(""), "sip.example");
    EXPECT_EQ(p.outbound_proxy.value_or(""), "obp.example");
    EXPECT_EQ(p.contact_host.value_or(""), "198.51.100.4");
    EXPECT_EQ(p.portfwd_enabled, 1);
    EXPECT_EQ(p.local_port, 5062);
    EXPECT_EQ(p.mwi, 1);
    EXPECT_EQ(gi_is_stun, 0);
    alias *a = aliases_of(groups_of(&p)[0])[0];
    EXPECT_EQ(a->id, 0);
    auto cs = contacts_of(a);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0]->index, 0);
    EXPECT_EQ(cs[0]->display_name, "Alice");
    EXPECT_EQ(cs[1]->index, 2);
    EXPECT_EQ(cs[1]->login, "carol");
    EXPECT_STREQ(cs[1]->password.c_str(), "pw-c9");
    EXPECT_EQ(a->primary_contact, cs[0]);
    EXPECT_EQ(a->subscribe_expires, 3600);
    EXPECT_EQ(a->expires, 60);
    EXPECT_EQ(a->forward_number, "555");
    EXPECT_EQ(a->forward_type, 4);
    EXPECT_EQ(a->call_waiting, 0);
    EXPECT_EQ(a->outbound_proxy.value_or(""), "obp.example");
    EXPECT_EQ(a->server, "sip.example:5070");
    EXPECT_EQ(a->domain, "sip.example");
    EXPECT_FALSE(logged("pw-a7"));
    EXPECT_FALSE(logged("pw-c9"));
}

TEST_F(config_cmdline, failures_and_the_peer_to_peer_fallbacks) {
    struct row {
        const char *what;
        bool server, digits;
        int p2p;
        int result;
        // When null, the log is not checked at all, which is weaker than expecting it to be empty.
        const char *log;
    };
    constexpr row rows[] = {
        {"no dial digits", true, false, 0, -1, "no dial digits!"},
        {"no server", false, true, 0, -1, "server not set!"},
        {"p2p without server or digits", false, false, 1, 0, nullptr},
    };
    // The pair stays for all rows, so the failing ones cannot fail for want of a line.
    socket_pairs(1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_phone();
        gi_p2p = r.p2p;
        cfg.server = r.server ? "sip.example" : nullptr;
        cfg.dial_digits[0] = r.digits ? "1001" : nullptr;
        EXPECT_EQ(phone_set_config(&p, &cfg), r.result);
        if (r.log) {
            EXPECT_TRUE(logged(r.log));
        }
        if (r.result < 0) {
            // A failed load must leave no half-built group behind in the phone.
            EXPECT_TRUE(groups_of(&p).empty());
            continue;
        }
        EXPECT_EQ(gi_p2p, 2);
        EXPECT_EQ(gi_no_keepalive, 1);
        contact *c = contacts_of(aliases_of(groups_of(&p)[0])[0])[0];
        EXPECT_EQ(c->display_name, "P2P");
        EXPECT_EQ(c->dial_digits, p.server.value_or("none"));
    }
}

TEST_F(config_cmdline, console_line_with_no_ui) {
    gi_no_ui = 1;
    cfg.ui_address = nullptr;
    // With no UI the address is taken as it stands and no file is looked for, so a host and port
    // will do. The single line has id 0, while probed lines start at 1.
    cfg.mg_address = "127.0.0.1:4000";
    ASSERT_EQ(phone_set_config(&p, &cfg), 0);
    auto ls = lines_of(groups_of(&p)[0]);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0]->id, 0);
    EXPECT_EQ(ls[0]->ui_address, "");
    EXPECT_EQ(ls[0]->ui_bind_path, "/tmp/.ippui_cli0");
    EXPECT_EQ(ls[0]->mg_address, "127.0.0.1:4000");
    EXPECT_EQ(ls[0]->t38_enabled, 0);

    fresh_phone();
    // Set again because fresh_phone has reset the settings. A missing address returns -1 here and
    // does not end the process as failed probing does.
    gi_no_ui = 1;
    cfg.mg_address = nullptr;
    EXPECT_EQ(phone_set_config(&p, &cfg), -1);
    EXPECT_TRUE(logged("no mg error!"));
}

TEST_F(config_cmdline, stun_server_turns_stun_on) {
    socket_pairs(1);
    cfg.stun_server = "stun.example";
    ASSERT_EQ(phone_set_config(&p, &cfg), 0);
    EXPECT_EQ(gi_is_stun, 1);
    EXPECT_EQ(p.stun_server.value_or(""), "stun.example");
}
