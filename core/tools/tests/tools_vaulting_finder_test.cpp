// The volume finder and the drive at a drive element: volumes in the test
// service daemon's catalog, drives' mount databases and a library's
// element databases as files of the scratch administrative directory, and
// no robot daemon running anywhere.
#include "core/tools/tools_vaulting.h"

#include "core/media/library_client.h"
#include "core/media/tests/volumes_fixture.h"

namespace
{

// Fixture of one library with drives at elements 1 and 3, a stand-alone drive, and a location for
// each place a volume can stand. The tests enter volumes and mount records against these, then
// compare what the lookup by element and the lookup by volume hand back. A case that has to ask
// the robot daemon is recognised by its failure to connect.
class Finder : public kd_test::ToolsVolumes
{
  protected:
    void SetUp() override
    {
        ToolsVolumes::SetUp();
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        library = device("lib1", QDE_KIND_LIBRARY);
        in_library = location("in-library", library);
        // The recall time of three days is what the finder must hand back for a volume that has to
        // be fetched from here.
        vault = location("vault", uu__nil, 3, CVU_UNIT_DAY);
        first = drive("drive1", 1);
        third = drive("drive3", 3);
        solo = device("solo", QDE_KIND_TAPE);
        at_solo = location("at-solo", solo);
        // Slot 12 is the one element written as holding a volume, so V12 can be found from the
        // databases and VNOTDB can't.
        write_device_file(CVCF_NK_GEOM, library, "se count:        20\ndte count:       3\n");
        write_device_file(CVCF_NK_DEVICE_DB, library,
                          "in se12:            volume V12 barcode B12\n");
        write_device_file(CVCF_NK_DEVICE_DB, first, "use:                all\n");
        write_device_file(CVCF_NK_DEVICE_DB, third, "use:                all\n");
    }
    void TearDown() override
    {
        qdv__term();
        ToolsVolumes::TearDown();
    }
    uu_uuid drive(const char *name, uint32_t dte)
    {
        return device(name, QDE_KIND_TAPE, [&](qde_device *d) {
            d->library = library;
            d->dte = dte;
        });
    }
    static void mount(const uu_uuid &drive, const char *id, int32_t oid = 0)
    {
        // With the default oid of 0 the record names the volume by its id alone, as for ROAMING
        // and STRANDED. An ASSERT here leaves only this helper, so the calling test goes on after
        // a failed write.
        qdv_mount_info info{};
        info.rw_mode = QDV_MODE_READ;
        info.vol_oid = oid;
        std::snprintf(info.volume_id, sizeof info.volume_id, "%s", id);
        int err = 0;
        ASSERT_TRUE(qdv__write_mount_db(&drive, &info, &err)) << std::hex << err;
    }
    int32_t at(const char *id, const uu_uuid &where)
    {
        return volume(id, [&](Bytes &r) { put_uuid(r, kd_test::kVolCurrLoc, where); });
    }
    uu_uuid library, in_library, vault, first, third, solo, at_solo;
};

TEST_F(Finder, DriveAtADriveElement)
{
    // Two drives claim element 5, which makes it ambiguous: the lookup fails with
    // QTL_ERR_DTE_SHARED and gives neither uuid. Element 5 lies beyond the three in the geometry
    // file, and still the drive objects decide the answer.
    uu_uuid twin_a = drive("twin-a", 5), twin_b = drive("twin-b", 5);
    (void)twin_a;
    (void)twin_b;
    // Letter case and blanks before the number don't matter, and a bare "Dte" means element 1.
    // Twenty nines still count as a number, one no drive has, while the 32-digit name isn't taken
    // for a drive element at all.
    struct Case {
        const char *element;
        int err;
        uu_uuid drive;
    } cases[] = {
        {"DTE 3", 0, third},
        {"dte3", 0, third},
        {"Dte", 0, first},
        {"dte  1", 0, first},
        {"se3", QTL_ERR_NOT_DTE, uu__nil},
        {"dte3x", QTL_ERR_NOT_DTE, uu__nil},
        {"dte 7", QTL_ERR_DTE_NOT_CONFIGURED, uu__nil},
        {"dte 5", QTL_ERR_DTE_SHARED, uu__nil},
        {"dte 99999999999999999999", QTL_ERR_DTE_NOT_CONFIGURED, uu__nil},
        {"dte 12345678901234567890123456789012", QTL_ERR_NOT_DTE, uu__nil},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        uu_uuid got{};
        int err = -1;
        EXPECT_EQ(qtl__find_drive_from_dte(&library, c.element, &got, &err), c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(uu__compare(&got, &c.drive), 0);
    }
}

TEST_F(Finder, WhereVolumesAre)
{
    at("VAULTED", vault);
    at("V12", in_library);
    at("VNOTDB", in_library);
    const int32_t in_solo = at("INSOLO", at_solo);
    // The drive's own record settles it: solo is recorded as holding INSOLO, so NOTINSOLO isn't
    // found although the catalog places it there.
    at("NOTINSOLO", at_solo);
    volume("ROAMING");
    mount(solo, "INSOLO", in_solo);
    mount(third, "ROAMING");
    uu_uuid gone = location("closed", uu__nil, 1);
    at("STRANDED", gone);
    int err = 0;
    // Deleted once the volume record refers to it, which leaves STRANDED with the uuid of a
    // location that no longer exists; the finder then has to search the drives.
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_LOCATION,
                                  qob__local_find_name(QOB_TYPE_LOCATION, "closed"), &err));
    mount(first, "STRANDED");

    struct Case {
        const char *what;
        const char *id;
        int32_t oid;
        int flags;
        // -1 stands for some error other than 0, for the failed connection whose code isn't fixed
        // here.
        int err;
        uu_uuid library;
        std::vector<uu_uuid> drives;
        int mounted;
        const char *printed; // at the start of what was printed
    } cases[] = {
        // clang-format off
        {"in a vault", "VAULTED", 0, 0, QTL_ERR_NEEDS_RECALL, uu__nil, {}, 0, ""},
        {"in slot 12, from the databases", "V12", 0, QTL_FIND_VIA_DB, 0, library, {}, 0,
         "1:(qfv) found volume V12 via db\n"},
        {"in slot 12, the daemon asked", "V12", 0, 0, -1, uu__nil, {}, 0,
         "7:(qfv) can't connect to kdrobotd - "},
        {"not in the databases: the daemon asked", "VNOTDB", 0, QTL_FIND_VIA_DB, -1, uu__nil, {},
         0, "7:(qfv) can't connect to kdrobotd - "},
        {"in a stand-alone drive", "INSOLO", 0, 0, 0, uu__nil, {solo}, 1, ""},
        {"by oid alone", "INSOLO", in_solo, 0, 0, uu__nil, {solo}, 1, ""},
        {"that drive holds another", "NOTINSOLO", 0, 0, QTL_ERR_NO_VOLUME, uu__nil, {}, 0, ""},
        {"no location: found mounted in a library drive", "ROAMING", 0, 0, 0, library, {third}, 1,
         ""},
        {"a deleted location: searched for", "STRANDED", 0, 0, 0, library, {first}, 1, ""},
        {"no such volume", "NOBODY", 0, 0, QTL_ERR_NO_VOLUME, uu__nil, {}, 0, ""},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::captured_terminal().clear();
        qtl_volume_key key{c.oid, c.oid != 0 ? nullptr : c.id, nullptr, 0};
        qtl_whereabouts where{};
        err = 0;
        int ok = qtl__find_volume(&key, c.flags, &where, &err);
        EXPECT_EQ(ok, c.err == 0 ? 1 : 0);
        if (c.err != -1) {
            EXPECT_EQ(err, c.err);
        } else {
            EXPECT_NE(err, 0);
        }
        EXPECT_EQ(uu__compare(&where.library, &c.library), 0);
        EXPECT_EQ(where.mounted, c.mounted);
        int count = where.drives != nullptr ? where.drives->count : 0;
        // Fatal, because the loop below indexes the expected list by the count returned.
        ASSERT_EQ(count, int(c.drives.size()));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(uu__compare(&where.drives->uuids[i], &c.drives[size_t(i)]), 0);
        if (c.mounted) {
            EXPECT_STREQ(where.mount.volume_id, c.id);
        }
        if (c.err == QTL_ERR_NEEDS_RECALL) {
            EXPECT_EQ(where.recall_count, 3u);
            EXPECT_EQ(where.recall_unit, uint32_t(CVU_UNIT_DAY));
        }
        // rfind from position 0 matches only at the start, which leaves the rest of a connection
        // message free to vary.
        EXPECT_EQ(kd_test::captured_terminal().rfind(c.printed, 0), 0u)
            << kd_test::captured_terminal();
        // Last, since the checks above read the drive list that hangs on where.
        qtl__free_whereabouts(&where);
    }
}

} // namespace
