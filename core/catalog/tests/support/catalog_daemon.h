// The catalog database served by the test service daemon to this process:
// the daemon runs over an installation in a scratch directory as the
// administrative server, and this process reaches it as a client host of
// the domain. Header only.
#ifndef KD_CORE_CATALOG_TESTS_CATALOG_DAEMON_H
#define KD_CORE_CATALOG_TESTS_CATALOG_DAEMON_H

#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"
#include "core/testsupport/catalog_installation.h"
#include "core/config/configuration.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"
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

// Every peer of the daemon may change the catalog unless a test says less.
inline constexpr char kMayChange[] = "catalog-rights=4";

// Makes this process a client host of the domain whose administrative
// server is the daemon listening on port (a helper process calls it
// too).
inline bool join_domain(int port, int *err)
{
    cvu_host_id id{};
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", err);
    uu__from_string(&id.admin, "22222222-2222-2222-2222-222222222222", err);
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, err);
    cvu__register_host_id(nullptr, err);
    bool ok = cvu__register_host_id(&id, err);
    tx__free_text_list(&id.admin_ips);
    return ok && cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                    CVD_PORT_KEEP, err);
}

class CatalogDaemon : public ::testing::Test
{
  protected:
    ScratchDir root;
    std::string admin;
    HelperProcess daemon;
    qdb_rhandle *h = nullptr;

    void SetUp() override
    {
        admin = make_catalog_installation(root.path());
        cvcf__init();
        ASSERT_EQ(qdb__init(), QDB_VERSION);
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.output().c_str());
        int err = 0;
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        qdb__term();
        cvu__register_host_id(nullptr, &err);
        cvcf__term();
    }

    // Starts the daemon with the option words and connects h to it.
    void start(std::vector<std::string> words = {kMayChange})
    {
        words.insert(words.begin(), {"catalog", "admin"});
        ASSERT_TRUE(daemon.start(kServiceDaemon, words));
        ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
        int port = service_daemon_port(daemon), err = 0;
        ASSERT_TRUE(join_domain(port, &err)) << std::hex << err;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
            << std::hex << err;
    }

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

} // namespace kd_test

#endif
