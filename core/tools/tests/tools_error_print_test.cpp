// Error messages with the error's text placed before the first line end.
#include "core/tools/tools.h"
#include "core/testsupport/terminal_capture.h"
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <string>

// Each message is printed with its error's text put before the first line end, or at the end when
// there is none. Error 0 adds no text.
TEST(ErrorPrint, TheTextGoesBeforeTheFirstLineEndOrAtTheEnd)
{
    ASSERT_EQ(qtl__init(), QTL_VERSION);
    kd_test::start_terminal_capture();
    // Fetched from the error table, so the test doesn't depend on the wording.
    const std::string reason = er__get_error(QTL_ERR_ZAN_HOST);
    struct Case {
        int error;
        const char *message;
        std::string printed;
    };
    for (const Case &c : {
             Case{QTL_ERR_ZAN_HOST, "Error: one\ntwo\n", "7:Error: one - " + reason + "\ntwo\n"},
             Case{QTL_ERR_ZAN_HOST, "no line end", "7:no line end - " + reason},
             Case{0, "Error: plain\n", "7:Error: plain\n"},
         }) {
        kd_test::captured_terminal().clear();
        qtl__print_err(c.error, "%s", c.message);
        EXPECT_EQ(kd_test::captured_terminal(), c.printed) << c.message;
    }
    kd_test::captured_terminal().clear();
    const std::string long_text(5000, 'x');
    // The message is cut to QTL_PRINT_ERR_MAX characters first. Its newline lies beyond the cut
    // and is lost, so the reason ends the output.
    qtl__print_err(QTL_ERR_ZAN_HOST, "%s\n", long_text.c_str());
    EXPECT_EQ(kd_test::captured_terminal(),
              "7:" + std::string(QTL_PRINT_ERR_MAX, 'x') + " - " + reason);
    kd_test::stop_terminal_capture();
    qtl__term();
}
