// Attaching the virtual library: set-up, the identity check against the
// handler db, the databases it leaves, and sessions.
#include "core/media/tests/library_manager_fixture.h"
#include "platform/memory/memory.h"

#include <string>
#include <vector>

namespace
{

// Checks what lm__setup makes of the virtual library: its handle, the databases written for
// library and drives, and the sessions opened on it. Where an earlier handler db matters, the test
// names the library first, writes the text to its db and only then runs setup(). Tests fetch their
// handles again after a restart(). Results are read back as text through db_text() and line_of().
class Setup : public kd_test::LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        drive_uuid(1);
        drive_uuid(2);
    }
    // The library's handle, named through its attachment.
    lm_handle *named_library()
    {
        lm_handle *lib = nullptr;
        int err = 0;
        EXPECT_TRUE(lm__get_handle(&library->header.uuid, LM_WHICH_LIBRARY, 0, &lib, &err)) << err;
        return lib;
    }
    int setup(int load = 1)
    {
        int err = 0;
        lm__setup(&library->header.uuid, 0, load, &err);
        return err;
    }
    // Matches by prefix and returns the first hit, so a key must be long enough to be unique: in
    // se2 would also match a line for in se20. A missing key gives a marker text that a failed
    // comparison then prints.
    static std::string line_of(const std::string &text, const std::string &key)
    {
        for (const std::string &l : lines_of(text))
            if (l.compare(0, key.size(), key) == 0) return l;
        return "<none>";
    }
    // The identity of the virtual library as a first set-up records it.
    std::string identity()
    {
        // Runs a real set-up and copies the three strings before restart(). Callers split the
        // result at the first bars, so vendor and product must not contain one.
        EXPECT_EQ(setup(), 0);
        lm_handle *lib = kd::lm::library();
        std::string v = lib->vendor, p = lib->product, r = lib->revision;
        restart();
        return v + "|" + p + "|" + r;
    }
    static std::string handler_db(const std::string &vendor, const std::string &product,
                                  const std::string &promid)
    {
        // The display text kept is a marker: it survives only where the old database is accepted.
        return "vendor:             \"" + vendor + "\"\nproduct:            \"" + product +
               "\"\npromid:             \"" + promid + "\"\ndisplay text1:      \"kept\"\n";
    }
};

TEST_F(Setup, AttachesTheVirtualLibraryAndWritesItsDatabases)
{
    ASSERT_EQ(setup(), 0);
    lm_handle *lib = kd::lm::library();
    EXPECT_EQ(lib->counts[LM_SE], 20u);
    EXPECT_EQ(lib->counts[LM_IEE], 2u);
    EXPECT_EQ(lib->counts[LM_DTE], 2u);
    EXPECT_TRUE(lib->virtual_lib);
    EXPECT_EQ(lib->rawname, lib_dir);
    EXPECT_EQ(lib->devhost, "self");
    EXPECT_EQ(lib->devname, "vlib");
    EXPECT_FALSE(lib->device_open);
    EXPECT_FALSE(lib->inventory_invalid);
    ASSERT_EQ(kd::lm::drive_slots(), 2);
    std::string handler = db_text(lib);
    EXPECT_EQ(line_of(handler, "vendor"),
              "vendor:             \"" + std::string(lib->vendor) + "\"");
    EXPECT_EQ(line_of(handler, "in se20"), "in se20:             vacant");
    EXPECT_EQ(line_of(handler, "in dte2"), "in dte2:             vacant");
    EXPECT_EQ(line_of(db_text(drive(1)), "use"), "use:                all");
    EXPECT_EQ(line_of(db_text(drive(2)), "current tape"), "current tape:       [unknown]");
    // Swaps the last two characters of the handler db's path for geom, which gives the geometry
    // file beside it.
    std::vector<std::string> geom =
        lines_of(read_admin(lib->dbpath.substr(0, lib->dbpath.size() - 2) + "geom"));
    ASSERT_EQ(geom.size(), 11u);
    EXPECT_EQ(geom[3], "se count:        20");
}

// A different vendor or product makes the old database invalid; a different promid doesn't, and
// the vendor dvcvtwashere is accepted in place of the real one.
TEST_F(Setup, TheHandlerDbMustDescribeThisLibrary)
{
    std::string id = identity();
    std::string vendor = id.substr(0, id.find('|'));
    std::string rest = id.substr(id.find('|') + 1);
    std::string product = rest.substr(0, rest.find('|'));
    struct Case {
        std::string db;
        bool changed;
    } cases[] = {
        {handler_db("OTHER", product, "0001"), true},
        {handler_db(vendor, "ANOTHER MODEL", "0001"), true},
        {handler_db(vendor, product, "ZZZZ"), false},
        {handler_db("dvcvtwashere", product, "0001"), false},
    };
    for (const Case &c : cases) {
        lm_handle *lib = named_library();
        // The old text puts a volume in slot 5, which is empty in the virtual library. Both
        // outcomes must end with vacant, since the elements as found win over the file.
        write_db(lib, c.db + "in se5:              volume OLD5 barcode OLD5\n");
        kd_test::captured_terminal().clear();
        ASSERT_EQ(setup(), 0) << c.db;
        bool changed = errors_printed().find(
                           "7:(lm__setup) library changed; invalidating current database\n") !=
                       std::string::npos;
        EXPECT_EQ(changed, c.changed) << c.db << errors_printed();
        EXPECT_EQ(std::string(kd::lm::library()->display[0]), c.changed ? "" : "kept") << c.db;
        EXPECT_EQ(line_of(db_text(kd::lm::library()), "in se5"), "in se5:              vacant")
            << c.db;
        restart();
    }
}

TEST_F(Setup, IdentityComparesBlanksLoosely)
{
    // The handle is attached by hand without lm__setup, so the database has to be opened here
    // before the stored names can be compared.
    lm_handle *lib = attach(1, 10, 0, 1);
    write_db(lib, "vendor:             \"ACME\"\nproduct:            \"BIG LIB 7\"\n");
    int err = 0;
    ASSERT_TRUE(kd::lm::open_database(lib, &err));
    // Runs of blanks count as one, so the stored BIG LIB 7 matches with extra spaces, but BIGLIB 7
    // below lacks a blank that the stored name has.
    EXPECT_TRUE(kd::lm::verify_handler_attr(lib, 1, "BIG  LIB    7", 16));
    EXPECT_TRUE(kd::lm::verify_handler_attr(lib, 0, "ACME", 8));
    EXPECT_FALSE(kd::lm::verify_handler_attr(lib, 1, "BIGLIB 7", 16));
    // Nothing stored: accepted, with the failure traced.
    EXPECT_TRUE(kd::lm::verify_handler_attr(lib, 2, "0100", 4));
    EXPECT_NE(errors_printed().find("(lm__setup) verify failure:"), std::string::npos);
}

TEST_F(Setup, SessionsOpenAndCloseOnTheLibrary)
{
    ASSERT_EQ(setup(), 0);
    int err = 0;
    lm_session *a = nullptr, *b = nullptr;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, nullptr, 0, 0, &a, &err))
        << std::hex << err;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, &uu__nil, 0, 0, &b, &err))
        << std::hex << err;
    EXPECT_EQ(a->number, 1u);
    EXPECT_EQ(b->number, 2u);
    EXPECT_EQ(a->drive, nullptr);
    lm_element_state st{};
    ASSERT_TRUE(lm__read_and_rsv(a, LM_SE, 2, &st, LM_NO_TYPE, 0, &err));
    EXPECT_EQ(st.flags, LM_ES_VALID | LM_ES_VACANT);
    EXPECT_TRUE(lm__close_session(a, &err));
    // Closing the session gives back slot 2, which it reserved above; 0 means that nobody holds
    // it.
    EXPECT_EQ(*kd::lm::get_element_res_p(LM_SE, 2), 0u);
    EXPECT_TRUE(lm__close_session(b, &err));
    lm_handle *h = nullptr;
    EXPECT_FALSE(lm__get_handle(&library->header.uuid, LM_WHICH_DRIVE, LM_ANY, &h, &err));
    EXPECT_EQ(err, LM_ERR_DRIVE_NOT_FOUND);
    EXPECT_TRUE(lm__get_handle(&drive(2)->uuid, LM_WHICH_DRIVE, LM_ANY, &h, &err));
    EXPECT_EQ(h, drive(2));
}

} // namespace

namespace
{

// A robot daemon that starts while a drive holds a cartridge (an earlier
// session left it loaded): the changer may not initialise its element
// status then, so the set-up reads the elements one by one.
TEST_F(Setup, ALoadedDriveDoesNotStopTheSetUp)
{
    make_tape("TAPE01", 16, 0, 1);
    char rel[128], path[CS_PATH_MAX];
    int err = 0;
    cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
    kd_test::write_file(path, "in dte0:\n");
    ASSERT_EQ(setup(), 0);
    lm_element_state *states = nullptr;
    int n = 0;
    lm_counts k{};
    ASSERT_TRUE(lm__inq_inventory(nullptr, &states, &n, &k, &err)) << std::hex << err;
    // The inventory lists its elements type by type, with the drives behind the three other types,
    // so the sum of those counts is the index of the first drive.
    const int dte = int(k.counts[0] + k.counts[1] + k.counts[2]);
    ASSERT_LT(dte, n);
    EXPECT_FALSE(states[dte].flags & LM_ES_VACANT);
    // The list belongs to the caller and is freed under the tag LMII.
    mm__free("LMII", states);
}

TEST_F(Setup, TheDrivesTapeIsWriteProtectedThroughTheLibrary)
{
    ASSERT_EQ(setup(), 0);
    make_tape("TAPE01", 16, 0, 1);
    std::string dir = root + "/vdrive1";
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(drive(1)->rawname, dir);
    EXPECT_EQ(drive(1)->devname, "drive1");
    lm_session s{};
    s.number = 1;
    s.drive = drive(1);
    int err = 0;
    // Byte 40 of the tape's control file shows the write protection as 1 or 0. The file is read
    // again on each call, so the check sees what lm__set_vol wrote.
    auto protect = [&]() { return read_file(lib_dir + "/TAPE01/tape.ctl").at(40); };
    ASSERT_TRUE(lm__set_vol(&s, 0, 1, "0", &err)) << std::hex << err;
    EXPECT_FALSE(drive(1)->device_open);
    EXPECT_EQ(protect(), 1);
    ASSERT_TRUE(lm__set_vol(&s, 0, 0, "0", &err)) << std::hex << err;
    EXPECT_EQ(protect(), 0);
    s.drive = nullptr;
    EXPECT_FALSE(lm__set_vol(&s, 0, 1, "0", &err));
    EXPECT_EQ(err, LM_ERR_NO_SESSION_DRIVE);
}

} // namespace

namespace
{

// The old database names the right vendor and product, so the identity check alone would keep it.
// With load 0 it is dropped all the same, and the marker kept is gone.
TEST_F(Setup, WithoutLoadingTheHandlerDbStartsAfresh)
{
    std::string id = identity();
    std::string vendor = id.substr(0, id.find('|'));
    std::string rest = id.substr(id.find('|') + 1);
    std::string product = rest.substr(0, rest.find('|'));
    lm_handle *lib = named_library();
    write_db(lib, handler_db(vendor, product, "0001") + "in se5:              volume OLD5 barcode OLD5\n");
    ASSERT_EQ(setup(0), 0);
    EXPECT_STREQ(kd::lm::library()->display[0], "");
    std::string text = db_text(kd::lm::library());
    EXPECT_EQ(text.find("kept"), std::string::npos) << text;
    EXPECT_EQ(line_of(text, "in se5"), "in se5:              vacant");
}

} // namespace
