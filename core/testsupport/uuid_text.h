// A uuid from its text form, for tests that name hosts and objects by fixed
// uuids; a text that does not parse fails the test that gave it.
#ifndef KD_CORE_TESTSUPPORT_UUID_TEXT_H
#define KD_CORE_TESTSUPPORT_UUID_TEXT_H

#include "platform/text/uuid.h"

#include <gtest/gtest.h>

namespace kd_test
{

inline uu_uuid uuid_of(const char *text)
{
    uu_uuid u{};
    int err = 0;
    EXPECT_TRUE(uu__from_string(&u, text, &err)) << text;
    return u;
}

} // namespace kd_test

#endif
