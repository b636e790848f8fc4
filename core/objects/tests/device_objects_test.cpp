/*
 * Exercises device objects held by the local object layer: naming, attachments to hosts, record
 * lines, the packed form, the drives belonging to a library, and selections. Most tests build a
 * device in memory or write a record file, pass it through the object layer, and compare the
 * fields or file lines that come out. Attachments form a linked list on the device and carry an
 * optional hardware block, so many checks concern their order and their presence. Selections also
 * depend on a reservation table shared by the whole process, which the fixture empties between
 * tests.
 */
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Adds the device type to the object fixture, with helpers that look at a device from three sides:
// the cached object, the lines of its file and the results of a selection.
class Devices : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_TRUE(uu__from_string(&host1, "aaaaaaaa-0000-0000-0000-000000000001", &err));
        ASSERT_TRUE(uu__from_string(&host2, "aaaaaaaa-0000-0000-0000-000000000002", &err));
    }
    void TearDown() override
    {
        int err = 0;
        // Selections leaves its reservations in the global table, so they are dropped here;
        // otherwise they would carry over into later tests in the same process. This comes before
        // the device type is taken down.
        qsd__local_release(0, nullptr, 0, &qsd__pseudo_local_res, &err);
        qde__local_teardown(&err);
        qde__term();
        Objects::TearDown();
    }

    // The values are fixed in SetUp, because AttachmentLines writes the same two uuids as text in
    // its record files.
    uu_uuid host1, host2;

    std::string device_path(const std::string &name) const
    {
        return admin + "/config/device/" + name;
    }

    // Returns null when the create is refused, with the code in err_out if the caller gave one.
    static qde_device *create_device(const std::string &name,
                                     const std::function<void(qde_device *)> &fill = nullptr,
                                     int *err_out = nullptr)
    {
        return create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *d) {
                // The port and id start at -1, which means not set and produces no line in the
                // file, whereas 0 would be written as a value. This happens before fill runs, so a
                // test can still choose its own.
                d->zantu_port = d->zan_id = -1;
                if (fill) fill(d);
            },
            err_out);
    }

    // The pointer leads to the object in the cache and is not the caller's to free. Look the
    // device up again after a delete instead of keeping an older pointer.
    static qde_device *cached(const std::string &name)
    {
        return reinterpret_cast<qde_device *>(qob__local_find_name(QOB_TYPE_DEVICE, name.c_str()));
    }

    std::vector<std::string> file_lines(const std::string &name) const
    {
        return lines_of(read_admin(device_path(name)));
    }

    static bool has_line_starting(const std::vector<std::string> &lines, const std::string &start)
    {
        // Searching backwards from position 0 can match at the start of the line alone, which
        // makes this a prefix test.
        for (const std::string &l : lines)
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }

    // The names qob__enum selects, sorted, with their selection codes.
    static std::vector<std::pair<std::string, int>> selected(const char *selection, int *err)
    {
        // A refused selection leaves the list null, and the result is then an empty vector. The
        // caller's err is not cleared here, so it should be 0 beforehand if it is to be checked.
        qob_object_list *list = nullptr;
        std::vector<std::pair<std::string, int>> names;
        qob__enum(QOB_TYPE_DEVICE, selection, QOB_ENUM_SORT, &list, err);
        for (int i = 0; list != nullptr && i < list->count; i++)
            names.emplace_back(list->entries[i].name, list->entries[i].code);
        qob__free_object_list(list);
        return names;
    }
};

// An empty name asks for a generated one, which takes the first free number: with New-Device and
// New-Device-1 in use it becomes New-Device-2. A leading dash, a leading dot and an embedded space
// are refused.
TEST_F(Devices, DefaultNamesAndNameCheck)
{
    create_device("New-Device");
    create_device("New-Device-1");
    qde_device *made = create_device("");
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->header.name, "New-Device-2");
    for (const char *bad : {"-tape", "ta pe", ".x"}) {
        int err = 0;
        EXPECT_EQ(create_device(bad, nullptr, &err), nullptr);
        EXPECT_EQ(err, QDE_ERR_INVALID_NAME) << bad;
    }
}

// The first $WWN in a raw name is replaced and a second one stays as it is. A name without the
// token succeeds even for a device that has no WWN, and the result then does not lie in buf, so
// callers must use the returned pointer and not the buffer.
TEST_F(Devices, WwnSubstitution)
{
    qde_device *d = create_device("d", [](qde_device *x) { std::strcpy(x->wwn, "500104f0"); });
    qde_device *bare = create_device("bare");
    struct Case {
        const qde_device *device;
        const char *raw, *resolved;
        int err;
        bool copied;
    } cases[] = {
        {d, "/dev/$WWN/$WWN", "/dev/500104f0/$WWN", 0, true},
        {d, "$WWN", "500104f0", 0, true},
        {d, "/dev/nst0", "/dev/nst0", 0, false},
        {bare, "/dev/$WWN", nullptr, QDE_ERR_NO_WWN, false},
        {bare, "/dev/nst0", "/dev/nst0", 0, false},
    };
    for (const Case &c : cases) {
        char buf[QDE_RESOLVED_NAME_SIZE];
        const char *resolved = nullptr;
        // The odd starting value proves that a successful call sets err to 0.
        int err = 99;
        EXPECT_EQ(qde__resolve_wwn(c.device, c.raw, &resolved, buf, sizeof buf, &err),
                  c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err) << c.raw;
        if (c.err != 0) continue;
        EXPECT_STREQ(resolved, c.resolved);
        EXPECT_EQ(resolved == buf, c.copied) << c.raw;
    }
}

// An attachment is identified by host and raw name together: the same path may occur again on
// another host but not twice on one. New attachments go to the end of the list.
TEST_F(Devices, Attachments)
{
    qob_object *o = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, "d", &o, &err));
    auto *d = reinterpret_cast<qde_device *>(o);
    qde_attachment *a = qde__add_attachment(d, &host1, "/dev/nst0", nullptr, &err);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->device, d);
    EXPECT_EQ(a->flags, 0u);
    EXPECT_EQ(qde__add_attachment(d, &host1, "/dev/nst0", nullptr, &err), nullptr);
    EXPECT_EQ(err, QDE_ERR_DUPLICATE_ATTACHMENT);
    qde_attachment *b = qde__add_attachment(d, &host2, "/dev/nst0", nullptr, &err);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->next, b);
    qde_attachment *found = nullptr;
    EXPECT_TRUE(qde__find_attachment(d, &found, "/dev/nst0", &host2, &err));
    EXPECT_EQ(found, b);
    // Raw names are compared with case respected. A search that finds nothing returns 0 and clears
    // found, but leaves err at 0, so callers have to test the result and not err.
    EXPECT_FALSE(qde__find_attachment(d, &found, "/dev/NST0", &host2, &err));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(err, 0);
    // Removing the head must move the device's list pointer on to the next attachment.
    EXPECT_TRUE(qde__free_attachment(d, a, &err));
    EXPECT_EQ(d->attachments, b);
    // This attachment lives on the stack and is in no list, so the call has to refuse it before
    // freeing anything.
    qde_attachment stray{};
    EXPECT_FALSE(qde__free_attachment(d, &stray, &err));
    EXPECT_EQ(err, QDE_ERR_NOT_FOUND);
    qob__free(o);
}

// A media server line opens an attachment, and the raw device and hardware lines after it belong
// to that one. In "dup" the second media server line arrives while the first attachment has no raw
// name yet, so host and empty name occur twice. In "two" the first has been named /dev/nst0 by
// then, so the same host can follow again.
TEST_F(Devices, AttachmentLines)
{
    const std::string h1 = "aaaaaaaa-0000-0000-0000-000000000001";
    const std::string h2 = "aaaaaaaa-0000-0000-0000-000000000002";
    write_admin(device_path("dup"), "name:           dup\nuuid:           "
                                    "0a0b0c0d-1111-2222-3333-444455556601\nmedia server:   " +
                                        h1 + "\nmedia server:   " + h1 +
                                        "\nraw device:     /dev/nst1\n");
    write_admin(device_path("two"),
                "name:           two\nuuid:           0a0b0c0d-1111-2222-3333-444455556602\n"
                "flags:          0x1000\nmedia server:   " +
                    h1 +
                    "\nraw device:     /dev/nst0\nscsi lun:       2\nbus name:       \"a b\"\n"
                    "media server:   " +
                    h1 + "\nraw device:     /dev/nst1\nmedia server:   " + h2 +
                    "\nraw device:     /dev/nst0\n");
    int err = 0;
    EXPECT_FALSE(qob__local_read(QOB_TYPE_DEVICE, nullptr, "dup", &err));
    EXPECT_EQ(err, QDE_ERR_DUPLICATE_ATTACHMENT);
    ASSERT_TRUE(qob__local_read(QOB_TYPE_DEVICE, nullptr, "two", &err)) << err;
    qde_device *d = cached("two");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    for (qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        names.push_back(a->raw_name);
    // The list keeps the order of the file, and /dev/nst0 may appear twice because the hosts
    // differ.
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/nst0", "/dev/nst1", "/dev/nst0"}));
    // One hardware line is enough to create the block. Numbers the record does not give stay at
    // -1, here the bus number.
    ASSERT_NE(d->attachments->hardware, nullptr);
    EXPECT_EQ(d->attachments->hardware->scsi_lun, 2);
    EXPECT_EQ(d->attachments->hardware->bus_number, -1);
    ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &d->header, nullptr, &err));
    std::vector<std::string> lines = file_lines("two");
    // The first two lines, name and uuid, are skipped. The writer uses its own order: the bus name
    // comes before the scsi lun although the file had them the other way round.
    std::vector<std::string> from(lines.begin() + 2, lines.end());
    EXPECT_EQ(from, (std::vector<std::string>{
                        "flags:          0x1000", "in service:     no", "media server:   " + h1,
                        "raw device:     /dev/nst0", "bus name:       \"a b\"", "scsi lun:       2",
                        "media server:   " + h1, "raw device:     /dev/nst1",
                        "media server:   " + h2, "raw device:     /dev/nst0",
                        // A record starts zero-filled: port and id 0 are set values.
                        "zantu port:     0", "zan id:         0", "minwritablevol: 0"}));
}

// Reads a record with odd values, then writes it back to see which lines survive. Bad or overlong
// values do not fail the read.
TEST_F(Devices, Lines)
{
    std::string uuid = "0a0b0c0d-1111-2222-3333-444455556603";
    write_admin(device_path("q"),
                "name:           q\nuuid:           " + uuid +
                    "\nflags:          0x1800\nquery freq:     0\ndte:            0x1A\n"
                    "wwn:            " +
                    std::string(40, 'w') + "\nmodel:          " + std::string(30, 'm') +
                    "\nclean interval: 2 weeks\nbarcodes:       sideways\nejection type:  manual\n"
                    "zan id:         -1\nzantu port:     4000\nshelf:          top\n");
    int err = 0;
    ASSERT_TRUE(qob__local_read(QOB_TYPE_DEVICE, nullptr, "q", &err)) << err;
    qde_device *d = cached("q");
    // The record's 0x1800 loads as the tape kind alone, so the remaining bit is not kept.
    EXPECT_EQ(d->flags, uint32_t(QDE_KIND_TAPE));
    // The dte is read as hexadecimal, 0x1A being 26, and is written back in the same notation.
    EXPECT_EQ(d->dte, 26u);
    // The 40 and 30 characters given are cut to the field limits.
    EXPECT_EQ(std::strlen(d->wwn), size_t(QDE_WWN_MAX));
    EXPECT_EQ(std::strlen(d->model), size_t(QDE_MODEL_MAX));
    EXPECT_EQ(d->clean_count, 2u);
    // The unknown word leaves the setting unset, and an unset value gets no line in the rewritten
    // file.
    EXPECT_EQ(d->barcodes, QDE_BARCODES_UNSET);
    EXPECT_EQ(d->zantu_port, 4000);
    // A query frequency of 30 is left out when writing, so a missing line and a 30 stand for the
    // same thing.
    d->query_freq = 30;
    ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &d->header, nullptr, &err));
    std::vector<std::string> lines = file_lines("q");
    EXPECT_FALSE(has_line_starting(lines, "query freq:"));
    for (const char *line :
         {"dte:            0x1A", "clean interval: 2 weeks", "ejection type:  manual",
          "zantu port:     4000", "shelf:          top"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    EXPECT_FALSE(has_line_starting(lines, "zan id:"));
    EXPECT_FALSE(has_line_starting(lines, "barcodes:"));
}

// A device packs to the header plus 472 fixed bytes, followed by its attachments. One without
// hardware or name takes 18 bytes; hardware brings that to 286, and the 9 characters of /dev/nst0
// are added without a NUL. The attachments run to the end of the data, so the length given to the
// unpacker decides where they stop.
TEST_F(Devices, Packing)
{
    qob_object *o = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, nullptr, &o, &err));
    auto *d = reinterpret_cast<qde_device *>(o);
    int size = 0;
    ASSERT_TRUE(qob__get_size(o, &size, QOB_VERSION_ANY, QOB_VERSION_ANY, &err));
    EXPECT_EQ(size, QOB_PACKED_HEADER + 472);
    std::vector<unsigned char> buf(2048);
    int used = 0;
    ASSERT_TRUE(qob__pack(o, buf.data(), 2048, &used, 1, QOB_VERSION_ANY, &err));
    EXPECT_EQ(used, QOB_PACKED_HEADER + 472);
    qob_object *back = nullptr;
    int pv = 0, fv = 0;
    // Ten extra bytes are taken for the start of another attachment, which needs at least 18, so
    // the error is too few bytes and not too many.
    EXPECT_FALSE(qob__unpack(&back, buf.data(), used + 10, &pv, &fv, &err));
    EXPECT_EQ(err, QOB_ERR_TOO_FEW_BYTES);
    EXPECT_FALSE(qob__pack(o, buf.data(), 2048, &used, 1, 6, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);

    qde_hardware hw{};
    std::strcpy(hw.bus_name, "scsi1");
    hw.bus_number = 1;
    hw.scsi_target = 4;
    hw.scsi_lun = -1;
    qde_attachment *first = qde__add_attachment(d, &host1, "/dev/nst0", &hw, &err);
    ASSERT_NE(first, nullptr);
    // Discovery's marks stay in memory.
    first->flags = 0x2;
    ASSERT_TRUE(qob__get_size(o, &size, QOB_VERSION_ANY, QOB_VERSION_ANY, &err));
    EXPECT_EQ(size, QOB_PACKED_HEADER + 472 + 286 + 9);
    ASSERT_NE(qde__add_attachment(d, &host2, nullptr, nullptr, &err), nullptr);
    std::strcpy(d->serial, "SER1");
    std::strcpy(d->zantu_userid, "zuser");
    d->flags = QDE_KIND_TAPE | QDE_FLAG_ZAN;
    d->dte = 3;
    d->clean_unit = 4;
    d->zantu_port = -1;
    d->library = host2;
    ASSERT_TRUE(qob__pack(o, buf.data(), 2048, &used, 1, QOB_VERSION_ANY, &err));
    EXPECT_EQ(used, QOB_PACKED_HEADER + 472 + 286 + 9 + 18);
    // The size argument is computed before the call can change used. The next pack runs again
    // because a refused one gives no assurance about used or the buffer, and the unpacking below
    // needs both.
    EXPECT_FALSE(qob__pack(o, buf.data(), used - 1, &used, 1, QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
    ASSERT_TRUE(qob__pack(o, buf.data(), 2048, &used, 1, QOB_VERSION_ANY, &err));
    ASSERT_TRUE(qob__unpack(&back, buf.data(), used, &pv, &fv, &err)) << err;
    auto *b = reinterpret_cast<qde_device *>(back);
    EXPECT_EQ(fv, QDE_FORMAT_VERSION);
    EXPECT_STREQ(b->serial, "SER1");
    EXPECT_STREQ(b->zantu_userid, "zuser");
    EXPECT_EQ(b->flags, d->flags);
    EXPECT_EQ(b->dte, 3u);
    EXPECT_EQ(b->clean_unit, 4u);
    EXPECT_EQ(b->zantu_port, -1);
    EXPECT_EQ(uu__compare(&b->library, &host2), 0);
    ASSERT_NE(b->attachments, nullptr);
    ASSERT_NE(b->attachments->hardware, nullptr);
    EXPECT_STREQ(b->attachments->hardware->bus_name, "scsi1");
    // The mark 0x2 set before packing is absent here, as flags are not part of the packed
    // attachment.
    EXPECT_EQ(b->attachments->flags, 0u);
    EXPECT_EQ(b->attachments->hardware->scsi_target, 4);
    // The -1 values must come back negative, since they mean not set.
    EXPECT_EQ(b->attachments->hardware->scsi_lun, -1);
    ASSERT_NE(b->attachments->next, nullptr);
    EXPECT_EQ(b->attachments->next->hardware, nullptr);
    EXPECT_EQ(uu__compare(&b->attachments->next->host, &host2), 0);
    qob__free(back);
    // An attachment cut short, and a few stray bytes.
    for (int cut : {1, 5, 17}) {
        EXPECT_FALSE(qob__unpack(&back, buf.data(), used - cut, &pv, &fv, &err)) << cut;
        EXPECT_EQ(err, QOB_ERR_TOO_FEW_BYTES) << cut;
    }
    qob__free(o);
}

TEST_F(Devices, DrivesOfALibrary)
{
    qde_device *library = create_device("lib", [](qde_device *d) { d->flags = QDE_KIND_LIBRARY; });
    qde_device *other = create_device("lib2", [](qde_device *d) { d->flags = QDE_KIND_LIBRARY; });
    // The uuids are copied because the library object is deleted further down.
    uu_uuid lib = library->header.uuid, lib2 = other->header.uuid;
    for (int dte : {3, 1, 2})
        create_device("drive" + std::to_string(dte), [&](qde_device *d) {
            d->flags = QDE_KIND_TAPE;
            d->library = lib;
            d->dte = static_cast<uint32_t>(dte);
        });
    // This drive has a dte of 1 as well but belongs to the other library, so it must not appear in
    // the searches and must survive the delete unchanged.
    create_device("elsewhere", [&](qde_device *d) {
        d->flags = QDE_KIND_TAPE;
        d->library = lib2;
        d->dte = 1;
    });
    qob_object *chain = nullptr;
    int count = 0, err = 0;
    // A dte of 0 returns the drives of the library in ascending dte order, whatever order they
    // were created in. Any other number, such as the 2 below, picks the drive in that position.
    ASSERT_TRUE(qde__find_drive_by_dte(&lib, 0, &chain, &count, &err)) << err;
    EXPECT_EQ(count, 3);
    std::vector<uint32_t> dtes;
    for (qob_object *o = chain; o != nullptr; o = o->next)
        dtes.push_back(reinterpret_cast<qde_device *>(o)->dte);
    EXPECT_EQ(dtes, (std::vector<uint32_t>{1, 2, 3}));
    qob__free_list(&chain);
    ASSERT_TRUE(qde__find_drive_by_dte(&lib, 2, &chain, &count, &err));
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(chain->name, "drive2");
    qob__free_list(&chain);

    // Deleting a drive changes nothing else; deleting the library frees its drives.
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_DEVICE, &cached("drive3")->header, &err));
    EXPECT_TRUE(has_line_starting(file_lines("drive1"), "library:"));
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_DEVICE, &cached("lib")->header, &err)) << err;
    // Deleting the library clears both the library and the dte of its drives, in their files as
    // well as in the cache, because a position means nothing without its library.
    for (const char *drive : {"drive1", "drive2"}) {
        EXPECT_FALSE(has_line_starting(file_lines(drive), "library:")) << drive;
        EXPECT_FALSE(has_line_starting(file_lines(drive), "dte:")) << drive;
        EXPECT_EQ(uu__compare(&cached(drive)->library, &uu__nil), 0);
    }
    EXPECT_TRUE(has_line_starting(file_lines("elsewhere"), "library:"));
    EXPECT_TRUE(has_line_starting(file_lines("elsewhere"), "dte:"));
}

// The name is the host, an underscore and the last part of the path, with dash, colon and dot
// turned into underscores: hostA and tape-1 give hostA_tape_1. A path containing a colon leaves
// the host out, so /dev/a:b.1 becomes a_b_1. Without a host, a path with no colon yields no name.
TEST(DeviceNames, Generated)
{
    struct Case {
        const char *host, *path, *name; // name null: none
    } cases[] = {
        {"hostA", "/dev/nst0", "hostA_nst0"}, {"hostA", "/dev/rmt/0cbn", "hostA_0cbn"},
        {"hostA", "//./kdt0", "hostA_kdt0"},  {"hostA", "tape-1", "hostA_tape_1"},
        {"hostA", "/dev/a:b.1", "a_b_1"},     {nullptr, "lib:0", "lib_0"},
        {nullptr, "/dev/nst0", nullptr},
    };
    for (const Case &c : cases) {
        char name[QDE_RESOLVED_NAME_SIZE + 16] = "";
        EXPECT_EQ(qde__gen_dev_name(c.host, c.path, name), c.name != nullptr ? 1 : 0) << c.path;
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name);
        }
    }
    char name[QDE_RESOLVED_NAME_SIZE + 16];
    // An overlong path is refused instead of being shortened, since a cut name could stand for
    // another device.
    EXPECT_EQ(qde__gen_dev_name("h", std::string(1100, 'x').c_str(), name), 0);
}

// The three devices differ in kind, host, raw name, service state and reservation, so each
// selection term separates at least one from the others.
TEST_F(Devices, Selections)
{
    qde_device *tape1 = create_device("tape1", [&](qde_device *d) {
        d->flags = QDE_KIND_TAPE;
        d->in_service = 1;
        // With this WWN the raw name /dev/$WWN stands for /dev/5001.
        std::strcpy(d->wwn, "5001");
        int err = 0;
        qde__add_attachment(d, &host1, "/dev/$WWN", nullptr, &err);
    });
    create_device("tape2", [&](qde_device *d) {
        d->flags = QDE_KIND_TAPE;
        int err = 0;
        qde__add_attachment(d, &host2, "/dev/nst0", nullptr, &err);
    });
    create_device("changer", [&](qde_device *d) {
        d->flags = QDE_KIND_LIBRARY | QDE_FLAG_ZAN;
        int err = 0;
        qde__add_attachment(d, &host1, "/dev/sg0", nullptr, &err);
    });
    uint32_t cookie = 0;
    int err = 0;
    // The table is filled directly, without a daemon, with the administration tool as the holder
    // of tape1.
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &tape1->header.uuid, &host1, 100,
                                   QDE_COMPONENT_ADMIN_TOOL, &cookie, &qsd__pseudo_local_res, &err))
        << err;
    ASSERT_NE(cookie, 0u);
    std::string h1 = uuid_text(host1);
    using Names = std::vector<std::pair<std::string, int>>;
    // Raw names are compared after substitution, so /dev/5001 finds tape1 and /dev/$WWN finds
    // nothing. Terms combine, and no device has both host1 and /dev/nst0. "attr cookie" removes
    // nothing; it puts the cookie in the code, with 0 for the free tape2. A valid term that fits
    // no device is not an error, but an unknown word, an unusable host or a raw name of 128
    // characters is.
    struct Case {
        std::string selection;
        Names names;
        int err;
    } cases[] = {
        {"type tape attach.host " + h1, {{"tape1", 0}}, 0},
        {"attach.host " + h1, {{"changer", 0}, {"tape1", 0}}, 0},
        {"attach.raw /dev/5001", {{"tape1", 0}}, 0},
        {"attach.raw /dev/$WWN", {}, 0},
        {"attach.host " + h1 + " attach.raw /dev/nst0", {}, 0},
        {"type tape attr unreserved", {{"tape2", 0}}, 0},
        {"type tape attr unres-x-kdtool-kdproxyd", {{"tape1", 0}, {"tape2", 0}}, 0},
        {"type tape attr cookie", {{"tape1", int(cookie)}, {"tape2", 0}}, 0},
        {"attr inservice", {{"tape1", 0}}, 0},
        {"attr zan", {{"changer", 0}}, 0},
        {"type mc", {{"changer", 0}}, 0},
        {"type robot", {}, QDE_ERR_BAD_SELECTION},
        {"attr shiny", {}, QDE_ERR_BAD_SELECTION},
        {"attach.host nohost", {}, QDE_ERR_BAD_SELECTION},
        {"attach.raw " + std::string(128, 'r'), {}, QDE_ERR_BAD_SELECTION},
    };
    for (const Case &c : cases) {
        int serr = 0;
        EXPECT_EQ(selected(c.selection.c_str(), &serr), c.names) << c.selection;
        EXPECT_EQ(serr, c.err) << c.selection;
    }
    // A holder other than the administration tool and the proxy counts.
    uint32_t joined = cookie;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &tape1->header.uuid, &host2, 200, 15, &joined,
                                   &qsd__pseudo_local_res, &err))
        << err;
    EXPECT_EQ(selected("type tape attr unres-x-kdtool-kdproxyd", &err), (Names{{"tape2", 0}}));
}

} // namespace
