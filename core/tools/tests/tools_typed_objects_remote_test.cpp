// Locations, rotation policies, media families, duplication policies,
// storage selectors, schedules and summaries through the administrative
// server's service daemon, by a program that set every type up remotely
// (qtl__rpc_setup_objects) and logged in over an SSL connection to the real
// service daemon as a client host certified by the test domain's root.
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/tests/support/serviced_remote_fixture.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// The process first acts as the administrative server, to store a class and a user, and then turns
// into a remote client of the daemon. After the switch, the requests of the tests go through the
// daemon, which decides on the user's rights.
class RemoteTypes : public kd_test::ServicedSslRemote
{
  protected:
    void SetUp() override
    {
        // Begins with the Objects part alone. The certificates and the daemon are started by the
        // explicit calls below, so that the class and the user can be stored in between.
        Objects::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        pr__init();
        int err = 0;
        ASSERT_TRUE(pr__register_arg0("/opt/kd/bin/kdtool", &err));
        make_certificates();
        // A fatal assertion inside make_certificates returns from that function only, so the
        // failure has to be asked for here before going on.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(qus__local_setup(&err));
        // The one right given to this class is the one the test is about: modifying the
        // configuration must be enough to create and delete the objects.
        qob_object *admins = create_class("admins", QCL_RIGHT_MODCONFIG);
        create_object<qus_user>(
            QOB_TYPE_USER, "boss",
            [&](qus_user *u) {
                u->class_uuid = admins->uuid;
                // The salt has to be in place before the hash, which is computed from it further
                // down.
                std::strcpy(u->salt, "0A1B2C3D");
                u->flags = QUS_FLAG_PASSWORD;
                int e = 0;
                EXPECT_TRUE(qus__hash_password("bosspw", u->salt, u->hash, &e));
            },
            nullptr);
        // The daemon serves them; this process works remotely from now on.
        ASSERT_TRUE(qus__local_teardown(&err));
        ASSERT_TRUE(qcl__local_teardown(&err));
        // The mode is switched once the local modules are down and before the remote set-up of the
        // types. The daemon comes last, when the user it has to know is already stored.
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        ASSERT_TRUE(qtl__rpc_setup_objects(0, &err)) << std::hex << err;
        start_ssl_daemon();
    }
    void TearDown() override
    {
        // The connection ends first, then the remote types, and only then does the process return
        // to local mode for the clean-up it shares with other fixtures.
        end_ssl_connection();
        int err = 0;
        qtl__rpc_teardown_objects(1, &err);
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        qcl__local_setup(&err); // as the fixture's teardown expects
        pr__term();
        qtl__term();
        Objects::TearDown();
    }

    // Fills a shell on the client side, sends it as a create request and returns the error code, 0
    // for success. The result of the call itself is not checked, because callers compare the code,
    // also where they expect a refusal.
    static int create_remotely(int type, const std::string &name,
                               const std::function<void(qob_object *)> &fill)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name.c_str(), &request, &err));
        // An empty function is allowed and leaves the object plain.
        if (fill) fill(request);
        qob__exec(request, &made, QOB_OP_CREATE, nullptr, &err);
        qob__free(request);
        qob__free(made);
        return err;
    }

    // Names of the stored objects that match the selection; a null selection asks for the whole
    // list. They come sorted, so tests can compare them with a fixed order.
    static std::vector<std::string> selected(int type, const char *selection)
    {
        qob_object_list *list = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__enum(type, selection, QOB_ENUM_SORT, &list, &err)) << std::hex << err;
        std::vector<std::string> names;
        // The list starts out null and may still be so here, which counts as no names. Each name
        // is copied into a string before the list is freed.
        for (int i = 0; list != nullptr && i < list->count; i++)
            names.push_back(list->entries[i].name);
        qob__free_object_list(list);
        return names;
    }
};

// One type's turn: two objects made, the first as filled, the second
// plain; the selection picks only the first; check looks at it fetched.
struct TypeCase {
    int type;
    const char *selection;
    // Runs on the shell before it is sent, while check gets the object fetched back. Together they
    // show that the fields survive the way to the daemon and back.
    std::function<void(qob_object *)> fill;
    std::function<void(const qob_object *)> check;
};

const char kRemoteLibrary[] = "0a0b0c0d-aaaa-bbbb-cccc-ddddeeeeffff";

// In each entry fill sets the very value that the selection asks for, apart from the location,
// where make_other changes the second object instead. Errors of the helper calls are mostly
// dropped, since a missing value shows up in the selection or in check.
std::vector<TypeCase> type_cases()
{
    return {
        {QOB_TYPE_LOCATION, "type active",
         [](qob_object *o) {
             auto *l = reinterpret_cast<qlo_location *>(o);
             l->recall_count = 3;
             l->recall_unit = CVU_UNIT_DAY;
             int e = 0;
             tx__add_to_text_list(&l->recipients, "ops@example.org", 0, &e);
         },
         [](const qob_object *o) {
             auto *l = reinterpret_cast<const qlo_location *>(o);
             EXPECT_EQ(l->recall_count, 3u);
             // Ends this lambda only, so the null list is not read below, while the test itself
             // goes on.
             ASSERT_NE(l->recipients, nullptr);
             EXPECT_STREQ(l->recipients->entries[0], "ops@example.org");
         }},
        {QOB_TYPE_FAMILY, "rotation.uuid 0a0b0c0d-0000-0000-0000-000000000013",
         [](qob_object *o) {
             auto *f = reinterpret_cast<qmf_family *>(o);
             f->vidf = tx__malloc_and_copy("QMF/vidf", "-default");
             int e = 0;
             // The UUID the selection looks for. The plain second family has no such rotation, so
             // it is not picked.
             uu__from_string(&f->rotation, "0a0b0c0d-0000-0000-0000-000000000013", &e);
             tx__add_to_text_list(&f->shares, "teamA", 0, &e);
         },
         [](const qob_object *o) {
             auto *f = reinterpret_cast<const qmf_family *>(o);
             EXPECT_STREQ(f->vidf, "-default");
             ASSERT_NE(f->shares, nullptr);
             EXPECT_STREQ(f->shares->entries[0], "teamA");
         }},
        {QOB_TYPE_ROTATION, "firstlocuuid 0a0b0c0d-0000-0000-0000-00000000000c",
         [](qob_object *o) {
             auto *p = reinterpret_cast<qrp_policy *>(o);
             // The rule is allocated separately because the policy owns its chain of rules. The
             // memory is raw, so it is cleared before any field is set.
             auto *r = static_cast<qrp_rule *>(mm__malloc(QRP_RULE_TAG, sizeof(qrp_rule)));
             *r = qrp_rule{};
             int e = 0;
             uu__from_string(&r->location, "0a0b0c0d-0000-0000-0000-00000000000c", &e);
             r->event = QRP_EVENT_ARRIVAL;
             r->amount = 2;
             r->unit = CVU_UNIT_WEEK;
             // With a single rule, the head and the tail of the chain are the same.
             p->rules = p->rules_tail = r;
         },
         [](const qob_object *o) {
             auto *p = reinterpret_cast<const qrp_policy *>(o);
             ASSERT_NE(p->rules, nullptr);
             EXPECT_EQ(p->rules->event, uint32_t(QRP_EVENT_ARRIVAL));
             EXPECT_EQ(p->rules->amount, 2u);
         }},
        {QOB_TYPE_DUPLICATION, "only-migrate",
         [](qob_object *o) {
             auto *p = reinterpret_cast<qdp_policy *>(o);
             // This flag is what the "only-migrate" selection goes by.
             p->flags = QDP_FLAG_MIGRATE;
             p->trigger_event = QDP_EVENT_FIRSTMOVE;
             int e = 0;
             tx__add_to_text_list(&p->comments, "off site", 0, &e);
         },
         [](const qob_object *o) {
             auto *p = reinterpret_cast<const qdp_policy *>(o);
             EXPECT_EQ(p->trigger_event, uint32_t(QDP_EVENT_FIRSTMOVE));
             ASSERT_NE(p->comments, nullptr);
             EXPECT_STREQ(p->comments->entries[0], "off site");
         }},
        {QOB_TYPE_SSEL, "dbname TRVDB",
         [](qob_object *o) {
             auto *s = reinterpret_cast<roc_selector *>(o);
             s->contents = ROC_CONTENT_FULL;
             std::strcpy(s->family, "Weekly");
             int e = 0;
             tx__add_to_text_list(&s->db_names, "TRVDB", 0, &e);
         },
         [](const qob_object *o) {
             auto *s = reinterpret_cast<const roc_selector *>(o);
             EXPECT_STREQ(s->family, "Weekly");
             EXPECT_EQ(s->contents, ROC_CONTENT_FULL);
         }},
        {QOB_TYPE_SCHEDULE, "location.uuid 0a0b0c0d-0000-0000-0000-00000000000c",
         [](qob_object *o) {
             auto *s = reinterpret_cast<qsk_schedule *>(o);
             s->type = QSK_TYPE_DUPLICATION;
             int e = 0;
             tx__add_to_text_list(&s->locations, "0a0b0c0d-0000-0000-0000-00000000000c", 0, &e);
             // The item is parsed from text here and turned back into text in check, which expects
             // the same wording, so parsing, transport and encoding are covered together.
             EXPECT_TRUE(qsk__parse_item("level incr first monday at 01:00", QSK_PARSE_ALL,
                                         &s->items, nullptr, 0, &e));
             // The parser is given only the head of the list, so the tail has to be set by hand to
             // the one item.
             s->items_tail = s->items;
         },
         [](const qob_object *o) {
             auto *s = reinterpret_cast<const qsk_schedule *>(o);
             EXPECT_EQ(s->type, uint32_t(QSK_TYPE_DUPLICATION));
             ASSERT_NE(s->items, nullptr);
             char text[QSK_ITEM_TEXT_MAX];
             EXPECT_STREQ(qsk__encode_item(s->items, QSK_ENCODE_ALL, text),
                          "level incr first monday at 01:00");
         }},
        {QOB_TYPE_SUMMARY, "host.uuid 0a0b0c0d-0000-0000-0000-000000000007",
         [](qob_object *o) {
             auto *s = reinterpret_cast<qsm_summary *>(o);
             s->days = CVU_MONDAY;
             s->span_mode = QSM_SPAN_SINCE;
             s->span_unit = QSM_SPAN_TODAY;
             int e = 0;
             tx__add_to_text_list(&s->recipients, "ops@example.org", 0, &e);
             // The host the selection looks for. The recipients and the span are there to be
             // compared after the fetch.
             tx__add_to_text_list(&s->hosts, "0a0b0c0d-0000-0000-0000-000000000007", 0, &e);
         },
         [](const qob_object *o) {
             auto *s = reinterpret_cast<const qsm_summary *>(o);
             EXPECT_EQ(s->days, uint32_t(CVU_MONDAY));
             EXPECT_EQ(s->span_unit, QSM_SPAN_TODAY);
             ASSERT_NE(s->recipients, nullptr);
             EXPECT_STREQ(s->recipients->entries[0], "ops@example.org");
         }},
    };
}

// Makes the second object of a case differ from the first so that the
// case's selection leaves it out.
void make_other(int type, qob_object *o)
{
    int e = 0;
    // A location with a device is not of the "active" type. The other types need no change, as a
    // plain object lacks the value their selection asks for.
    if (type == QOB_TYPE_LOCATION)
        uu__from_string(&reinterpret_cast<qlo_location *>(o)->device, kRemoteLibrary, &e);
}

// Goes through all types twice: first without a login, when creation must be refused, then as
// boss, when each type is created, fetched, listed, selected and deleted.
TEST_F(RemoteTypes, CreatedFetchedSelectedAndDeletedByAModconfigUser)
{
    for (const TypeCase &c : type_cases()) {
        SCOPED_TRACE(c.type);
        // The refusal must also leave nothing behind: the same name is created again below and has
        // to succeed.
        EXPECT_EQ(create_remotely(c.type, "first", c.fill), QOB_ERR_NO_RIGHTS);
    }
    int err = 0;
    ASSERT_TRUE(qtl__user_login("boss", "bosspw", nullptr, &err)) << std::hex << err;
    for (const TypeCase &c : type_cases()) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(create_remotely(c.type, "first", c.fill), 0);
        // The second object exists so that the selection has something to leave out and the
        // deletion something to spare.
        ASSERT_EQ(create_remotely(c.type, "second", [&](qob_object *o) { make_other(c.type, o); }),
                  0);
        qob_object *first = nullptr;
        ASSERT_TRUE(qob__fetch_by_name(c.type, "first", &first, &err)) << std::hex << err;
        c.check(first);
        EXPECT_EQ(selected(c.type, nullptr), (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(selected(c.type, c.selection), std::vector<std::string>{"first"});
        // Deletes the stored object. The fetched copy still belongs to the test and is freed
        // separately.
        EXPECT_TRUE(qob__exec(first, nullptr, QOB_OP_DELETE, nullptr, &err)) << std::hex << err;
        qob__free(first);
        EXPECT_EQ(selected(c.type, nullptr), std::vector<std::string>{"second"});
    }
}

} // namespace
