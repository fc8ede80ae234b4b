#include "runtime/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string g_line;
void capture(std::string_view line) {
    g_line = line;
}
} // namespace

// The prefix names the file below the source tree, wherever the checkout
// lies (also below a folder that is itself named src or tests).
TEST(log, prefix_names_the_file_relative_to_the_source_tree) {
    log_set_sink(capture);
    LOG("value %d", 7);
    log_set_sink(nullptr);
    const std::string want = std::string("\033[1;32mtests/unit/runtime/log_test.cpp:") +
                             std::to_string(__LINE__ - 3) + ":TestBody():\033[m\t\tvalue 7";
    EXPECT_EQ(g_line, want);
}
