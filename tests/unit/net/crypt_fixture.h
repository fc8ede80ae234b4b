// Shared pieces of the cipher tests: hex texts, a fixture that puts the
// cipher settings and key material back, and a password table standing in
// for the accounts of vos-crypt.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include "model/settings.h"
#include "net/crypt/crypt.h"
#include "net_test_util.h"
#include "runtime/log.h"

namespace crypt_test {

inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16)));
    return out;
}

inline std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The account 1001 with the password "secret1001"; any other identifier
// has none.
inline const secret *test_password(void *, std::string_view identifier) {
    static const secret known("secret1001");
    return identifier == "1001" ? &known : nullptr;
}

class crypt_fixture : public ::testing::Test {
  public:
    net_test::log_capture logs;
    void SetUp() override {
        static const bool parser_ready = (parser_init(), true); // the SIP parser's tables
        (void)parser_ready;
        settings_reset();
        crypt_reset();
    }
    void TearDown() override {
        settings_reset();
        crypt_reset();
    }
    static bool logged(std::string_view text) { return net_test::log_capture::contains(text); }
};

} // namespace crypt_test
