/*
 * Looks up message texts for system and registered module error codes; the fixture brackets each
 * test with er__init and er__term, so every test registers the tables it needs.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/memory.h"

namespace {

const er_table_row kEventRows[] = {
    {0x20001502, "event not found"},
    {0, nullptr},
};

class Errors : public testing::Test {
 protected:
  void SetUp() override { er__init(); }
  void TearDown() override { er__term(); }
};

TEST_F(Errors, TextsOfSystemCodes) {
  char buf[256];
  EXPECT_STREQ(er__text(0x2000C001, buf, sizeof buf), "error code 536920065 (0x2000C001) (no message text)");
  // 0x274D is 10061, so the code with the 0x1000 upper half and the plain number must give the
  // same text.
  EXPECT_STREQ(er__text(0x1000274D, buf, sizeof buf), "Connection refused");
  EXPECT_STREQ(er__text(10061, buf, sizeof buf), "Connection refused");
  EXPECT_STREQ(er__text(0x10000002, buf, sizeof buf), std::strerror(ENOENT));
  EXPECT_STREQ(er__text(ENOENT, buf, sizeof buf), std::strerror(ENOENT));
  EXPECT_STREQ(er__get_error(0), "");
}

TEST_F(Errors, TextsOfModuleCodes) {
  er__register("zid.ev", "ZID event manager", kEventRows);
  EXPECT_STREQ(er__get_error(0x20001502), "event not found (ZID event manager)");
  // With no row for 0x20001599, the text falls back to the code in hex without a 0x prefix.
  EXPECT_STREQ(er__get_error(0x20001599), "error code 20001599 (ZID event manager)");
  EXPECT_STREQ(er__text_from_code(0x20001500), "ZID event manager");
  er__set_suppress_module(1);
  EXPECT_STREQ(er__get_error(0x20001502), "event not found");
  EXPECT_STREQ(er__get_error(0x20001599), "error code 20001599");
}

}  // namespace
