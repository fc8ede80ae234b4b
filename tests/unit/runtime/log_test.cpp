#include "runtime/log.h"

#include <gtest/gtest.h>

#include <string>

#include "../../common/log_capture.h"

// The prefix names the file below the source tree, wherever the checkout
// lies (also below a folder that is itself named src or tests).
TEST(log, prefix_names_the_file_relative_to_the_source_tree) {
    const fxtest::log_capture logs;
    LOG("value %d", 7);
    const std::string want = std::string("\033[1;32mtests/unit/runtime/log_test.cpp:") +
                             std::to_string(__LINE__ - 2) + ":TestBody():\033[m\t\tvalue 7";
    ASSERT_EQ(fxtest::log_lines().size(), 1u);
    EXPECT_EQ(fxtest::log_lines()[0], want);
}
