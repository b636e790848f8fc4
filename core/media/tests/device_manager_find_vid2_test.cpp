// Volume lookup in a library's databases: geometry and handler dbs and the
// drives' use lists written as files of a scratch administrative
// directory, no robot daemon anywhere.
#include "core/media/device_manager.h"

#include "core/devices/changer_handler.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/media/tests/volumes_fixture.h"

#include <random>

namespace
{

// Checks how a volume id or barcode becomes an element type, an element number and a list of
// drives that can take the volume. SetUp creates one library with two tape drives, writes the
// library's geometry and handler databases and gives both drives a use list; find() runs a lookup
// against what those files hold and copies the answer into a Found. The tests rewrite files or add
// drives between lookups, so a change has to be written before the find() that should see it. The
// closing test damages the databases at random and checks only the bounds of the answer.
const char kGeometry[] = "vendor:          TERVANE\n"
                         "product:         VL-1\n"
                         "mte count:       1\n"
                         "se count:        20\n"
                         "iee count:       1\n"
                         "dte count:       3\n"
                         "row size:        0\n"
                         "exb-120:         0\n"
                         "2d se names:     0\n"
                         "fake mte:        0\n"
                         "fake iee:        0\n";

// Slot 12 lies inside the 20 slots of kGeometry but outside the first drive's use list 1-10.
// VDRIVE sits in dte3, which the geometry allows (dte count 3) although SetUp makes drive objects
// for elements 1 and 2 only.
const char kHandler[] = "vendor:             \"TERVANE\"\n"
                        "product:            \"VL-1\"\n"
                        "display text1:      \"ready\"\n"
                        "in se3:             vacant\n"
                        "in se12:            volume V12 barcode B12 oid 7\n"
                        "in iee1:            volume VPORT barcode BPORT\n"
                        "in dte3:            volume VDRIVE barcode BDRIVE\n";

class FindVid2 : public kd_test::ToolsVolumes
{
  protected:
    void SetUp() override
    {
        ToolsVolumes::SetUp();
        // The library comes before the drives, because drive() copies library_uuid into each drive
        // object it creates.
        library_uuid = device("lib1", QDE_KIND_LIBRARY);
        library = reinterpret_cast<qde_device *>(qob__local_find_name(QOB_TYPE_DEVICE, "lib1"));
        first = drive("drive1", 1);
        second = drive("drive2", 2);
        write_device_file(CVCF_NK_GEOM, library_uuid, kGeometry);
        write_device_file(CVCF_NK_DEVICE_DB, library_uuid, kHandler);
        use(first, "1-10");
        use(second, "all");
    }
    uu_uuid drive(const char *name, uint32_t dte)
    {
        return device(name, QDE_KIND_TAPE, [&](qde_device *d) {
            d->library = library_uuid;
            d->dte = dte;
        });
    }
    // The text is the drive's whole database, so each call has to replace the list written before
    // it.
    static void use(const uu_uuid &drive, const std::string &list)
    {
        write_device_file(CVCF_NK_DEVICE_DB, drive,
                          "use:                " + list + "\ntime used:          0\n");
    }
    // Unlinks the drive's database under the path that cs__map fills in. The file must exist,
    // since a failing unlink fails the test.
    static void remove_db(const uu_uuid &device)
    {
        char rel[128], path[1024], real[CS_PATH_MAX];
        cvcf__make_obj_rel_path(&device, nullptr, rel);
        int err = 0;
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_DEVICE_DB, rel, path, sizeof path, 1, &err));
        ASSERT_EQ(cs__map(real, path), 0);
        ASSERT_EQ(unlink(real), 0);
    }
    struct Found {
        int ok, err, type;
        uint32_t number;
        unsigned char in_drive;
        std::vector<uu_uuid> drives;
    };
    Found find(const char *text, int kind = QLM_REF_VOLUME)
    {
        Found f{};
        uu_list *drives = nullptr;
        // Preset so that a lookup which stores no type still reads as "no element"; number means
        // something only when type is 0 or more.
        f.type = -1;
        f.ok = qdv__find_vid2(library, text, kind, nullptr, &f.in_drive, &drives, &f.type,
                              &f.number, &f.err);
        for (int i = 0; drives != nullptr && i < drives->count; ++i)
            f.drives.push_back(drives->uuids[i]);
        uu__free_uuid_list(&drives);
        return f;
    }
    // Order counts: the same drives in another order compare as different, so the expected lists
    // must follow the order of the lookup.
    static bool same(const std::vector<uu_uuid> &a, const std::vector<uu_uuid> &b)
    {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (uu__compare(&a[i], &b[i]) != 0) return false;
        return true;
    }
    uu_uuid library_uuid, first, second;
    qde_device *library = nullptr;
};

// A failed lookup can still name an element: VPORT ends with LM_ERR_VOLUME_NOT_FOUND, yet type is
// LM_IEE and number is 1. A text that matches nothing gives type -1.
TEST_F(FindVid2, ElementsAndTheDrivesThatReachThem)
{
    struct Case {
        const char *what;
        const char *text;
        int kind;
        int err;
        int type;
        uint32_t number;
        unsigned char in_drive;
        std::vector<uu_uuid> drives;
    } cases[] = {
        {"slot 12, beyond the first drive's 1-10",
         "V12",
         QLM_REF_VOLUME,
         0,
         LM_SE,
         12,
         0,
         {second}},
        {"by barcode", "B12", QLM_REF_BARCODE, 0, LM_SE, 12, 0, {second}},
        {"in a port", "VPORT", QLM_REF_VOLUME, LM_ERR_VOLUME_NOT_FOUND, LM_IEE, 1, 0, {}},
        {"in drive 3, which no drive object claims",
         "VDRIVE",
         QLM_REF_VOLUME,
         LM_ERR_DRIVE_NOT_IN_HANDLER,
         LM_DTE,
         3,
         0,
         {}},
        {"nowhere", "NOPE", QLM_REF_VOLUME, LM_ERR_VOLUME_NOT_FOUND, -1, 0, 0, {}},
        {"a volume id is not a barcode",
         "V12",
         QLM_REF_BARCODE,
         LM_ERR_VOLUME_NOT_FOUND,
         -1,
         0,
         0,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Found f = find(c.text, c.kind);
        EXPECT_EQ(f.ok, c.err == 0 ? 1 : 0);
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.type, c.type);
        if (c.type >= 0) {
            EXPECT_EQ(f.number, c.number);
        }
        EXPECT_EQ(f.in_drive, c.in_drive);
        EXPECT_TRUE(same(f.drives, c.drives));
    }

    // A drive at element 3 holds it; a second one there conflicts.
    uu_uuid third = drive("drive3", 3);
    // drive3 comes back alone: the second drive, whose list is "all", is left out because the
    // volume already sits in a drive.
    Found f = find("VDRIVE");
    EXPECT_EQ(f.ok, 1) << std::hex << f.err;
    EXPECT_EQ(f.in_drive, 1);
    EXPECT_TRUE(same(f.drives, {third}));
    drive("drive3b", 3);
    EXPECT_EQ(find("VDRIVE").err, LM_ERR_CONFLICTING_DTE);
}

TEST_F(FindVid2, UseListsAndSlotNames)
{
    // The drives in the order the lookup meets them: a use list that does
    // not read matters only on the drive listed last.
    char text[UU_STRING_SIZE];
    uu__to_string(&library_uuid, text);
    qob_object_list *l = nullptr;
    int err = 0;
    ASSERT_TRUE(
        qob__enum(QOB_TYPE_DEVICE, (std::string("type tape in.mc ") + text).c_str(), 0, &l, &err));
    ASSERT_EQ(l->count, 2);
    const uu_uuid listed[2] = {l->entries[0].uuid, l->entries[1].uuid};
    qob__free_object_list(l);
    // With row size 5, C02 is slot 2 * 5 + 2 = 12, while A01-B05 spans slots 1 to 10 and misses
    // it. A list that does not fit the 20 slots, such as 1-40, drops its drive without an error
    // when that drive is listed first, but yields LM_ERR_BAD_USE_LIST when it is listed last.
    struct Case {
        const char *what;
        const char *geometry_extra;       // after the base lines, so it wins
        const char *first_use, *last_use; // null: no use line, "-": no drive db
        int err;
        std::vector<int> drives; // 0 the drive listed first, 1 the last
    } cases[] = {
        {"none qualifies", "", "1-10", "none", 0, {}},
        {"both", "", "all", "se5-se15", 0, {0, 1}},
        {"a single slot and a list", "", "12", "3,12,14", 0, {0, 1}},
        {"row names", "row size:        5\n", "C02", "A01-B05", 0, {0}},
        {"the 116-slot names", "exb-120:         1\n", "A12", "A1-A11", 0, {0}},
        {"a range past the slots, first listed", "", "1-40", "12", 0, {1}},
        {"a range past the slots, last listed", "", "12", "0-12", LM_ERR_BAD_USE_LIST, {0}},
        {"no use line: all", "", "1-5", nullptr, 0, {1}},
        {"an empty use line on the last listed", "", "all", "", LM_ERR_BAD_USE_LIST, {0}},
        {"no drive db yet: all", "", "1-5", "-", 0, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each row, also when geometry_extra is empty, so that a row size or
        // exb-120 line does not carry over into the next row.
        write_device_file(CVCF_NK_GEOM, library_uuid, std::string(kGeometry) + c.geometry_extra);
        use(listed[0], c.first_use);
        // Null is ruled out before a std::string is built from last_use, as constructing one from
        // null is undefined. The four branches are: no file, a bare "use:" line, a normal list,
        // and a file without a use line.
        if (c.last_use != nullptr && std::string(c.last_use) == "-")
            remove_db(listed[1]);
        else if (c.last_use != nullptr && c.last_use[0] == '\0')
            write_device_file(CVCF_NK_DEVICE_DB, listed[1], "use:\n");
        else if (c.last_use != nullptr)
            use(listed[1], c.last_use);
        else
            write_device_file(CVCF_NK_DEVICE_DB, listed[1], "time used:          0\n");
        Found f = find("V12");
        EXPECT_EQ(f.err, c.err);
        std::vector<uu_uuid> expect;
        for (int d : c.drives)
            expect.push_back(listed[d]);
        // Compared even when err is set: with a bad list on the last drive the first one is still
        // returned.
        EXPECT_TRUE(same(f.drives, expect));
    }
}

TEST_F(FindVid2, DatabasesThatDoNotRead)
{
    // In the first three rows the line for V12 is intact, and one unknown or misplaced key is
    // enough to fail the lookup. In later rows the number is checked against the geometry: slot 12
    // with "se count: 11" and slot 21 of 20 are treated as bad lines, and the volume is then not
    // found.
    struct Case {
        const char *what;
        std::string geometry, handler;
        int err;
        const char *printed; // at the start of what was printed
    } cases[] = {
        {"an unknown key, the volume's line sound", kGeometry,
         std::string(kHandler) + "colour:             blue\n", LM_ERR_HANDLER_DB_CORRUPT,
         "7:(qii) unrecognized parameter \"colour\" in "},
        {"a drive's key in the handler db", kGeometry, std::string(kHandler) + "use: all\n",
         LM_ERR_HANDLER_DB_CORRUPT, "7:(qii) unrecognized parameter \"use\" in "},
        {"a library key the lookup has no use for", kGeometry,
         std::string(kHandler) + "barcodes required: 1\n", LM_ERR_HANDLER_DB_CORRUPT,
         "7:(qii) unrecognized parameter in "},
        {"the volume's line does not read", kGeometry,
         "in se12:            volume V12 oid twelve\n", LM_ERR_VOLUME_NOT_FOUND,
         "7:(qii) warning: bad inventory line in "},
        {"a slot past the library", kGeometry, "in se21:            volume V12\n",
         LM_ERR_VOLUME_NOT_FOUND, "7:(qii) warning: bad inventory line in "},
        {"fewer slots than the line names", "se count: 11\n", kHandler, LM_ERR_VOLUME_NOT_FOUND,
         "7:(qii) warning: bad inventory line in "},
        {"a count no library has", "se count: 4000000000\n", kHandler, QDV_ERR_NOT_APPLICABLE,
         "7:(qghi) can't open handler geometry db - "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_device_file(CVCF_NK_GEOM, library_uuid, c.geometry);
        write_device_file(CVCF_NK_DEVICE_DB, library_uuid, c.handler);
        // Emptied after the files are written, so that the text checked below starts with what
        // this lookup printed.
        kd_test::captured_terminal().clear();
        Found f = find("V12");
        EXPECT_EQ(f.ok, 0);
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(kd_test::captured_terminal().rfind(c.printed, 0), 0u)
            << kd_test::captured_terminal();
    }

    // No geometry db at all, and a ZANTU library.
    char rel[128], path[1024];
    cvcf__make_obj_rel_path(&library_uuid, nullptr, rel);
    int err = 0;
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_GEOM, rel, path, sizeof path, 1, &err));
    char real[CS_PATH_MAX];
    ASSERT_EQ(cs__map(real, path), 0);
    ASSERT_EQ(unlink(real), 0);
    EXPECT_EQ(find("V12").err, QDV_ERR_NOT_APPLICABLE);
    // The geometry file is still gone, yet the answer changes to TH_ERR_ZANTU_VERSION, so the flag
    // takes precedence over the missing file.
    library->flags |= QDE_FLAG_ZAN;
    EXPECT_EQ(find("V12").err, TH_ERR_ZANTU_VERSION);
}

// Handler and geometry databases cut, with counts out of range and words
// changed (fixed seed): every lookup ends with an answer, and an element it
// names lies within the library the geometry describes.
TEST_F(FindVid2, MutatedDatabasesAreReadSafely)
{
    // A fixed seed with plain % instead of a distribution gives the same edits on each platform,
    // so a failing round can be repeated.
    std::mt19937 rng(6001);
    const std::string geometry = kGeometry, handler = std::string(kHandler) +
                                                      "in se20: volume V20 lastse B2 status 4\n"
                                                      "in mte1: cleaning_tape 3 -1\n";
    const std::vector<std::string> words = {"4294967296", "0",     "-1",    "se",  "vacant",
                                            "lastse",     "99999", "\"",    ":",   "in se",
                                            "oid",        "A99",   "65536", "V12", "dte"};
    auto mutate = [&](std::string s) {
        int edits = 1 + int(rng() % 4);
        // Stops once the text is empty, since resize(0) is possible and the next rng() % 0 would
        // be undefined.
        for (int i = 0; i < edits && !s.empty(); ++i) {
            size_t at = rng() % s.size();
            switch (rng() % 4) {
            case 0:
                s.resize(at);
                break;
            case 1:
                s.insert(at, words[rng() % words.size()]);
                break;
            case 2:
                s.erase(at, 1 + rng() % 8);
                break;
            default:
                s[at] = char(rng() % 128);
                break;
            }
        }
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::string g = round % 2 == 0 ? mutate(geometry) : geometry;
        std::string h = mutate(handler);
        write_device_file(CVCF_NK_GEOM, library_uuid, g);
        write_device_file(CVCF_NK_DEVICE_DB, library_uuid, h);
        for (const char *text : {"V12", "V20", "VDRIVE", ""}) {
            Found f = find(text);
            if (f.type < 0) continue;
            ASSERT_LE(f.type, LM_DTE) << g << h;
            ASSERT_GE(f.number, 1u) << g << h;
            // A damaged geometry may state other counts than kGeometry does, so the bound is
            // 0xffff rather than 20.
            ASSERT_LE(f.number, 0xffffu) << g << h;
        }
    }
}

} // namespace
