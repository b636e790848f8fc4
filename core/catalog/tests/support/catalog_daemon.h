// The catalog database served by the real service daemon to this process:
// the daemon runs over an installation in a scratch directory as the
// administrative server of a test domain that trusts its own host, with
// certificates on every connection, and this process reaches it as one of
// that host's programs, proven by the host's own certificate (a host of
// the domain may change the catalog). A test may give the host's object
// other roles, turn certificates off or "trusted hosts" on, or reach the
// daemon of a second installation, a member host of the domain, instead.
// Header only.
#ifndef KD_CORE_CATALOG_TESTS_CATALOG_DAEMON_H
#define KD_CORE_CATALOG_TESTS_CATALOG_DAEMON_H

#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"
#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace kd_test
{

using Bytes = std::vector<unsigned char>;

// Makes this process one of the programs of the installation's host (the
// administrative server of its domain, whose daemon listens on port); a
// helper process calls it too, its installation from the environment.
inline bool join_domain(int port, int *err)
{
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, err)) return false;
    int ignored = 0;
    cvu__register_host_id(nullptr, &ignored);
    bool ok = cvu__register_host_id(&id, err) != 0;
    cvu__free_host_id_contents(&id);
    return ok && cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                    CVD_PORT_KEEP, err);
}

// What the catalog's daemon tests share: the handle h, the records and
// item values, the installation's administrative directory.
class CatalogRecords : public ::testing::Test
{
  protected:
    ScratchDir root;
    std::string admin;
    qdb_rhandle *h = nullptr;

    // Host-form records.
    static int32_t get(const Bytes &r, int at)
    {
        int32_t v;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    }
    static void put(Bytes &r, int at, int32_t v) { std::memcpy(r.data() + at, &v, 4); }
    static std::string text(const Bytes &r, int at)
    {
        return reinterpret_cast<const char *>(r.data() + at);
    }
    static void put_text(Bytes &r, int at, const std::string &s)
    {
        std::memcpy(r.data() + at, s.c_str(), s.size() + 1);
    }

    int32_t write(int type, Bytes r)
    {
        int err = 0;
        EXPECT_TRUE(qdb__write_object(h, type, r.data(), int(r.size()), &err)) << std::hex << err;
        return get(r, 0);
    }
    Bytes read(int type, int32_t oid, int *code = nullptr)
    {
        Bytes r(600, 0);
        int len = 0, err = 0;
        bool ok = qdb__read_object(h, type, oid, r.data(), int(r.size()), &len, &err);
        if (code != nullptr)
            *code = err;
        else
            EXPECT_TRUE(ok) << std::hex << err;
        r.resize(size_t(len));
        return r;
    }
    // Every oid of type whose item matches value (host form).
    std::vector<int32_t> all(int type, int item, const qdb_item_value &value, int flags = 0)
    {
        std::vector<int32_t> out;
        int32_t oid = 0;
        int err = 0;
        for (int f = flags; qdb__find_object(h, type, item, &value, f, &oid, nullptr, &err);
             f = flags | QDB_FIND_NEXT)
            out.push_back(oid);
        EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
        return out;
    }
    // Item values that live as long as the test.
    std::deque<qdb_item_value> values;
    const qdb_item_value *wv(int32_t w) { return &values.emplace_back(word(w)); }
    const qdb_item_value *tv(const std::string &s) { return &values.emplace_back(text_value(s)); }

    static qdb_item_value word(int32_t w)
    {
        qdb_item_value v{};
        v.words[0] = w;
        return v;
    }
    static qdb_item_value text_value(const std::string &s)
    {
        qdb_item_value v{};
        std::strcpy(v.text, s.c_str());
        return v;
    }

    // A volume and a backup image of its group, host form.
    static Bytes volume(const std::string &id, int32_t create, int state = QDB_VS_KNOWN)
    {
        Bytes r(QDB_VOLUME_LEN, 0);
        put_text(r, QDB_VOL_VOLUME_ID, id);
        put(r, QDB_VOL_VS_CREATE_TIME, create);
        r[QDB_VOL_STATE] = uint8_t(state);
        return r;
    }
    static Bytes image(int32_t group, int32_t file, uint32_t flags = 0, int32_t section = 1)
    {
        Bytes r(QDB_ARCHIVE_LEN, 0);
        put(r, QDB_ARC_VOLUME, group);
        put(r, QDB_ARC_FILE_NUMBER, file);
        put(r, QDB_ARC_FILE_SECTION, section);
        put(r, QDB_ARC_FLAGS, int32_t(flags));
        return r;
    }

    // The lines of every deletion file below the administrative directory.
    std::string deletion_lines() const
    {
        std::string out;
        for (const auto &e : std::filesystem::recursive_directory_iterator(admin))
            if (e.path().filename().string().rfind(".deletions.", 0) == 0)
                out += read_file(e.path().string());
        return out;
    }
};

class CatalogDaemon : public CatalogRecords
{
  protected:
    NdmpdInstallation inst;
    ServicedServer daemon;
    // What start() gives the domain: the roles of this host's object and
    // the settings of the "security" class; and the daemon's options.
    int roles = QHO_ROLE_ADMIN;
    bool securecomms = true, trusted_hosts = false;
    std::vector<std::string> options;

    void SetUp() override
    {
        ASSERT_TRUE(make_serviced_installation(root.path(), &inst));
        admin = inst.admin;
        std::string error;
        ASSERT_TRUE(make_domain_root(registry(), &error)) << error;
        cvcf__init();
        qzn__init();
        ASSERT_EQ(qdb__init(), QDB_VERSION);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::fprintf(stderr, "daemon:\n%s\n", serviced_log(inst).c_str());
            if (!member.root.empty())
                std::fprintf(stderr, "member's daemon:\n%s\n", serviced_log(member).c_str());
        }
        int err = 0;
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        qdb__term();
        cvu__register_host_id(nullptr, &err);
        qzn__term();
        cvcf__term();
    }
    std::string registry() const { return inst.root + "/registry"; }

    // Adds this host's object with the roles, writes the "security" class
    // and starts the daemon with the options.
    void launch()
    {
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        char host[UU_STRING_SIZE] = "";
        uu__to_string(&id.host, host);
        cvu__free_host_id_contents(&id);
        std::string error;
        ASSERT_TRUE(add_host_object(registry(), host, "admin", "127.0.0.1", roles, &error))
            << error;
        write_file(admin + "/config/default/security",
                   std::string("securecomms:                 ") + (securecomms ? "on" : "off") +
                       "\ntrusted hosts:               " + (trusted_hosts ? "on" : "off") + "\n");
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst, options)) << serviced_log(inst);
    }
    // Starts the daemon and connects h to it.
    void start()
    {
        launch();
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(join_domain(daemon.port(), &err)) << std::hex << err;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
            << std::hex << err << serviced_log(inst);
    }

    // Starts the daemon of a second installation, a member host of this
    // installation's domain (whose own daemon is not started), and connects
    // h to it.
    void start_member()
    {
        ASSERT_TRUE(make_serviced_installation(member_dir.path(), &member, false));
        setenv("KDREGISTRY", registry().c_str(), 1); // this installation's again
        std::string error;
        ASSERT_TRUE(make_domain_member(registry(), member.root + "/registry",
                                       "33333333-3333-3333-3333-333333333333", "member", &error))
            << error;
        ASSERT_TRUE(member_daemon.start(KDSERVICED_PROGRAM, member)) << serviced_log(member);
        int err = 0;
        nd__init_loopback(&member_address, ND_FAMILY_INET);
        nd__set_port_number(&member_address, member_daemon.port(), &err);
        member_cdesc = cvd_cdesc{CVD_CDESC_ADDRESS, &member_address, nullptr};
        ASSERT_TRUE(qdb__connect_db_host(&member_cdesc, QDB_VOLUME, nullptr, &h, &err))
            << std::hex << err << serviced_log(member);
    }

  private:
    ScratchDir member_dir;
    NdmpdInstallation member;
    ServicedServer member_daemon;
    ndaddr member_address{};
    cvd_cdesc member_cdesc{};
};

} // namespace kd_test

#endif
