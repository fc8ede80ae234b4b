// Building the phone's groups, lines, aliases and contacts from the command
// line or from the configuration keys.
#pragma once

#include <array>
#include <string>

struct phone;

// What the command line gave; texts point into the argument vector, NULL
// when absent unless noted. The passwords point into the copies below: the
// argument vector's are blanked once parsed. A filled one is not to be
// copied: its password pointers lead into the original.
struct cmd_config {
    const char *server = nullptr;
    const char *domain = nullptr;
    const char *proxy = nullptr;
    const char *stun_server = nullptr;
    std::array<const char *, 4> dial_digits{};
    std::array<const char *, 4> display_names{}; // "" when not given
    std::array<const char *, 4> login_names{};   // "" when not given
    std::array<const char *, 4> passwords{};     // "" when not given; never logged
    const char *ui_address = nullptr;
    const char *mg_address = nullptr;
    const char *portfwd = nullptr;
    const char *local_port = nullptr;
    const char *forward_number = nullptr;
    const char *forward_type = nullptr;
    const char *register_expires = nullptr;
    const char *subscribe_expires = nullptr;
    const char *outbound_proxy = nullptr;
    const char *mwi = nullptr;
    const char *agent = nullptr;
    const char *relay_server = nullptr;
    int relay_port = 0;
    const char *relay_user = nullptr;
    const char *relay_password = nullptr; // never logged
    int relay_encrypt = 0;
    bool check_config = false; // --check-config: report on the configuration, start nothing
    std::array<std::string, 4> password_copies; // what passwords point to
    std::string relay_password_copy;            // what relay_password points to
};

// Builds the one group, its lines (found by probing for socket pairs) and the
// one alias from the command line. 0, or -1 after logging the reason; ends
// the process with -1 when no line can be found.
int phone_set_config(phone *p, const cmd_config *cfg);
// Builds the groups, lines and aliases from the configuration keys (the
// environment with gi_syscfg_type 1, the store with 2). 0, or -1 after logging.
int phone_set_config_from_syscfg(phone *p);

// With keys as the source (gi_syscfg_type 1 or 2), one line for each
// command-line option that phone_set_config would have used and the keys
// replace.
void config_report_unused_options(const cmd_config *cfg);
// Why the last phone_set_config or phone_set_config_from_syscfg failed,
// in the words it logged.
const char *config_failure();

// A configuration key's value: the environment (gi_syscfg_type 1), the store
// (2), else NULL. The text belongs to its source; copy it to keep it.
const char *getcfg(const char *key);
// Upper-cases the text in place.
void agent_toupper(std::string &text);
