// The tools' side of the tests' user sessions: the start and end of the
// whole core and the logins, which a lower area's test cannot name.
#include "core/testsupport/user_session.h"

#include "core/tools/tools.h"

bool kd_test::UserSession::start()
{
    if (started) return true;
    started = true;
    return qtl__init() == QTL_VERSION;
}

bool kd_test::UserSession::log_in(const char *user, const char *password, int *err)
{
    return qtl__user_login(user, password, nullptr, err) != 0;
}

bool kd_test::UserSession::holds(int right) const
{
    return qtl__user_has(right) != 0;
}

bool kd_test::UserSession::log_out(int *err)
{
    return qtl__user_logout(err) != 0;
}

void kd_test::UserSession::end()
{
    if (!started) return;
    started = false;
    qtl__term();
}
