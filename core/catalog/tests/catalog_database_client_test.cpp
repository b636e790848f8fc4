// The catalog database protocol end to end: this process's remote handles
// against the real service daemon serving the tables, and raw module-138
// bodies that a broken or hostile peer sends.
#include "core/catalog/tests/support/catalog_daemon.h"
#include "core/objects/object_store.h"
#include "core/testsupport/volume_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using kd_test::Bytes;

// Adds hand-made requests to a daemon fixture given as the base. Since the base depends on the
// template parameter, its members are reached through this->.
template <typename Daemon> class CatalogClientOf : public Daemon
{
  protected:
    // Sends a raw request on h's connection: the STATUS code, or 0 with
    // *reply the reply's message number.
    int raw(int message, const Bytes &body, int *reply = nullptr)
    {
        // The length in the header counts the header itself as well as the body.
        ns_header header{
            CVD_MODULE_QDB, uint8_t(message), 0, uint32_t(NS_HEADER_SIZE + body.size()), 0, {}};
        int err = 0;
        // A failure of the exchange itself is returned in the same way as a status code from the
        // daemon, so a test compares one number.
        if (!cvd__sar(this->h->conn, &header, body.data(), &err)) return err;
        int code = 0;
        if (cvd__error_response(this->h->conn, &code)) return code;
        if (reply != nullptr) *reply = cvd__reply_header(this->h->conn)->message;
        return 0;
    }
    // Puts the words in network order at the front of a zeroed body of size bytes, which must have
    // room for them. With {4} and 532 the body is one word and 528 zero bytes.
    static Bytes be_words(std::initializer_list<uint32_t> words, size_t size)
    {
        Bytes b(size, 0);
        size_t at = 0;
        for (uint32_t w : words) {
            kd::put_be32(b.data() + at, w);
            at += 4;
        }
        return b;
    }
    // An event body is its kind and then the data, with no length of its own; the receiver can
    // tell the size only from the message.
    static Bytes label_body(int kind, const unsigned char *data, size_t n)
    {
        Bytes b = be_words({uint32_t(kind)}, 4);
        b.insert(b.end(), data, data + n);
        return b;
    }
};

// The real daemon, this process a proven program of its host unless a test
// says otherwise.
using CatalogClient = CatalogClientOf<kd_test::CatalogDaemon>;

TEST_F(CatalogClient, HandlesAreSharedByDescriptorAndOwnerKey)
{
    start();
    int err = 0;
    qdb_rhandle *again = nullptr, *other = nullptr;
    // Same host, no owner key and a type the open handle already covers: the call returns h itself
    // and counts one more user.
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &again, &err));
    EXPECT_EQ(again, h);
    // The address of this variable serves as the owner key, which is enough to keep the new handle
    // apart from h.
    int key = 0;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, &key, &other, &err));
    EXPECT_NE(other, h);
    // A type outside the handle's mask gets a handle of its own too.
    qdb_rhandle *worklist = nullptr;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, 4, nullptr, &worklist, &err));
    EXPECT_NE(worklist, h);
    // Released early, so that it doesn't show up in the checks of the handle list below.
    ASSERT_TRUE(qdb__disconnect_db_host(worklist, &err));

    ASSERT_TRUE(qdb__disconnect_db_host(again, &err));
    int32_t oid = 0;
    // The error must come from the catalog. Had the first disconnect closed the shared handle, the
    // find would fail with a connection error instead.
    EXPECT_FALSE(
        qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, wv(0), 0, &oid, nullptr, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND) << "the first disconnect keeps the connection";
    ASSERT_TRUE(qdb__disconnect_db_host(h, &err));
    // The second disconnect took the handle out of the process's list, so the fixture's pointer to
    // it is dropped.
    h = nullptr;
    EXPECT_EQ(kd::qdb::state()->handles, other);
    ASSERT_TRUE(qdb__disconnect_db_host(other, &err));
    EXPECT_EQ(kd::qdb::state()->handles, nullptr);

    EXPECT_FALSE(qdb__disconnect_db_host(nullptr, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_CONNECTED);
    // An address that was never handed out as a handle is told apart from a null one by its error.
    EXPECT_FALSE(qdb__disconnect_db_host(reinterpret_cast<qdb_rhandle *>(&key), &err));
    EXPECT_EQ(err, QDB_ERR_BAD_HANDLE);
    EXPECT_FALSE(qdb__delete_object(nullptr, QDB_VOLUME, 100, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_CONNECTED);
}

TEST_F(CatalogClient, ObjectsTravelInHostOrder)
{
    start();
    // The record goes out without an object id and the catalog assigns one. Once that id is put
    // into the local copy, the record read back must match it in full, integers included.
    Bytes v = volume("VOL001", 1000);
    put(v, QDB_VOL_FLAGS, QDB__NEW_EXPTIME_VF);
    int32_t oid = write(QDB_VOLUME, v);
    EXPECT_EQ(oid, 100);
    put(v, 0, oid);
    EXPECT_EQ(read(QDB_VOLUME, oid), v);

    int err = 0, created = 0;
    int32_t found = 0;
    ASSERT_TRUE(qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, tv("VOL001"), 0, &found,
                                 &created, &err));
    EXPECT_EQ(found, oid);
    EXPECT_EQ(created, 0);
    // A scan in key order sends no value.
    found = 0;
    ASSERT_TRUE(qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, nullptr, QDB_FIND_SCAN, &found,
                                 nullptr, &err));
    EXPECT_EQ(found, oid);
    ASSERT_TRUE(
        qdb__update_object(h, QDB_VOLUME, oid, QDB_ITEM_STATE, wv(QDB_VS_SCRATCH), 0, &err));
    EXPECT_EQ(read(QDB_VOLUME, oid)[QDB_VOL_STATE], QDB_VS_SCRATCH);

    // A short buffer gets what fits.
    Bytes part(10, 0);
    // The call succeeds although the record is longer than the buffer; len tells how many bytes
    // were stored.
    int len = 0;
    ASSERT_TRUE(qdb__read_object(h, QDB_VOLUME, oid, part.data(), 10, &len, &err));
    EXPECT_EQ(len, 10);
    ASSERT_TRUE(qdb__delete_object(h, QDB_VOLUME, oid, &err));
    // The error variable is passed because this read is meant to fail.
    read(QDB_VOLUME, oid, &err);
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

// A peer that no certificate proves and no user with modcatalog logged in
// may read but not change.
TEST_F(CatalogClient, WhoMaySendWhat)
{
    // The fixture's settings have to be in place before start(), which is why these tests call it
    // themselves.
    securecomms = false;
    start();
    int err = 0;
    Bytes v = volume("VOL001", 1000);
    EXPECT_FALSE(qdb__write_object(h, QDB_VOLUME, v.data(), int(v.size()), &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    // The catalog holds no object 100, yet the answer is about rights: they are checked before the
    // object is looked up.
    EXPECT_FALSE(qdb__delete_object(h, QDB_VOLUME, 100, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    EXPECT_FALSE(qdb__rmvol_event(h, 100, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    EXPECT_FALSE(qdb__label_event(h, QDB_LEV_DEVICE_SPEC, "tape0", nullptr, nullptr, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    int32_t oid = 0;
    EXPECT_FALSE(
        qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, tv("VOL001"), 0, &oid, nullptr, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND) << "finds stay open";
    // Both flags can make the find add a record, so they need the same rights as a write even
    // though the request is a find.
    for (int creating : {QDB_FIND_CREATE, QDB_FIND_NEW}) {
        EXPECT_FALSE(qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, tv("VOL001"), creating,
                                      &oid, nullptr, &err));
        EXPECT_EQ(err, QOB_ERR_NO_RIGHTS) << "a find that creates is a change";
    }
    // This object type is refused as not local even for a plain find, the kind of request left
    // open to such a peer.
    EXPECT_FALSE(qdb__find_object(h, 4, QDB_ITEM_OID, wv(0), 0, &oid, nullptr, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_LOCAL);
}

TEST_F(CatalogClient, OnlyTheAdministrativeServerServes)
{
    // The daemon runs as a mere member here. Even a find, which needs no rights on the
    // administrative server, is turned away.
    start_member();
    int err = 0;
    int32_t oid = 0;
    EXPECT_FALSE(
        qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, tv("V"), 0, &oid, nullptr, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
    EXPECT_FALSE(qdb__rmvol_event(h, 100, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
}

// This host proven, a host of the domain, but not a trusted one: its object
// names neither the administrative-server nor the media-server role.
TEST_F(CatalogClient, UnderTrustedHostsEventsNeedATrustedPeer)
{
    // Proven but untrusted is the case in between: events are refused, while a write of an object
    // on the same handle goes through.
    trusted_hosts = true;
    roles = QHO_ROLE_CLIENT;
    start();
    int err = 0;
    EXPECT_FALSE(qdb__label_event(h, QDB_LEV_DEVICE_SPEC, nullptr, nullptr, nullptr, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    Bytes v = volume("VOL001", 1000);
    EXPECT_TRUE(qdb__write_object(h, QDB_VOLUME, v.data(), int(v.size()), &err)) << std::hex << err;
}

// A write the catalog refuses leaves its trace for the daemon to show;
// one that succeeds does not.
TEST_F(CatalogClient, AFailedWriteLeavesTheCatalogsTrace)
{
    start();
    int err = 0;
    Bytes v = volume("VOL001", 1000);
    ASSERT_TRUE(qdb__write_object(h, QDB_VOLUME, v.data(), int(v.size()), &err)) << std::hex << err;
    put(v, 0, 999); // an object id the catalog never gave
    EXPECT_FALSE(qdb__write_object(h, QDB_VOLUME, v.data(), int(v.size()), &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    Bytes ok = volume("VOL002", 1000);
    ASSERT_TRUE(qdb__write_object(h, QDB_VOLUME, ok.data(), int(ok.size()), &err));
    // The log is read only after one good write, one refused and another good one, so a trace from
    // any of them would be in it.
    std::string out = kd_test::serviced_log(inst);
    // A trace shows up either as the empty-log text or as numbered events, so the search accepts
    // both.
    size_t first = out.find("trace log is empty");
    if (first == std::string::npos) first = out.find("event#");
    ASSERT_NE(first, std::string::npos) << out;
    // Starting one past the first hit, neither text may turn up again: three writes, one trace.
    EXPECT_EQ(out.find("trace log is empty", first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("event#", first + 1), std::string::npos) << out;
}

TEST_F(CatalogClient, MalformedBodiesAreRefused)
{
    start();
    // The text fills the whole item area, so no NUL can be found however far the field reaches.
    Bytes text_item(QDB_ITEM_AREA_LEN, 'x'); // a volume id without its NUL
    // Four words and then the item area. The update request below has the same shape, with the
    // object id in the second word.
    Bytes find = be_words({QDB_VOLUME, QDB_ITEM_VOLUME_ID, 0, 0}, 16);
    find.insert(find.end(), text_item.begin(), text_item.end());
    // One byte less than the 532 of the well-formed find sent further down.
    Bytes find_short(find.begin(), find.begin() + 531);
    Bytes update = be_words({QDB_VOLUME, 100, QDB_ITEM_VOLUME_ID, 0}, 16);
    update.insert(update.end(), text_item.begin(), text_item.end());
    Bytes write = be_words({QDB_VOLUME, 10}, 8 + 11); // one byte more than it says
    // A record length of 0 agrees with the body's size, so it has to be refused for itself.
    Bytes write_empty = be_words({QDB_VOLUME, 0}, 8);
    // With their NULs these take 1024 and 33 bytes; a volume id field has 32, NUL included.
    std::string device(1023, 'd'), next(32, 'n');
    // Three words after the kind. The two numeric events must check the exact size of their data,
    // not just a minimum.
    Bytes kb12 = be_words({QDB_LEV_SET_KB_REM, 1, 2, 3}, 16);
    Bytes size12 = be_words({QDB_LEV_SET_VOL_SIZE, 1, 2, 3}, 16);
    kd_test::VolumeLabel bad;
    // The label is sound except for one text field that runs to its end without a NUL.
    bad.version(10).unterminated(608, 37);
    struct Case {
        const char *what;
        int message;
        Bytes body;
    } cases[] = {
        {"find of 531 bytes", QDB__FIND_OBJ_REQ_MT, find_short},
        {"find of an item that does not convert", QDB__FIND_OBJ_REQ_MT, find},
        {"update of an item that does not convert", QDB__UPDATE_OBJ_REQ_MT, update},
        {"delete without its oid", QDB__DELETE_OBJ_REQ_MT, be_words({QDB_VOLUME}, 4)},
        {"read without its length", QDB__READ_OBJ_REQ_MT, be_words({QDB_VOLUME, 100}, 8)},
        {"write longer than its record", QDB__WRITE_OBJ_REQ_MT, write},
        {"write of no record", QDB__WRITE_OBJ_REQ_MT, write_empty},
        {"no object type", QDB__FIND_OBJ_REQ_MT, Bytes(3, 0)},
        {"device name of 1023 characters", QDB__LABEL_EV_REQ_MT,
         label_body(QDB_LEV_DEVICE_SPEC, reinterpret_cast<const unsigned char *>(device.c_str()),
                    device.size() + 1)},
        {"next volume of 32 characters", QDB__LABEL_EV_REQ_MT,
         label_body(QDB_LEV_COMMIT_WRITE, reinterpret_cast<const unsigned char *>(next.c_str()),
                    next.size() + 1)},
        {"kb remaining of 12 bytes", QDB__LABEL_EV_REQ_MT, kb12},
        {"volume size of 12 bytes", QDB__LABEL_EV_REQ_MT, size12},
        {"a label that fails its check", QDB__LABEL_EV_REQ_MT,
         label_body(QDB_LEV_NOTICED, bad.data(), size_t(bad.size()))},
        {"a read event without its label", QDB__LABEL_EV_REQ_MT, be_words({QDB_LEV_READ}, 4)},
        {"a removal without its oid", QDB__RMVOL_REQ_MT, Bytes(2, 0)},
    };
    // All the cases go through the one handle, so a refusal must leave it usable for the next
    // request.
    for (const Case &c : cases)
        EXPECT_EQ(raw(c.message, c.body), CVD_ERR_MALFORMED) << c.what;
    // The size is right this time, so the daemon gets as far as the object type and refuses that
    // instead of the body.
    EXPECT_EQ(raw(QDB__FIND_OBJ_REQ_MT, be_words({4}, 532)), QDB_ERR_NOT_LOCAL);
    EXPECT_EQ(raw(42, Bytes(8, 0)), CVD_ERR_UNKNOWN_MESSAGE);

    // Each field of a label left without its NUL, and every cut of an
    // old-version label: refused as malformed or taken, never more.
    const int fields[][2] = {{0, 32},    {64, 32},   {96, 32},   {128, 32}, {160, 12}, {172, 12},
                             {184, 12},  {196, 12},  {208, 12},  {220, 4},  {228, 8},  {236, 32},
                             {268, 12},  {312, 64},  {376, 32},  {408, 12}, {420, 32}, {558, 50},
                             {608, 37},  {645, 37},  {682, 37},  {758, 37}, {795, 37}, {832, 513},
                             {1370, 11}, {1381, 41}, {1422, 33}, {1455, 37}};
    // Each pair is a field's offset and width. A new label for each keeps the faulty field the
    // only one.
    for (const auto &f : fields) {
        kd_test::VolumeLabel l;
        // The volume id is set first because the pair at offset 0 has to overwrite it.
        l.version(10).text(0, "VOL001").unterminated(f[0], f[1]);
        // 1492 is the full label: the last field starts at 1455 and is 37 bytes wide.
        EXPECT_EQ(raw(QDB__LABEL_EV_REQ_MT, label_body(QDB_LEV_NOTICED, l.data(), 1492)),
                  CVD_ERR_MALFORMED)
            << f[0];
    }
    kd_test::VolumeLabel later;
    later.version(11).text(0, "VOL002").octal(172, 12, 1);
    int reply = 0;
    // From 236, where the field at 228 ends, up to one byte short of a full label; each cut has to
    // be accepted.
    for (size_t n : {236u, 600u, 1000u, 1491u}) {
        EXPECT_EQ(raw(QDB__LABEL_EV_REQ_MT, label_body(QDB_LEV_NOTICED, later.data(), n), &reply),
                  0)
            << n;
        // A code of 0 only says that no error came back; the message number shows that the event
        // was really answered.
        EXPECT_EQ(reply, QDB__LABEL_EV_RES_MT);
    }
}

} // namespace
