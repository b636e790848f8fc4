// The served domain of the kdtool fixture with a user "vk" (password vkpw)
// whose class holds the device, catalog and configuration rights, the
// locations "vault" and "shelf", and this process connected to the
// catalog of the running kdserviced as the installation's host: tests
// write volume, backup section and piece records through the catalog
// client and read them back.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_CATALOG_RECORDS_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_CATALOG_RECORDS_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/location_objects.h"
#include "core/util/utilities.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"

namespace kd_test
{

// A record built field by field (host order).
struct Record {
    // The bytes start as zeros, so a field that is not set is stored as 0. The setters return the
    // record for chaining and expect the whole field to fit within len.
    explicit Record(int len) : b(static_cast<size_t>(len)) {}
    Record &w(int at, int32_t v)
    {
        std::memcpy(b.data() + at, &v, sizeof v);
        return *this;
    }
    Record &w64(int at, int64_t v)
    {
        // The low word goes first and the high word 4 bytes on: INT64_MIN is stored as 0 at at and
        // 0x80000000 at at + 4. The unsigned form keeps the sign out of the shift.
        const auto u = static_cast<uint64_t>(v);
        return w(at, static_cast<int32_t>(u & 0xffffffffu)).w(at + 4, static_cast<int32_t>(u >> 32));
    }
    Record &h(int at, int16_t v)
    {
        std::memcpy(b.data() + at, &v, sizeof v);
        return *this;
    }
    Record &t(int at, const std::string &text, size_t width)
    {
        // Text longer than width is cut, and no terminator is written; the zero bytes already
        // there end a shorter text. Setting a shorter text over a longer one would leave the old
        // tail.
        std::memcpy(b.data() + at, text.data(), std::min(text.size(), width));
        return *this;
    }
    Record &byte(int at, unsigned char v)
    {
        b[static_cast<size_t>(at)] = v;
        return *this;
    }
    // Uuids are kept in network form.
    Record &u(int at, const uu_uuid &id)
    {
        uu_uuid net;
        // Converts into a copy, so the caller's id keeps its host form.
        uu__to_network(&id, &net);
        std::memcpy(b.data() + at, &net, sizeof net);
        return *this;
    }
    int32_t word(int at) const
    {
        int32_t v;
        // Copied rather than cast, so at need not be aligned.
        std::memcpy(&v, b.data() + at, sizeof v);
        return v;
    }
    std::vector<unsigned char> b;
};

// The base SetUp() calls add_objects() before it starts the daemon, so the user and locations
// exist by then; the catalog connection can only be made after it returns.
class CatalogRecords : public KdtoolDomain
{
  protected:
    void add_objects() override
    {
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        int err = 0;
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        keepers = make_class("keepers", QCL_RIGHT_LISTCONFIG | QCL_RIGHT_MODCONFIG |
                                            QCL_RIGHT_MANAGEDEVS | QCL_RIGHT_QUERYDEVS |
                                            QCL_RIGHT_MODCATALOG);
        make_user("vk", keepers, "vkpw");
        vault = make(QOB_TYPE_LOCATION, "vault", [](qob_object *) {})->uuid;
        shelf = make(QOB_TYPE_LOCATION, "shelf", [](qob_object *) {})->uuid;
        // The local store is closed here because the base starts the daemon soon after this
        // returns.
        qlo__local_teardown(&err);
        qlo__term();
    }
    void SetUp() override
    {
        KdtoolDomain::SetUp();
        // A fatal assertion in the base only leaves that function, so without this check the
        // connection would be tried with no daemon running.
        if (HasFatalFailure()) return;
        qdb__init();
        int err = 0;
        ASSERT_TRUE(connect_as_installation_host(&shared, &err)) << std::hex << err;
        cvu__register_shared_conn(shared);
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
    }
    // Runs even when SetUp() stopped early, hence the null checks. The order is the reverse of the
    // setup: the database handle, the registration, the shared connection, then the domain.
    void TearDown() override
    {
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        cvu__register_shared_conn(nullptr);
        if (shared != nullptr) qsd__disconnect(shared, &err);
        qdb__term();
        KdtoolDomain::TearDown();
    }

    // kdtool as vk running words, input on its standard input.
    ToolRun vk(const std::vector<std::string> &words, const std::string &input = "")
    {
        std::vector<std::string> args{"-u", "vk", "-p", "vkpw"};
        args.insert(args.end(), words.begin(), words.end());
        return run_kdtool(args, input);
    }

    static Record volume(const std::string &id, const std::string &tag = "")
    {
        Record r(QDB_VOLUME_LEN);
        r.t(QDB_VOL_VOLUME_ID, id, 31).t(QDB_VOL_VOLUME_TAG, tag, 31).byte(QDB_VOL_STATE,
                                                                            QDB_VS_KNOWN);
        r.w64(QDB_VOL_KB_REMAINING, INT64_MIN);
        return r;
    }
    static Record section(int32_t volume_key, int32_t file, int32_t sect)
    {
        Record r(QDB_ARCHIVE_LEN);
        // The other fields stay 0; a test can chain more setters on the returned record.
        r.w(QDB_ARC_VOLUME, volume_key).w(QDB_ARC_FILE_NUMBER, file).w(QDB_ARC_FILE_SECTION, sect);
        return r;
    }
    int32_t put(int type, Record &r)
    {
        int err = 0;
        EXPECT_TRUE(qdb__write_object(db, type, r.b.data(), static_cast<int>(r.b.size()), &err))
            << std::hex << err;
        // Read after the write from the same buffer the client was handed, so a value it puts in
        // the first word reaches the caller. A failed write is recorded but does not stop the
        // test.
        return r.word(0);
    }
    // Takes a temporary, as in put(QDB_VOLUME, volume("A")). Inside, r is a named object, so the
    // call goes to the overload above and not back here.
    int32_t put(int type, Record &&r) { return put(type, r); }
    // The record oid of type as the catalog holds it now (empty when gone).
    std::vector<unsigned char> read(int type, int32_t oid)
    {
        // Room for a volume and a piece record together, so for either alone; the length read then
        // trims it. Any failed read returns empty, without its error code.
        std::vector<unsigned char> out(QDB_VOLUME_LEN + QDB_QMTPIECE_LEN);
        int len = 0, err = 0;
        if (!qdb__read_object(db, type, oid, out.data(), static_cast<int>(out.size()), &len, &err))
            return {};
        out.resize(static_cast<size_t>(len));
        return out;
    }
    int32_t field(int type, int32_t oid, int at)
    {
        const std::vector<unsigned char> r = read(type, oid);
        int32_t v = 0;
        // A record that is gone or too short gives 0, just like a stored 0; use read() where the
        // difference matters. A field at 8 needs at least 12 bytes.
        if (r.size() >= static_cast<size_t>(at) + 4) std::memcpy(&v, r.data() + at, sizeof v);
        return v;
    }

    qob_object *keepers = nullptr;
    uu_uuid vault{}, shelf{};
    // Both handles stay null until SetUp() has connected, which TearDown() relies on.
    cvd_bhandle *shared = nullptr;
    qdb_rhandle *db = nullptr;
};

} // namespace kd_test

#endif
