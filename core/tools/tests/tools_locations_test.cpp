// Where devices stand and whether schedule restrictions conflict with a
// location, over a local object store of hosts, devices, locations, media
// families and schedules.
#include "core/tools/tools.h"
#include "core/jobs/schedule_manager.h"
#include "core/media/rotation_policy.h"
#include "platform/memory/memory.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/testsupport/terminal_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The fixture stores a small site: library lib with drive d1 on host h1, stand-alone drive d2 on
// h2, a host h3 without drives, and a location for lib and one for d2. The tests add families,
// policies and schedules and ask whether these fit a location.
class Locations : public kd_test::DomainObjects
{
  protected:
    uu_uuid h1{}, h2{}, h3{}, lib{}, d1{}, d2{}, at_lib{}, at_d2{};

    void SetUp() override
    {
        DomainObjects::SetUp();
        int err = 0;
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_EQ(qsk__init(), QSK_VERSION);
        ASSERT_EQ(qrp__init(), QRP_VERSION);
        // Each object type must be set up in the local store before objects of that type can be
        // created, and its module initialised before that.
        ASSERT_TRUE(qrp__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qmf__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qsk__local_setup(&err)) << std::hex << err;
        // h1 reaches drive d1 of library lib, h2 the stand-alone drive d2;
        // h3 has no drive.
        h1 = create_host("h1", {"192.0.2.1"}, QHO_ROLE_MEDIASERVER)->header.uuid;
        h2 = create_host("h2", {"192.0.2.2"}, QHO_ROLE_MEDIASERVER)->header.uuid;
        h3 = create_host("h3", {"192.0.2.3"}, QHO_ROLE_MEDIASERVER)->header.uuid;
        lib = create_device("lib", QDE_KIND_LIBRARY)->header.uuid;
        d1 = drive("d1", &lib, h1);
        d2 = drive("d2", nullptr, h2);
        at_lib = location("vault-lib", lib);
        at_d2 = location("vault-d2", d2);
        // Started last, so nothing printed while the site was being built ends up in the captured
        // text.
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        int err = 0;
        // Teardown runs in the reverse order of the setup. The results are ignored, since one test
        // has already removed the schedule type by itself.
        qsk__local_teardown(&err);
        qmf__local_teardown(&err);
        qlo__local_teardown(&err);
        qrp__local_teardown(&err);
        qrp__term();
        qsk__term();
        qmf__term();
        qlo__term();
        qtl__term();
        DomainObjects::TearDown();
    }

    // Creates a tape drive attached to host; a null library makes it a stand-alone drive.
    static uu_uuid drive(const std::string &name, const uu_uuid *library, const uu_uuid &host)
    {
        qde_device *d = create_device(name, QDE_KIND_TAPE, library);
        int err = 0;
        EXPECT_NE(qde__add_attachment(d, &host, ("/dev/" + name).c_str(), nullptr, &err), nullptr);
        // The attachment was added to the object in hand, so it is stored again for lookups to
        // find it.
        EXPECT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &d->header, nullptr, &err))
            << std::hex << err;
        return d->header.uuid;
    }
    static uu_uuid location(const std::string &name, const uu_uuid &device)
    {
        return create_object<qlo_location>(
                   QOB_TYPE_LOCATION, name, [&](qlo_location *l) { l->device = device; }, nullptr)
            ->header.uuid;
    }
    // A schedule of type whose one trigger names family, with restriction
    // pairs (host, device).
    static void schedule(const std::string &name, uint32_t type, const char *family,
                         const std::vector<std::pair<uu_uuid, uu_uuid>> &restrictions)
    {
        create_object<qsk_schedule>(
            QOB_TYPE_SCHEDULE, name,
            [&](qsk_schedule *s) {
                s->type = type;
                qsk_item *i = nullptr;
                int err = 0;
                // Built as text and parsed, for example "level full family fam mondays", so the
                // item has the form a real schedule would have.
                const std::string text = std::string("level full family ") + family + " mondays";
                EXPECT_TRUE(qsk__parse_item(text.c_str(), QSK_PARSE_ALL, &i, nullptr, 0, &err));
                // A single item is both the head and the tail of the list.
                s->items = s->items_tail = i;
                for (const auto &[host, device] : restrictions) {
                    // The list is flat: hosts stand at even places and devices at odd ones. {{h1,
                    // d1}, {h1, nil}} becomes h1, d1, h1, nil, so a nil must be added too or the
                    // later pairs would shift.
                    EXPECT_TRUE(uu__add_to_uuid_list(&s->restrictions, &host, 0, &err));
                    EXPECT_TRUE(uu__add_to_uuid_list(&s->restrictions, &device, 0, &err));
                }
            },
            nullptr);
    }
    // A rotation policy whose rules stand at locations in order.
    static uu_uuid policy(const std::string &name, const std::vector<uu_uuid> &locations)
    {
        return create_object<qrp_policy>(
                   QOB_TYPE_ROTATION, name,
                   [&](qrp_policy *p) {
                       for (const uu_uuid &l : locations) {
                           // calloc zeroes the rest of the rule, including next, which ends the
                           // list.
                           auto *r = static_cast<qrp_rule *>(
                               mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
                           r->location = l;
                           if (p->rules_tail != nullptr)
                               p->rules_tail->next = r;
                           else
                               p->rules = r;
                           // The next rule is linked behind this one. Rules keep the order of
                           // locations, and the first of them decides where a family starts.
                           p->rules_tail = r;
                       }
                   },
                   nullptr)
            ->header.uuid;
    }
    // A nil rotation gives a family without a rotation policy.
    static uu_uuid family(const std::string &name, const uu_uuid &rotation)
    {
        return create_object<qmf_family>(
                   QOB_TYPE_FAMILY, name, [&](qmf_family *f) { f->rotation = rotation; }, nullptr)
            ->header.uuid;
    }
};

} // namespace

// The answer is the location of the first rule and no other: "later" has at_d2 in its second rule,
// but its first is nil, so nil is returned. No policy and a policy without rules give nil as well,
// with success.
TEST_F(Locations, AMediaFamilyStartsAtItsRotationPolicysFirstLocation)
{
    family("plain", uu__nil);
    family("rotated", policy("vaulting", {at_lib, at_d2}));
    family("ruleless", policy("empty", {}));
    family("nowhere-first", policy("later", {uu__nil, at_d2}));
    struct Case {
        const char *family;
        uu_uuid location;
    };
    for (const Case &c : {Case{"plain", uu__nil}, Case{"rotated", at_lib},
                          Case{"ruleless", uu__nil}, Case{"nowhere-first", uu__nil}}) {
        // Starts as some other uuid, so a nil answer must have been written by the call.
        uu_uuid got = h1;
        int err = -1;
        EXPECT_TRUE(qtl__get_location(c.family, &got, &err)) << c.family;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(uu__compare(&got, &c.location), 0) << c.family;
    }
    uu_uuid got = h1;
    int err = 0;
    EXPECT_FALSE(qtl__get_location("missing", &got, &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);
    // A failed lookup clears the result too, so no earlier value is left in it.
    EXPECT_EQ(uu__compare(&got, &uu__nil), 0);
}

// A drive in a library stands where the library stands, so d1 fits at_lib though the location
// names lib. A stand-alone drive has to be named by the location itself, and a nil or null
// location accepts any device.
TEST_F(Locations, DevicesStandAtTheirLibrarysLocationOrTheirOwn)
{
    uu_uuid missing{};
    int err = 0;
    // A fresh uuid that belongs to no location.
    uu__create(&missing, &err);
    struct Case {
        const char *what;
        const uu_uuid *location;
        uu_uuid device;
        int compatible;
    };
    for (const Case &c : {
             Case{"nil location, drive in a library", &uu__nil, d1, 1},
             Case{"null location", nullptr, d2, 1},
             Case{"drive in the library", &at_lib, d1, 1},
             Case{"the library itself", &at_lib, lib, 1},
             Case{"stand-alone drive elsewhere", &at_lib, d2, 0},
             Case{"stand-alone drive at its own", &at_d2, d2, 1},
             Case{"drive in a library at another drive's", &at_d2, d1, 0},
         }) {
        qde_device *d = device(c.device);
        err = -1;
        EXPECT_EQ(qtl__check_dev_compat(c.location, d, &err), c.compatible) << c.what;
        EXPECT_EQ(err, 0) << c.what;
        // Each device() call hands out an object that the caller has to free.
        qob__free(&d->header);
    }
    qde_device *d = device(d1);
    // 0 is returned for a failed check as well as for a misfit; err tells the two apart.
    EXPECT_EQ(qtl__check_dev_compat(&missing, d, &err), 0);
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    qob__free(&d->header);
}

// With a nil device the host's tape drives are looked at, and one at the location is enough. A
// named device decides alone: h1 with d2 fits at_d2 although h1 isn't attached to d2.
TEST_F(Locations, ARestrictionOfAHostStandsForItsTapeDrives)
{
    struct Case {
        const char *what;
        const uu_uuid *location;
        uu_uuid host, device;
        int compatible;
    };
    for (const Case &c : {
             Case{"host whose drive is in the library", &at_lib, h1, uu__nil, 1},
             Case{"host whose only drive is elsewhere", &at_lib, h2, uu__nil, 0},
             Case{"host without drives", &at_lib, h3, uu__nil, 0},
             Case{"host without drives, nil location", &uu__nil, h3, uu__nil, 1},
             Case{"named device", &at_d2, h1, d2, 1},
             Case{"named device elsewhere", &at_d2, h2, d1, 0},
         }) {
        int err = -1;
        EXPECT_EQ(qtl__check_restrict_compat(c.location, &c.host, &c.device, &err), c.compatible)
            << c.what;
        EXPECT_EQ(err, 0) << c.what;
    }
}

// A return of 0 with err 0 means that conflicts were found. The check doesn't stop at the first
// one, and it names the device, or the host where the restriction has no device.
TEST_F(Locations, EverySchedulesConflictIsPrinted)
{
    const uu_uuid rotation = h3; // any uuid: only the families name it
    family("fam", rotation);
    family("other", uu__nil);
    // Against at_lib, s-d2 conflicts because d2 stands elsewhere and s-h3 because h3 has no drive
    // there. s-fine has d1 in the library, and s-other concerns another family.
    schedule("s-d2", QSK_TYPE_BACKUP, "fam", {{h2, d2}});
    schedule("s-h3", QSK_TYPE_BACKUP, "fam", {{h3, uu__nil}});
    schedule("s-fine", QSK_TYPE_BACKUP, "fam", {{h1, d1}, {h1, uu__nil}});
    schedule("s-other", QSK_TYPE_BACKUP, "other", {{h2, d2}});
    // A vaulting schedule is passed over: its pair names at_d2, but no message is expected for it.
    schedule("s-vault", QSK_TYPE_VAULTING, "fam", {{uu__nil, at_d2}});

    int err = -1;
    EXPECT_EQ(qtl__check_sked_conflict(nullptr, &at_lib, "fam", &err), 0);
    EXPECT_EQ(err, 0);
    std::string &out = kd_test::captured_terminal();
    // The store's order is not fixed: both lines, each once.
    const std::string a = "7:Error: media family change conflicts with device restriction \"d2\" "
                          "in schedule s-d2.\n",
                      b = "7:Error: media family change conflicts with device restriction \"h3\" "
                          "in schedule s-h3.\n";
    EXPECT_TRUE(out == a + b || out == b + a) << out;

    out.clear();
    // Given a rotation policy in place of a family name, the check covers the families that use
    // it, here "fam", and words the message accordingly.
    EXPECT_EQ(qtl__check_sked_conflict(&rotation, &at_lib, "", &err), 0);
    EXPECT_NE(out.find("rotation policy change conflicts with device restriction \"d2\""),
              std::string::npos)
        << out;

    struct Case {
        const char *what;
        const uu_uuid *rotation, *location;
        const char *family;
    };
    // Three ways to have no conflict: no schedule names the family, the location is nil, or no
    // family uses the policy.
    for (const Case &c : {
             Case{"every restriction at the location", nullptr, &at_lib, "other-unused"},
             Case{"nil location", nullptr, &uu__nil, "fam"},
             Case{"a rotation policy without families", &h1, &at_lib, nullptr},
         }) {
        out.clear();
        EXPECT_EQ(qtl__check_sked_conflict(c.rotation, c.location, c.family, &err), 1) << c.what;
        EXPECT_EQ(err, 0) << c.what;
        EXPECT_EQ(out, "") << c.what;
    }
}

// When the check can't be carried out it returns 0, as for a conflict, but sets err and prints the
// reason.
TEST_F(Locations, AFailedCheckIsPrintedWithItsReason)
{
    family("fam", uu__nil);
    schedule("s", QSK_TYPE_BACKUP, "fam", {{h1, d1}});
    uu_uuid missing{};
    int err = 0;
    uu__create(&missing, &err);
    // The restriction has to be compared with a location that doesn't exist, so the lookup fails
    // midway.
    EXPECT_EQ(qtl__check_sked_conflict(nullptr, &missing, "fam", &err), 0);
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    EXPECT_EQ(kd_test::captured_terminal(),
              "7:Error: couldn't verify schedule restriction conflicts - " +
                  std::string(er__get_error(QOB_ERR_UUID_NOT_FOUND)) + "\n");

    // Without the type the schedules can't even be listed, which gives a different message from
    // the failed comparison above.
    qsk__local_teardown(&err); // no schedule type
    kd_test::captured_terminal().clear();
    EXPECT_EQ(qtl__check_sked_conflict(nullptr, &at_lib, "fam", &err), 0);
    EXPECT_EQ(err, QOB_ERR_NOT_REGISTERED);
    EXPECT_EQ(kd_test::captured_terminal(),
              "7:Error: can't enumerate schedules - " + std::string(er__get_error(err)) + "\n");
}
