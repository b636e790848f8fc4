/*
 * Tests the requests that fetch, list, name and change configuration objects held by an
 * administrative server. Each test creates its objects in the store first, then starts the daemon
 * and talks to it either through the client calls or through messages built by raw. Both use the
 * shared connection, so the last reply can be read from it after raw returns, and a transfer begun
 * by one request can affect the next. What the daemon received is checked through the lines it
 * logged.
 */
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/tests/support/remote_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd_test::Remote;

using kd::cvd::get32;
using kd::cvd::put32;

// Sends a raw QOB request on the shared connection; the STATUS code of the
// reply (0 for any other reply).
int raw(int message, int version, const std::vector<unsigned char> &body, int length = -1)
{
    // The shared connection belongs to the process, so it is not closed here.
    cvd_bhandle *h = cvu__get_shared_conn_int();
    // The version decides how the daemon reads the body: the tests send whole objects with 0 and
    // chunked ones with QOB_CHUNKED_VERSION. A length of zero or more replaces the computed one.
    h->request_header = ns_header{CVD_MODULE_QOB, static_cast<uint8_t>(message), 0,
                                  static_cast<uint32_t>(length >= 0 ? length
                                                                    : NS_HEADER_SIZE + body.size()),
                                  static_cast<uint8_t>(version), {}};
    if (!body.empty()) std::memcpy(h->request_body, body.data(), body.size());
    int err = 0;
    EXPECT_TRUE(cvd__sar(h->conn, &h->request_header, h->request_body, &err)) << std::hex << err;
    // Stays 0 when the reply is not a STATUS.
    int code = 0;
    cvd__error_response(h->conn, &code);
    return code;
}

TEST_F(Remote, FetchEnumSupplementaryLinesAndNames)
{
    qob_object *alpha = create_class("Alpha", QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILINPUT);
    create_class("Zeta", QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILINPUT);
    // Has only one of the two rights that the selection below asks for, so it must be missing from
    // the list.
    create_class("Mid", QCL_RIGHT_MODCONFIG);
    uu_uuid a = alpha->uuid;
    int err = 0;
    tx_text_list *two = nullptr;
    ASSERT_TRUE(tx__add_to_text_list(&two, "one", 0, &err));
    // The space checks that a value with several words comes back as one value, not two.
    ASSERT_TRUE(tx__add_to_text_list(&two, "two words", 0, &err));
    ASSERT_TRUE(qob__local_set_supp(alpha, CVCF_P_OOS_REASON, two, &err));
    tx__free_text_list(&two);
    qob_object *gone = create_class("Gone");
    // The uuid is copied before the delete, because it is needed afterwards to ask for the name of
    // the deleted object.
    uu_uuid g = gone->uuid;
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_CLASS, gone, &err));
    start();

    qob_object *by_uuid = nullptr, *by_name = nullptr;
    ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_CLASS, &a, &by_uuid, &err)) << std::hex << err;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_CLASS, "Alpha", &by_name, &err)) << std::hex << err;
    // Both ways must give the same object. Each fetch returns one of its own, which has to be
    // freed.
    for (qob_object *o : {by_uuid, by_name}) {
        EXPECT_STREQ(o->name, "Alpha");
        EXPECT_EQ(uu__compare(&o->uuid, &a), 0);
        EXPECT_EQ(reinterpret_cast<qcl_class *>(o)->rights,
                  static_cast<uint32_t>(QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILINPUT));
        qob__free(o);
    }
    // Names are compared with regard to case, so "alpha" does not find Alpha.
    EXPECT_FALSE(qob__fetch_by_name(QOB_TYPE_CLASS, "alpha", &by_name, &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);

    qob_object_list *list = nullptr;
    // Both conditions must hold, which leaves Alpha and Zeta, and the flag puts them in order of
    // name.
    ASSERT_TRUE(qob__enum(QOB_TYPE_CLASS, "right mod_config right mail_inp_req", QOB_ENUM_SORT,
                          &list, &err))
        << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[0].name, "Alpha");
    EXPECT_STREQ(list->entries[1].name, "Zeta");
    qob__free_object_list(list);
    // The keyword is mod_config. An unknown word makes the whole selection an error instead of
    // being skipped.
    EXPECT_FALSE(qob__enum(QOB_TYPE_CLASS, "right modconfig", 0, &list, &err));
    EXPECT_EQ(err, QCL_ERR_BAD_SELECTION);

    tx_text_list *values = nullptr;
    ASSERT_TRUE(qob__fetch_supp(QOB_TYPE_CLASS, &a, CVCF_P_OOS_REASON, &values, &err))
        << std::hex << err;
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->count, 2);
    EXPECT_STREQ(values->entries[0], "one");
    EXPECT_STREQ(values->entries[1], "two words");
    tx__free_text_list(&values);

    char name[QOB_TEXT_NAME_SIZE];
    EXPECT_STREQ(qob__text_name(QOB_TYPE_CLASS, &a, name), "Alpha");
    EXPECT_STREQ(qob__text_name(QOB_TYPE_CLASS, &g, name), "Gone(DELETED)");
    uu_uuid unknown = a;
    // Changing one bit gives a uuid that belongs to no object, so the text can only show the uuid
    // itself.
    unknown.time_low ^= 1;
    EXPECT_EQ(std::string(qob__text_name(QOB_TYPE_CLASS, &unknown, name)),
              "UUID=" + uuid_text(unknown));
}

TEST_F(Remote, TextNameFallsBackToAFetchOnAnOldDaemon)
{
    qob_object *x = create_class("X");
    uu_uuid u = x->uuid;
    start();
    // The daemon said it runs the last release without TEXT_NAME.
    cvu__get_shared_conn_int()->conn->peer_version = QOB_NO_TEXT_NAME_VERSION;
    char name[QOB_TEXT_NAME_SIZE];
    int err = 0;
    // Refused on this side: the daemon's log below shows two fetches and nothing for this call.
    EXPECT_FALSE(qob__rpc_text_name(QOB_TYPE_CLASS, &u, name, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE);
    // Here the same refusal is not passed on. The name comes from fetching the object, and if that
    // fails too, the uuid is shown.
    EXPECT_STREQ(qob__text_name(QOB_TYPE_CLASS, &u, name), "X");
    uu_uuid unknown = u;
    unknown.time_low ^= 1;
    EXPECT_EQ(std::string(qob__text_name(QOB_TYPE_CLASS, &unknown, name)),
              "UUID=" + uuid_text(unknown));
    // Only fetches went to the daemon.
    EXPECT_EQ(daemon_lines(), "req 135 1 len 164\nreq 135 1 len 164\n");
}

TEST_F(Remote, LargeFetchComesInBulkReplies)
{
    qob_object *request = make_test_object("big", 5000);
    qob_object *made = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__local_create(request, &made, &err)) << err;
    // The created object is separate from the request, so the request can go while made is still
    // used.
    qob__free(request);
    uu_uuid u = made->uuid;
    start();
    qob_object *fetched = nullptr;
    ASSERT_TRUE(qob__fetch_by_uuid(kd_test::kTestType, &u, &fetched, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::test_object(fetched)->packed, 5000);
    EXPECT_STREQ(fetched->name, "big");
    qob__free(fetched);
    // 24 + 4 + 5000 bytes: the first reply and two BULK requests, each
    // echoing the transfer and the offset the previous reply gave.
    std::string lines = daemon_lines();
    int transfer = 0;
    unsigned first = 0, second = 0;
    // Both transfer numbers go into the same variable, so the value checked below is that of the
    // second request.
    ASSERT_EQ(std::sscanf(lines.c_str(), "req 135 1 len 164\nbulk %d %u\nbulk %d %u", &transfer,
                          &first, &transfer, &second),
              4)
        << lines;
    EXPECT_EQ(transfer, 1);
    EXPECT_GT(first, 0u);
    // The second offset is twice the first, so the first two replies carried the same amount.
    EXPECT_EQ(second, 2 * first);
    // Looks for a third "bulk" after the second one. There must be none, as three replies are
    // enough for the 5028 bytes.
    EXPECT_EQ(lines.find("bulk", lines.find("bulk", lines.find("bulk") + 1) + 1),
              std::string::npos);
}

// An object in one chunk is judged by its name; one in several is refused
// at its first chunk, before the daemon keeps any of it.
TEST_F(Remote, ChangesWithoutALoginAreRefusedBeforeTheObjectIsGathered)
{
    start();
    // With 2092 the object is 2120 bytes and just fills one chunk, which is both first and last (1
    // 1). One byte more needs a second chunk, so the first is marked 1 0. Both messages are 2144
    // long, 24 more than the data.
    struct Case {
        int packed; // the object is 28 + packed bytes
        std::vector<std::string> chunks;
        const char *logged;
    } cases[] = {
        {2092, {"req 135 3 len 2144 1 1\n"}, "QOB__CREATE_REQ_MT for summary big from user (none)"},
        {2093, {"req 135 3 len 2144 1 0\n"}, "QOB__CREATE_REQ_MT from user (none)"},
    };
    for (const Case &c : cases) {
        qob_object *request = make_test_object("big", c.packed);
        int err = 0;
        EXPECT_FALSE(qob__exec(request, nullptr, QOB_OP_CREATE, nullptr, &err));
        EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
        qob__free(request);
        std::string expected;
        for (const std::string &chunk : c.chunks)
            expected += chunk;
        std::string lines = daemon_lines();
        EXPECT_EQ(lines.substr(0, expected.size()), expected) << lines;
        // The second chunk of the larger object would hold one byte and be 25 long. It must never
        // be sent.
        EXPECT_EQ(lines.find("req 135 3 len 25"), std::string::npos) << lines;
        // The single chunk contains the whole object, so the log can name it. With only a first
        // chunk, the log gives no name.
        EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
        EXPECT_FALSE(admin_exists(admin + "/config/summary/big"));
    }
    qob_object *cls = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "New", &cls, &err));
    EXPECT_FALSE(qob__exec(cls, nullptr, QOB_OP_CREATE, nullptr, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    qob__free(cls);
}

TEST_F(Remote, ServerRefusals)
{
    qob_object *x = create_class("X");
    uu_uuid u = x->uuid;
    start();
    std::vector<unsigned char> fetch(QOB_FETCH_BODY, 0);
    fetch[QOB_FETCH_TYPE_AT] = QOB_TYPE_CLASS;
    fetch[QOB_FETCH_PACKING_AT] = QOB_PACKING_VERSION;
    fetch[QOB_FETCH_FORMAT_AT] = QCL_FORMAT_VERSION;
    // Two bytes, so that the name's terminating null is copied with it.
    std::memcpy(fetch.data() + QOB_FETCH_NAME_AT, "X", 2);
    // One byte less than a FETCH body, which must be refused as malformed.
    std::vector<unsigned char> short_fetch(fetch.begin(), fetch.end() - 1);
    std::vector<unsigned char> bulk(8, 0);
    // The chunk announces an object of 10 bytes but carries 20, and is marked as both first and
    // last.
    std::vector<unsigned char> overflow(QOB_CHUNK_DATA_AT + 20, 0);
    put32(overflow.data() + QOB_CHUNK_TOTAL_AT, 10);
    overflow[QOB_CHUNK_FIRST_AT] = 1;
    overflow[QOB_CHUNK_LAST_AT] = 1;
    EXPECT_EQ(raw(QOB__FETCH_REQ_MT, QOB_CHUNKED_VERSION, short_fetch), CVD_ERR_MALFORMED);
    EXPECT_EQ(raw(99, 0, {}), CVD_ERR_UNKNOWN_MESSAGE);
    // No transfer is under way, so there is nothing for a BULK request to continue.
    EXPECT_EQ(raw(QOB__BULK_REQ_MT, QOB_BULK_REQ_VERSION, bulk), QOB_ERR_BAD_BULK_OFFSET);
    EXPECT_EQ(raw(QOB__CREATE_REQ_MT, QOB_CHUNKED_VERSION, overflow), QOB_ERR_LENGTH_SKEWED);
    std::string lines = daemon_lines();
    // The numbers are hexadecimal: 87 is module 135 and 63 is message 99.
    EXPECT_NE(lines.find(": warning, unsupported message 87.63 received\n"), std::string::npos)
        << lines;

    // A whole FETCH of a small object: one BULK reply with the last flag.
    EXPECT_EQ(raw(QOB__FETCH_REQ_MT, QOB_CHUNKED_VERSION, fetch), 0);
    cvd_bhandle *h = cvu__get_shared_conn_int();
    int err = 0;
    ASSERT_TRUE(cvd__right_type(h->conn, CVD_MODULE_QOB, QOB__BULK_RES_MT, &err));
    EXPECT_EQ(h->reply_body[QOB_BULK_RES_LAST_AT], 1);
    EXPECT_EQ(get32(h->reply_body + QOB_BULK_RES_LENGTH_AT), 44u);
    EXPECT_EQ(get32(h->reply_body + QOB_BULK_RES_LEFT_AT), 0u);
    // The object went out whole in one reply, so no transfer is left to continue and the answer is
    // the same as before.
    EXPECT_EQ(raw(QOB__BULK_REQ_MT, QOB_BULK_REQ_VERSION, bulk), QOB_ERR_BAD_BULK_OFFSET);

    // Supplementary lines cannot be set without a login either; the values
    // arrive whole first (the length counts two bytes past them).
    tx_text_list *values = nullptr;
    ASSERT_TRUE(tx__add_to_text_list(&values, "worn", 0, &err));
    EXPECT_FALSE(qob__set_supp(QOB_TYPE_CLASS, &u, CVCF_P_OOS_REASON, values, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    tx__free_text_list(&values);

    // Header version 0: the whole packed object in one message, a FETCH
    // answered with GEN_RES, a change refused without a login.
    qob_object *shell = nullptr;
    // A shell with just a type and a name serves as the request, and the daemon finds the object
    // by that name.
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "X", &shell, &err));
    std::vector<unsigned char> packed(256);
    int used = 0;
    ASSERT_TRUE(qob__pack(shell, packed.data(), 256, &used, QOB_PACKING_VERSION, QOB_VERSION_ANY,
                          &err));
    qob__free(shell);
    // Cut to the bytes really packed, since raw takes the message length from the size of the
    // body.
    packed.resize(static_cast<size_t>(used));
    EXPECT_EQ(raw(QOB__FETCH_REQ_MT, 0, packed), 0);
    ASSERT_TRUE(cvd__right_type(h->conn, CVD_MODULE_QOB, QOB__GEN_RES_MT, &err));
    qob_object *got = nullptr;
    int pv = 0, fv = 0;
    // The length in the reply header includes the 16 bytes of the header, which are not part of
    // the packed object.
    ASSERT_TRUE(qob__unpack(&got, h->reply_body, static_cast<int>(h->reply_header->length) - 16,
                            &pv, &fv, &err));
    EXPECT_EQ(uu__compare(&got->uuid, &u), 0);
    qob__free(got);
    EXPECT_EQ(raw(QOB__CREATE_REQ_MT, 0, packed), QOB_ERR_NO_RIGHTS);
}

TEST_F(Remote, ADaemonThatIsNotTheAdministrativeServerRefusesEverything)
{
    // The daemon runs under another name than the administrative server's, so fetching and listing
    // are refused before it matters whether X exists.
    start("other");
    qob_object *o = nullptr;
    int err = 0;
    EXPECT_FALSE(qob__fetch_by_name(QOB_TYPE_CLASS, "X", &o, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
    qob_object_list *list = nullptr;
    EXPECT_FALSE(qob__enum(QOB_TYPE_CLASS, nullptr, 0, &list, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
}

} // namespace
