// What the tests of the duplication, vaulting and volume-finding tools
// share: this process is the administrative server with devices, hosts,
// locations, rotation and duplication policies and media families in its
// own store, and the real service daemon serves the catalog of the same
// installation to it as one of the host's programs, where the tests write the volume records they need (event
// times relative to now, so nothing waits).
#ifndef KD_CORE_MEDIA_TESTS_TOOLS_VOLUMES_FIXTURE_H
#define KD_CORE_MEDIA_TESTS_TOOLS_VOLUMES_FIXTURE_H

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace kd_test
{

// Volume record offsets the tests fill (host order, uuids network form).
inline constexpr int kVolOrigLoc = kd::qdb::volume_record::kOrigLocAt,
                     kVolCurrLoc = kd::qdb::volume_record::kCurrLocAt,
                     kVolExpdLoc = kd::qdb::volume_record::kExpdLocAt,
                     kVolRotPolicy = kd::qdb::volume_record::kRotPolicyAt,
                     kVolArrival = kd::qdb::volume_record::kArrivalAt,
                     kVolLastWrite = kd::qdb::volume_record::kLastWriteAt,
                     kVolOrigVolume = kd::qdb::volume_record::kOrigVolumeAt,
                     kVolDupPolicy = kd::qdb::volume_record::kDupPolicyAt;
// Seconds in a day, for event times counted back from now(): two days ago is now() - 2 * kDay, or
// 172800 seconds less.
inline constexpr int kDay = 86400;

// Gives a test an object store and a catalog connection, with short helpers to fill both.
// Location, device and family create objects and return their uuids, which a test puts into a
// volume record through put_uuid. The record is a plain byte buffer addressed by offset; volume()
// writes it to the catalog and returns its oid, and read() and update_word() take that oid. SetUp
// starts the object types before the daemon and the daemon before the connection, and TearDown
// goes the other way.
class ToolsVolumes : public TypedObjects
{
  protected:
    using Bytes = std::vector<unsigned char>;

    void SetUp() override
    {
        TypedObjects::SetUp();
        // Each row puts a module's init, version and local setup beside the teardown and term that
        // undo them.
        start_types({{qde__init, QDE_VERSION, qde__local_setup, qde__local_teardown, qde__term},
                     {qho__init, QHO_VERSION, qho__local_setup, qho__local_teardown, qho__term},
                     {qlo__init, QLO_VERSION, qlo__local_setup, qlo__local_teardown, qlo__term},
                     {qrp__init, QRP_VERSION, qrp__local_setup, qrp__local_teardown, qrp__term},
                     {qdp__init, QDP_VERSION, qdp__local_setup, qdp__local_teardown, qdp__term},
                     {qmf__init, QMF_VERSION, qmf__local_setup, qmf__local_teardown, qmf__term}});
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        daemon.start(root);
        // A fatal failure inside daemon.start ends that call alone, so it is checked here before
        // anything connects.
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
            << std::hex << err;
        start_terminal_capture();
    }
    void TearDown() override
    {
        stop_terminal_capture();
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        int err = 0;
        // Disconnects while the daemon still runs. h is null when SetUp ended before the
        // connection was made.
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        daemon.stop();
        qdb__term();
        TypedObjects::TearDown();
    }

    static int now() { return int(std::time(nullptr)); }

    // Writes text as the device's file of kind (CVCF_NK_*) in the
    // administrative directory.
    static void write_device_file(int kind, const uu_uuid &device, const std::string &text)
    {
        char rel[128], path[1024];
        cvcf__make_obj_rel_path(&device, nullptr, rel);
        int err = 0;
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // without the file.
        ASSERT_TRUE(cvcf__build_name(kind, rel, path, sizeof path, 1, &err)) << err;
        write_admin(path, text);
    }

    // A location with a device (nil: a vault) and a recall time.
    static uu_uuid location(const std::string &name, const uu_uuid &device = uu__nil,
                            uint32_t recall_count = 0, uint32_t recall_unit = CVU_UNIT_DAY)
    {
        qlo_location *l = create_object<qlo_location>(
            QOB_TYPE_LOCATION, name,
            [&](qlo_location *o) {
                o->device = device;
                o->recall_count = recall_count;
                o->recall_unit = recall_unit;
            },
            nullptr);
        // A creation that fails gives the nil uuid instead of following a null pointer.
        return l != nullptr ? l->header.uuid : uu__nil;
    }
    static uu_uuid device(const std::string &name, uint32_t kind,
                          const std::function<void(qde_device *)> &fill = {})
    {
        qde_device *d = create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *o) {
                // Set before fill runs, so fill can add further flags to the kind or replace it.
                o->flags = kind;
                // Calling an empty std::function throws, so the default argument has to be tested
                // for.
                if (fill) fill(o);
            },
            nullptr);
        return d != nullptr ? d->header.uuid : uu__nil;
    }
    static uu_uuid family(const std::string &name,
                          const std::function<void(qmf_family *)> &fill = {})
    {
        qmf_family *f = create_object<qmf_family>(QOB_TYPE_FAMILY, name, fill, nullptr);
        return f != nullptr ? f->header.uuid : uu__nil;
    }

    // at is a byte offset and is not checked: the whole uuid must fit between it and the end of
    // the record.
    static void put_uuid(Bytes &r, int at, const uu_uuid &u)
    {
        uu_uuid net;
        uu__to_network(&u, &net);
        std::memcpy(r.data() + at, &net, sizeof net);
    }
    // The reverse of put_uuid, giving host form, so the result compares directly with the uuids
    // that location() and device() return.
    static uu_uuid uuid_in(const unsigned char *r, int at)
    {
        uu_uuid net, host;
        std::memcpy(&net, r + at, sizeof net);
        uu__from_network(&host, &net);
        return host;
    }
    static int32_t word(const unsigned char *r, int at)
    {
        int32_t v;
        // Copied and not cast, since an offset into a byte buffer need not be aligned for an
        // integer.
        std::memcpy(&v, r + at, 4);
        return v;
    }
    static void put_word(Bytes &r, int at, int32_t v) { std::memcpy(r.data() + at, &v, 4); }
    static std::string text(const unsigned char *r, int at)
    {
        // Reads up to the first zero byte, so the field must be terminated; volume() sees to that
        // for the id and the tag.
        return reinterpret_cast<const char *>(r + at);
    }

    // A known volume with id (and tag "T<id>") as fill makes it; its oid.
    int32_t volume(const std::string &id, const std::function<void(Bytes &)> &fill = {})
    {
        Bytes r(QDB_VOLUME_LEN, 0);
        // Id and tag are each cut to 31 characters and a terminator. An id of "A1" gets the tag
        // "TA1".
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), 32, "%s", id.c_str());
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), 32, "T%s",
                      id.c_str());
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        // Runs after the defaults are in place, so a test can override the id, the tag or the
        // state as well as add fields.
        if (fill) fill(r);
        int err = 0;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(qdb__write_object(h, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        // The oid is taken from the buffer after the write, so this relies on the write having
        // stored the new record's oid there.
        return word(r.data(), QDB_VOL_OID);
    }
    Bytes read(int32_t oid)
    {
        // The result has the full record length whatever length the catalog reports; len is not
        // looked at.
        Bytes r(QDB_VOLUME_LEN, 0);
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(h, QDB_VOLUME, oid, r.data(), int(r.size()), &len, &err))
            << std::hex << err;
        return r;
    }
    void update_word(int32_t oid, int item, int32_t value)
    {
        // Zeroed first, so the rest of the item value is zero and the new value stands in the
        // first word.
        qdb_item_value v{};
        v.words[0] = value;
        int err = 0;
        EXPECT_TRUE(qdb__update_object(h, QDB_VOLUME, oid, item, &v, 0, &err)) << std::hex << err;
    }

    CatalogServiceDaemon daemon;
    qdb_rhandle *h = nullptr;
};

} // namespace kd_test

#endif
