// NDMP device discovery against the NDMP test server's device lists, with
// the domain's device objects kept locally as the administrative server
// keeps them.
#include "core/devices/tests/ndmp_interface_fixture.h"
#include "core/tools/tools.h"

#include <map>
#include <memory>

namespace
{

using kd_test::Owned;

// Fixture that feeds the server a device list from a file and compares what discovery returns with
// device objects stored beforehand. The latest result belongs to the fixture.
class DevList : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        list_file = root + "/devices.txt";
    }
    void TearDown() override
    {
        // The result and the host are released before the layers that made them are shut down. The
        // host is null if a test ends before serve() has created it.
        qob__free_list(&result);
        if (host_a != nullptr) qob__free(&host_a->header);
        qtl__term();
        NdmpInterface::TearDown();
    }
    // The server (with words) and hostA in front of it; lines its devices.
    void serve(const std::string &lines, std::vector<std::string> words = {})
    {
        // The list is written before the server starts, and its path is handed over as one more
        // word after those of the caller.
        kd_test::write_file(list_file, lines);
        words.push_back("devices=" + list_file);
        start(words);
        host_a = ndmp_host("hostA");
    }
    int list(int flags, int *err)
    {
        // Frees the previous result, so device pointers taken from by_name() are dead after the
        // next call. Fetch the map again after each listing.
        qob__free_list(&result);
        return qtl__dev_list(&host_a->header.uuid, flags, &result, err);
    }
    // The objects of the result by name.
    std::map<std::string, qde_device *> by_name() const
    {
        // The map borrows the objects and does not own them. Two devices of one name would share a
        // single entry, so a size check here counts distinct names.
        std::map<std::string, qde_device *> m;
        for (qob_object *o = result; o != nullptr; o = o->next)
            m[o->name] = reinterpret_cast<qde_device *>(o);
        return m;
    }
    // Gives the raw names in attachment order, with non-zero flags after a colon. In the expected
    // values below, nrst1a:1 is a new attachment, nrst0a:2 one the host no longer reports, and a
    // bare name one without change.
    static std::vector<std::string> raws(const qde_device *d)
    {
        std::vector<std::string> out;
        for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
            out.push_back(a->raw_name +
                          std::string(a->flags ? ":" + std::to_string(a->flags) : ""));
        return out;
    }
    // Stores a device as the domain would already know it, attached at the given host and raw name
    // pairs. Model and serial are cut to the size of their fields.
    qde_device *known(const std::string &name, const char *model, const char *serial,
                      std::vector<std::pair<const qho_host *, std::string>> at,
                      uint32_t kind = QDE_KIND_TAPE)
    {
        return attached_device(name, kind, at, [&](qde_device *d) {
            std::snprintf(d->model, sizeof d->model, "%s", model);
            std::snprintf(d->serial, sizeof d->serial, "%s", serial);
        });
    }

    std::string list_file;
    qho_host *host_a = nullptr;
    // Holds the processes of the test that starts several servers. They stay alive until the
    // fixture goes, so the pointer in active remains valid during TearDown().
    std::vector<std::unique_ptr<kd_test::HelperProcess>> servers;
    qob_object *result = nullptr;
};

TEST_F(DevList, AKnownDriveIsLeftOutOfChanges)
{
    // The serial number ends in blanks and must still equal the stored SN1. If they were kept, the
    // drive would count as new.
    serve("tape\tLTO-5\tnrst0a|4|SERIAL_NUMBER=SN1   \n");
    Owned<qde_device> d{known("drive1", "LTO-5", "SN1", {{host_a, "nrst0a"}})};
    int err = 0;
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES | QTL_DEVLIST_CHANGES_ONLY, &err)) << std::hex << err;
    // Nothing differs from the stored drive, so the list of changes is empty. The second listing,
    // without that flag, returns the drive with neither mark set.
    EXPECT_EQ(result, nullptr);
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES, &err)) << std::hex << err;
    auto m = by_name();
    ASSERT_EQ(m.size(), 1u);
    qde_device *got = m.at("drive1");
    EXPECT_EQ(got->flags & (QTL_DEVLIST_DEV_NEW | QTL_DEVLIST_DEV_MISSING), 0u);
    EXPECT_EQ(raws(got), std::vector<std::string>{"nrst0a"});
}

TEST_F(DevList, ANewRawNameGetsAnAttachmentAndWithCommitAnUpdate)
{
    // The serial number is the stored one but the raw name is not, so this is the known drive with
    // a second attachment and not a new drive.
    serve("tape\tLTO-5\tnrst1a|4|SERIAL_NUMBER=SN1\n");
    Owned<qde_device> d{known("drive1", "LTO-5", "SN1", {{host_a, "nrst0a"}})};
    int err = 0;
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES | QTL_DEVLIST_CHANGES_ONLY, &err)) << std::hex << err;
    auto m = by_name();
    ASSERT_EQ(m.size(), 1u);
    // The old one is not reported by the host any more.
    EXPECT_EQ(raws(m.at("drive1")), (std::vector<std::string>{"nrst0a:2", "nrst1a:1"}));
    // Without the commit flag the changes are in the result alone; the stored drive still has its
    // one attachment.
    Owned<qde_device> stored{device(d->header.uuid)};
    EXPECT_EQ(raws(stored.get()).size(), 1u);

    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES | QTL_DEVLIST_CHANGES_ONLY | QTL_DEVLIST_COMMIT, &err))
        << std::hex << err;
    Owned<qde_device> updated{device(d->header.uuid)};
    // The commit adds the new name and keeps the old one. The marks for new and missing belong to
    // the listing and are not stored.
    EXPECT_EQ(raws(updated.get()), (std::vector<std::string>{"nrst0a", "nrst1a"}));
}

TEST_F(DevList, WithoutASerialNumberADriveIsNew)
{
    serve("tape\tLTO-5\t/dev/nst0|4\tnrst0a|4\t/dev/rst0|1\n");
    // Model, host and raw name all agree with the list, but the serial number is empty. That is
    // not enough to recognise the drive, and a second object is made.
    Owned<qde_device> d{known("drive1", "LTO-5", "", {{host_a, "nrst0a"}})};
    int err = 0;
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES | QTL_DEVLIST_COMMIT, &err)) << std::hex << err;
    auto m = by_name();
    // A matching no-rewind name wins over an earlier one.
    ASSERT_TRUE(m.count("hostA_nrst0a")) << m.size();
    qde_device *made = m.at("hostA_nrst0a");
    // The whole flag word is compared, so an additional mark would fail the test too.
    EXPECT_EQ(made->flags, uint32_t(QTL_DEVLIST_NEW_DRIVE | QTL_DEVLIST_DEV_NEW));
    EXPECT_STREQ(made->model, "LTO-5");
    EXPECT_EQ(raws(made), std::vector<std::string>{"nrst0a:1"});
    // The commit gives the new object a uuid, which the next step uses to find it in the store.
    EXPECT_NE(uu__compare(&made->header.uuid, &uu__nil), 0);
    Owned<qde_device> stored{device(made->header.uuid)};
    EXPECT_STREQ(stored->header.name, "hostA_nrst0a");
}

TEST_F(DevList, MissingDevicesAndAttachments)
{
    // The host reports one drive, SN1. The stored drives below differ in where else they are
    // attached.
    serve("tape\tLTO-5\tnrst0a|4|SERIAL_NUMBER=SN1\n");
    Owned<qho_host> host_b{ndmp_host("hostB")};
    Owned<qde_device> here{known("here", "LTO-5", "SN1", {{host_a, "nrst0a"}})};
    Owned<qde_device> gone{known("gone", "LTO-4", "SN9", {{host_a, "nrst5a"}})};
    Owned<qde_device> shared{
        known("shared", "LTO-4", "SN8", {{host_a, "nrst6a"}, {host_b.get(), "nrst0a"}})};
    Owned<qde_device> elsewhere{known("elsewhere", "LTO-4", "SN7", {{host_b.get(), "nrst1a"}})};
    int err = 0;
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES, &err)) << std::hex << err;
    auto m = by_name();
    // Drives with an attachment on hostA are returned: here, gone and shared. The fourth is known
    // on hostB alone, and a listing of hostA says nothing about it.
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("gone")->flags & QTL_DEVLIST_DEV_MISSING, uint32_t(QTL_DEVLIST_DEV_MISSING));
    EXPECT_EQ(raws(m.at("gone")), std::vector<std::string>{"nrst5a:2"});
    // One lost attachment does not make the drive missing while another host still has it. The
    // attachment on hostA carries the mark, the one on hostB does not.
    EXPECT_EQ(m.at("shared")->flags & QTL_DEVLIST_DEV_MISSING, 0u);
    EXPECT_EQ(raws(m.at("shared")), (std::vector<std::string>{"nrst6a:2", "nrst0a"}));
    EXPECT_EQ(m.count("elsewhere"), 0u);

    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES | QTL_DEVLIST_MISSING_ONLY, &err)) << std::hex << err;
    // Asking for what is missing returns gone and also shared, which has lost just an attachment.
    EXPECT_EQ(by_name().size(), 2u);
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES | QTL_DEVLIST_CHANGES_ONLY, &err)) << std::hex << err;
    // A device or attachment that is missing does not count as a change by itself.
    EXPECT_EQ(result, nullptr);
}

TEST_F(DevList, NetAppLibrariesAreNamedByTheirWorldWideName)
{
    // The second library gives a malformed name first and a good one, with trailing blanks, after
    // it. The bad value must be passed over and the blanks removed.
    serve("scsi\tLIB-A\tmc0|0|WORLD_WIDE_NAME=WWN[1:2:3:4]\n"
          "scsi\tLIB-B\tmc1|0|WORLD_WIDE_NAME=not a wwn|WORLD_WIDE_NAME=WWN[5:6:7:8]  \n",
          {"os=NetApp", "osver=7.0.1"});
    int err = 0;
    ASSERT_TRUE(list(QTL_DEVLIST_CHANGERS | QTL_DEVLIST_COMMIT, &err)) << std::hex << err;
    auto m = by_name();
    ASSERT_EQ(m.size(), 2u);
    // The names come from the host and a running number, not from the raw names mc0 and mc1.
    EXPECT_STREQ(m.at("hostA_SAN_lib_1")->wwn, "WWN[1:2:3:4]");
    EXPECT_STREQ(m.at("hostA_SAN_lib_2")->wwn, "WWN[5:6:7:8]");
    // The attachment holds the fixed text $WWN in place of the reported mc1.
    EXPECT_EQ(raws(m.at("hostA_SAN_lib_2")), std::vector<std::string>{"$WWN:1"});
    EXPECT_EQ(m.at("hostA_SAN_lib_1")->flags,
              uint32_t(QTL_DEVLIST_NEW_LIBRARY | QTL_DEVLIST_DEV_NEW));
}

TEST_F(DevList, ServersWithoutDeviceInformation)
{
    // These servers refuse both device queries, so the names must come from what is known about
    // the system. Linux yields a changer but no drive, unless the host name given in the third
    // case is reported; Solaris yields an error.
    struct Case {
        std::vector<std::string> words;
        int flags;
        int ok, err;
        std::vector<std::string> raws;
    } cases[] = {
        {{"os=Linux"}, QTL_DEVLIST_CHANGERS, 1, 0, {"spt0"}},
        {{"os=Linux"}, QTL_DEVLIST_DRIVES, 1, 0, {}},
        {{"os=Linux", "hostname=ATL NDMP Tape Drive 2"}, 0, 1, 0, {"/dev/nst0"}},
        {{"os=Solaris"}, 0, 0, QTL_ERR_NO_NDMP_CONFIG, {}},
    };
    for (const Case &c : cases) {
        // A fresh process for each case, because the words that set its identity are given at the
        // start.
        servers.push_back(std::make_unique<kd_test::HelperProcess>());
        active = servers.back().get();
        if (host_a != nullptr) qob__free(&host_a->header);
        host_a = nullptr;
        kd_test::write_file(list_file, "unsupported\ttape\nunsupported\tscsi\n");
        std::vector<std::string> words = c.words;
        words.push_back("devices=" + list_file);
        start(words);
        host_a = ndmp_host("host" + std::to_string(servers.size()));
        int err = 0;
        EXPECT_EQ(list(c.flags, &err), c.ok) << c.words[0];
        EXPECT_EQ(err, c.err) << std::hex << err;
        std::vector<std::string> got;
        // The flag suffix is cut off, so spt0:1 counts as spt0.
        for (const auto &[name, d] : by_name())
            for (const std::string &r : raws(d))
                got.push_back(r.substr(0, r.find(':')));
        EXPECT_EQ(got, c.raws) << c.words[0];
    }
}

TEST_F(DevList, MirapointDrivesAreProbed)
{
    // The tape query is refused here as well, but drives are found by trying fixed paths. Two of
    // the four answer, and the one marked ua must still give its model.
    serve("unsupported\ttape\n"
          "present\t/dev/nst0\tVEND\tMODEL A\n"
          "present\t/dev/nst2\tua\tVEND\tMODEL B\n",
          {"os=Mirapoint"});
    int err = 0;
    ASSERT_TRUE(list(QTL_DEVLIST_DRIVES, &err)) << std::hex << err;
    std::vector<std::string> models;
    // Walks the list itself and not by_name(), so the order of the probed paths is checked too.
    for (qob_object *o = result; o != nullptr; o = o->next)
        models.push_back(reinterpret_cast<qde_device *>(o)->model);
    EXPECT_EQ(models, (std::vector<std::string>{"VEND MODEL A", "VEND MODEL B"}));
    EXPECT_EQ(count("request 0x300"), 4); // every fixed path tried
}

TEST_F(DevList, NoRawNameIsAnError)
{
    // The one name offered is the kind passed over in an earlier test in favour of nrst0a. With no
    // other choice the call fails and returns no partial list.
    serve("tape\tLTO-5\t/dev/rst0|1\n");
    int err = 0;
    EXPECT_FALSE(list(QTL_DEVLIST_DRIVES, &err));
    EXPECT_EQ(err, QTL_ERR_NO_RAW_NAME);
    EXPECT_EQ(result, nullptr);
}

TEST_F(DevList, OddListsAreTakenWithoutHarm)
{
    // Longer than the fixed model and serial fields, which must not be overrun when the text is
    // copied.
    std::string huge(5000, 'M');
    serve("tape\t" + huge + "\t" + huge + "|4|SERIAL_NUMBER=" + huge + "|WORLD_WIDE_NAME=WWN[" +
          huge +
          "\n"
          "tape\t-\n"
          "tape\t-\t|4\n"
          "scsi\tx\tchanger|0xffffffff|=|noequals|SERIAL_NUMBER=\n"
          "garbage line\n");
    int err = 0;
    // The long path makes no name (its leaf is too long for one).
    EXPECT_FALSE(list(0, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(result, nullptr);
    // The server reads its list at every request.
    kd_test::write_file(list_file,
                        "tape\t-\t|4\nscsi\tx\tchanger|0xffffffff|=|noequals|SERIAL_NUMBER=\n");
    // Flags of 0 ask for drives and changers together. An empty path, an attribute without a value
    // and one without an equals sign are accepted, and both devices appear.
    ASSERT_TRUE(list(0, &err)) << std::hex << err;
    EXPECT_EQ(by_name().size(), 2u);
}

} // namespace
