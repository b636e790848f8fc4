// An administrative server in a scratch directory with classes, users and
// hosts kept locally, for the login tests: a class with the right to change
// the configuration and one without, the hosts "host-a" and "host-b", and
// LOGIN bodies made field by field.
#ifndef KD_CORE_UTIL_TESTS_LOGIN_FIXTURE_H
#define KD_CORE_UTIL_TESTS_LOGIN_FIXTURE_H

#include "core/objects/host_objects.h"
#include "core/objects/tests/user_objects_fixture.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace kd_test
{

inline constexpr const char kHostA[] = "aaaaaaaa-0000-4000-8000-00000000000a";
inline constexpr const char kHostB[] = "bbbbbbbb-0000-4000-8000-00000000000b";

// A LOGIN body, field by field.
struct LoginBody {
    unsigned char b[QTL_LOGIN_BODY] = {};

    LoginBody()
    {
        b[QTL_LOGIN_VERSION_AT] = QTL_LOGIN_VERSION;
        b[QTL_LOGIN_KIND_AT] = QTL_CLIENT_LINUX;
        os_user("alice");
        domain(".");
    }
    LoginBody &kind(int k) { return b[QTL_LOGIN_KIND_AT] = static_cast<unsigned char>(k), *this; }
    LoginBody &component(int c)
    {
        return b[QTL_LOGIN_COMPONENT_AT] = static_cast<unsigned char>(c), *this;
    }
    LoginBody &logout() { return b[QTL_LOGIN_LOGOUT_AT] = 1, *this; }
    LoginBody &os_user(const std::string &t)
    {
        return text(QTL_LOGIN_OS_USER_AT, QTL_LOGIN_OS_USER_LEN, t);
    }
    LoginBody &domain(const std::string &t)
    {
        return text(QTL_LOGIN_DOMAIN_AT, QTL_LOGIN_DOMAIN_LEN, t);
    }
    LoginBody &name(const std::string &t) { return text(QTL_LOGIN_NAME_AT, QTL_LOGIN_NAME_LEN, t); }
    LoginBody &password(const std::string &t)
    {
        return text(QTL_LOGIN_PASSWORD_AT, QTL_LOGIN_PASSWORD_LEN, t);
    }
    // Writes t into the field without its end when it fills the field.
    LoginBody &text(int at, int len, const std::string &t)
    {
        std::memset(b + at, 0, static_cast<size_t>(len));
        std::memcpy(b + at, t.data(), std::min<size_t>(t.size(), static_cast<size_t>(len)));
        return *this;
    }
};

class Login : public UserObjects
{
  protected:
    qob_object *admins = nullptr, *plain = nullptr;
    uu_uuid host_a{}, host_b{};

    void SetUp() override
    {
        UserObjects::SetUp();
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        int err = 0;
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        admins = create_class("admins", QCL_RIGHT_MODCONFIG);
        plain = create_class("plain", QCL_RIGHT_MAILINPUT);
        host_a = uuid_of(kHostA);
        host_b = uuid_of(kHostB);
        create_host("host-a", host_a);
        create_host("host-b", host_b);
    }
    void TearDown() override
    {
        int err = 0;
        cvu__register_user(&uu__nil);
        qho__local_teardown(&err);
        qtl__term();
        qho__term();
        UserObjects::TearDown();
    }

    // os_type: the host object's QHO_OS_* (0: not known).
    static void create_host(const std::string &name, const uu_uuid &uuid, uint32_t os_type = 0)
    {
        create_object<qob_object>(
            QOB_TYPE_HOST, name,
            [&](qob_object *o) {
                o->uuid = uuid;
                reinterpret_cast<qho_host *>(o)->os_type = os_type;
            },
            nullptr);
    }

    // A user of class cls, with password (none when empty) and
    // preauthorisations.
    static qus_user *create_user(const std::string &name, const qob_object *cls,
                                 const std::string &password = "",
                                 const std::vector<qus_preauth> &preauths = {})
    {
        return add_user(name, cls, password, nullptr, preauths);
    }

    static qus_preauth preauth(const uu_uuid &host, const std::string &user,
                               const std::string &domain, unsigned attributes)
    {
        qus_preauth p{};
        p.host = host;
        std::snprintf(p.user, sizeof p.user, "%s", user.c_str());
        std::snprintf(p.domain, sizeof p.domain, "%s", domain.c_str());
        p.attributes = static_cast<uint16_t>(attributes);
        return p;
    }

    // The path of a token file (names keep their case through the mapping).
    std::string token_path(const std::string &name) const
    {
        char buf[CS_PATH_MAX];
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_USER_STATE, name.c_str(), buf, sizeof buf,
                                     CVCF_NO_CREATE, &err));
        return buf;
    }

    // A token line of the time t seconds from now, as local time.
    static std::string token_line(int offset, const uu_uuid &user, int version = 1)
    {
        ti_ymdhms t{};
        ti__sec_to_ymdhms(ti__utc_to_local(static_cast<int>(std::time(nullptr)) + offset), &t);
        char line[128];
        std::snprintf(line, sizeof line, "%d %02d/%02d/%04d %02d:%02d:%02d %s\n", version, t.month,
                      t.day, t.year, t.hour, t.minute, t.second, uuid_text(user).c_str());
        return line;
    }

    static int login(const LoginBody &body, const uu_uuid *host, uu_uuid *user)
    {
        int err = 0;
        *user = uu__nil;
        qtl__local_login(body.b, host, user, &err);
        return err;
    }
};

} // namespace kd_test

#endif
