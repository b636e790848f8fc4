// The object (QOB), data object (QOR) and catalog (QDB) requests of the real
// program as the administrative server: who may change what, chunked and
// bulk transfers, the backup/restore log's way into the administrative log,
// and the catalog's answers and trace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "core/objects/object_repository.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

// Talks to a running daemon as a raw peer: each test builds request bodies byte by byte, sends
// them with status_of and compares the returned code, then looks for the effect outside the
// connection, in the installation's files, the daemon's log or its open descriptors. The body
// helpers leave out the message header, whose module, message and version go to status_of
// separately. Data object requests depend on what the same connection opened before, so their
// order matters. Two tests end the daemon and start it again, and greet a new peer afterwards.
class KdservicedObjects : public kd_test::ServicedObjects
{
  protected:
    void SetUp() override
    {
        ServicedObjects::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failed base SetUp still
        // returns here; without this check the daemon would be started on a half-made
        // installation.
        if (HasFatalFailure()) return;
        // Data objects from a plain peer; the catalog's volume events too.
        write_class("security", "trusted hosts:              0\n");
        start();
    }

    // OPEN of a data object.
    static Bytes qor_open(int type, int mode, const uu_uuid &uuid)
    {
        // QOR_OPEN_REQ_LEN counts the message header and the QOR_OPEN_..._AT offsets do not, hence
        // the subtraction. The uuid travels in network form, so callers pass it in host form and
        // must not convert it themselves.
        Bytes b(QOR_OPEN_REQ_LEN - NS_HEADER_SIZE, 0);
        b[QOR_OPEN_TYPE_AT] = static_cast<unsigned char>(type);
        b[QOR_OPEN_MODE_AT] = static_cast<unsigned char>(mode);
        uu_uuid net;
        uu__to_network(&uuid, &net);
        std::memcpy(b.data() + QOR_OPEN_UUID_AT, &net, sizeof net);
        return b;
    }
    static Bytes qor_write(const std::string &text)
    {
        // The fixed part is zeroed up to the data and the text follows without a terminator. The
        // length word must equal the bytes that follow: "abc\n" gives 4, and a body saying 3 is
        // answered as malformed.
        Bytes b(QOR_WRITE_DATA_AT, 0);
        kd_test::put_word(b, QOR_WRITE_LENGTH_AT, static_cast<uint32_t>(text.size()));
        b.insert(b.end(), text.begin(), text.end());
        return b;
    }
    static uu_uuid fresh_uuid()
    {
        uu_uuid u{};
        int err = 0;
        uu__create(&u, &err);
        return u;
    }
    // Whether the data object exists (the installation's own file).
    static bool data_object_exists(int type, const uu_uuid &uuid)
    {
        FILE *f = nullptr;
        char path[QOR_PATH_MAX];
        int err = 0;
        // Asks the object files from this process and not through the daemon, so the answer holds
        // whatever the peer's connection has open.
        return qor__local_open(type, &uuid, nullptr, QOR_MODE_EXISTS, QOR_CHECK_NAME, &f, path,
                               sizeof path, &err) != 0;
    }
};

// Without a login nothing changes: every change is refused and logged,
// a chunked one at its first chunk, before anything is allocated however
// large a transfer it announces.
TEST_F(KdservicedObjects, ChangesWithoutALoginAreRefused)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    qob_object *made = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "made", &made, &err));
    // The packed bytes are a copy of their own, so the object can be freed before the requests are
    // sent.
    Bytes shell = packed(made);
    qob__free(made);
    // One chunk of supplementary lines ("x"); the length counts two bytes
    // past it.
    Bytes supp(QOB_SET_SUPP_DATA_AT, 0);
    // The total is 2, the 'x' and the zero that ends it, although four bytes are appended below;
    // the last two zeros lie beyond the announced length.
    kd_test::put_word(supp, QOB_SET_SUPP_TOTAL_AT, 2);
    // Being first and last at once, this one chunk is a complete transfer, so a refusal cannot be
    // put down to chunks still to come.
    supp[QOB_SET_SUPP_FIRST_AT] = supp[QOB_SET_SUPP_LAST_AT] = 1;
    supp[QOB_SET_SUPP_TYPE_AT] = QOB_TYPE_DEVICE;
    uu_uuid net;
    uu__to_network(&drive->uuid, &net);
    std::memcpy(supp.data() + QOB_SET_SUPP_UUID_AT, &net, sizeof net);
    for (unsigned char ch : {'x', '\0', '\0', '\0'})
        supp.push_back(ch);
    struct Case {
        const char *what;
        int message;
        Bytes body;
        int version;
    };
    const Case cases[] = {
        {"create", QOB__CREATE_REQ_MT, shell, 0},
        {"update of a user", QOB__UPDATE_REQ_MT, packed(u1), 0},
        {"rename", QOB__RENAME_REQ_MT, packed(plain), 0},
        {"delete of a device", QOB__DELETE_REQ_MT, packed(drive), 0},
        {"lines", QOB__SET_SUPP_REQ_MT, supp, QOB_SET_SUPP_VERSION},
        {"first chunk", QOB__CREATE_REQ_MT,
         chunk(static_cast<uint32_t>(shell.size()), true, true, shell), QOB_CHUNKED_VERSION},
    };
    // All cases go over one connection, so a refusal must also leave it fit for the next request.
    for (const Case &c : cases)
        EXPECT_EQ(p.status_of(CVD_MODULE_QOB, c.message, c.body, c.version), QOB_ERR_NO_RIGHTS)
            << c.what;
    // The lines whole (header version 0): the last must end in the
    // message; other versions are not known.
    Bytes whole(supp.begin() + QOB_SET_SUPP_TYPE_AT, supp.begin() + QOB_SET_SUPP_DATA_AT);
    // The whole form starts at the type, without the transfer fields that precede it in a chunk.
    // The 'x' alone is malformed even for a peer without rights, so the form is checked before the
    // rights; with the zero added the same body is well formed and gets as far as the refusal for
    // lack of rights.
    whole[1] = 0;
    whole.push_back('x');
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__SET_SUPP_REQ_MT, whole), CVD_ERR_MALFORMED);
    whole.push_back(0);
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__SET_SUPP_REQ_MT, whole), QOB_ERR_NO_RIGHTS);
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__SET_SUPP_REQ_MT, whole, 3), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_TRUE(log_shows("for class made from user (none) component"));
    EXPECT_TRUE(log_shows("for device drive0 from user (none) component"));
    // The status alone would not show that nothing happened: the refused create must have left no
    // file, and the refused delete must have left the device's file in place.
    EXPECT_FALSE(kd_test::exists(inst.admin + "/config/class/made"));
    EXPECT_TRUE(kd_test::exists(inst.admin + "/config/device/drive0"));

    // Three messages sent 20 times make 60 first chunks, each announcing 0x70000000 bytes (1.75
    // GiB) but carrying 64. Resident memory may grow by less than 64 MiB over all of them, which a
    // daemon filling a buffer of the announced size even once would exceed.
    long long before = kd_test::resident_bytes(daemon.pid());
    for (int message : {QOB__CREATE_REQ_MT, QOB__UPDATE_REQ_MT, QOB__RENAME_REQ_MT})
        for (int i = 0; i < 20; ++i)
            EXPECT_NE(p.status_of(CVD_MODULE_QOB, message,
                                  chunk(0x70000000, true, false, Bytes(64, 1)),
                                  QOB_CHUNKED_VERSION),
                      0);
    EXPECT_LT(kd_test::resident_bytes(daemon.pid()) - before, 64LL << 20);
}

// The objects made before the start are served from the files: whole,
// in chunks up to their length, and as a list read with READ_TLIST.
TEST_F(KdservicedObjects, FetchesAndListsServeTheObjectFiles)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    RawMessage reply;
    qob_object *shell = nullptr;
    int err = 0;
    // The shell is made here from a type and a name only. That the reply bears the uuid and rights
    // of the stored class shows that it came from the object's file and is not the request sent
    // back.
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "plain", &shell, &err));
    ASSERT_EQ(p.status_of(CVD_MODULE_QOB, QOB__FETCH_REQ_MT, packed(shell), 0, &reply), 0) << log();
    qob__free(shell);
    ASSERT_EQ(reply.message, QOB__GEN_RES_MT);
    qob_object *fetched = nullptr;
    int pv = 0, fv = 0;
    ASSERT_TRUE(qob__unpack(&fetched, reply.body.data(), static_cast<int>(reply.body.size()), &pv,
                            &fv, &err));
    EXPECT_EQ(uu__compare(&fetched->uuid, &plain->uuid), 0);
    EXPECT_EQ(reinterpret_cast<qcl_class *>(fetched)->rights, QCL_RIGHT_LISTCONFIG);
    qob__free(fetched);

    Bytes fetch(QOB_FETCH_BODY, 0);
    fetch[QOB_FETCH_TYPE_AT] = QOB_TYPE_USER;
    fetch[QOB_FETCH_PACKING_AT] = QOB_VERSION_ANY;
    fetch[QOB_FETCH_FORMAT_AT] = QOB_VERSION_ANY;
    kd_test::put_text(fetch, QOB_FETCH_NAME_AT, "boss");
    // The header version selects the form of a fetch: 0 is the packed shell above,
    // QOB_CHUNKED_VERSION this fixed body, and 1 is neither, so the same bytes are refused under
    // it.
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__FETCH_REQ_MT, fetch, 1), CVD_ERR_UNKNOWN_MESSAGE);
    RawMessage first;
    ASSERT_EQ(p.status_of(CVD_MODULE_QOB, QOB__FETCH_REQ_MT, fetch, QOB_CHUNKED_VERSION, &first),
              0);
    ASSERT_EQ(first.message, QOB__BULK_RES_MT);
    uint32_t length = kd_test::word_at(first.body, QOB_BULK_RES_LENGTH_AT);
    EXPECT_GT(length, 0u);
    Bytes bulk(QOB_BULK_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(bulk, QOB_BULK_TRANSFER_AT,
                      kd_test::word_at(first.body, QOB_BULK_TRANSFER_AT));
    // The transfer number from the first reply ties this request to that fetch. An offset equal to
    // the length points one past the last byte, the smallest offset at which nothing is left to
    // read, and must be refused.
    kd_test::put_word(bulk, QOB_BULK_OFFSET_AT, length);
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__BULK_REQ_MT, bulk, QOB_BULK_REQ_VERSION),
              QOB_ERR_BAD_BULK_OFFSET);

    Bytes list(4, 0);
    list[QOB_ENUM_TYPE_AT] = QOB_TYPE_CLASS;
    ASSERT_EQ(p.status_of(CVD_MODULE_QOB, QOB__ENUM_REQ_MT, list, 0, &reply), 0);
    ASSERT_EQ(reply.message, QOB__ENUM_RES_MT);
    // The ENUM reply gives only the size of the list; the text is fetched by a second request to
    // another module on the same connection. The sizes can match only if the whole list arrives in
    // that one reply, after its four leading bytes.
    uint32_t bytes = kd_test::word_at(reply.body, QOB_TLIST_SIZE_AT);
    Bytes read(12, 0);
    for (size_t at : {0u, 4u, 8u})
        kd_test::put_word(read, at, 2000);
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, read, 0, &reply), 0);
    ASSERT_EQ(reply.message, CVD__READ_TLIST_RES_MT);
    std::string text(reply.body.begin() + 4, reply.body.end());
    EXPECT_EQ(text.size(), bytes);
    // The terminating zero is part of the search, so a longer name that merely begins with
    // "admins" would not count.
    EXPECT_NE(text.find(std::string("admins") + '\0'), std::string::npos);
    EXPECT_NE(text.find(std::string("plain") + '\0'), std::string::npos);
}

// A type whose objects could not be loaded is never served as if it had
// none: its listing, fetches and changes are refused. (That a later load
// serves it again the scheduler's scan test shows.)
TEST_F(KdservicedObjects, ATypeThatDidNotLoadIsRefused)
{
    // The caches load at the first object request.
    const std::string classes = inst.admin + "/config/class";
    // The swap has to come before the first object request, since a cache already filled would not
    // need the directory. A plain file in its place makes reading it as a directory fail, which
    // differs from a directory that is merely empty.
    ASSERT_EQ(rename(classes.c_str(), (classes + ".aside").c_str()), 0);
    kd_test::write_file(classes, "not a directory\n");
    RawPeer p;
    ASSERT_TRUE(greet(&p));

    Bytes list(4, 0);
    list[QOB_ENUM_TYPE_AT] = QOB_TYPE_CLASS;
    Bytes fetch(QOB_FETCH_BODY, 0);
    fetch[QOB_FETCH_TYPE_AT] = QOB_TYPE_CLASS;
    fetch[QOB_FETCH_PACKING_AT] = QOB_VERSION_ANY;
    fetch[QOB_FETCH_FORMAT_AT] = QOB_VERSION_ANY;
    kd_test::put_text(fetch, QOB_FETCH_NAME_AT, "plain");
    Bytes supp(QOB_FETCH_SUPP_REQ_LEN - NS_HEADER_SIZE, 0);
    supp[QOB_SUPP_TYPE_AT] = QOB_TYPE_CLASS;
    uu_uuid net;
    uu__to_network(&plain->uuid, &net);
    std::memcpy(supp.data() + QOB_SUPP_UUID_AT, &net, sizeof net);
    qob_object *shell = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "plain", &shell, &err));
    const Bytes whole = packed(shell);
    qob__free(shell);
    const struct {
        const char *what;
        int message;
        // The bodies are held by reference, so the change made to list after the loop shows
        // through the ENUM case too; the cases must have run before it.
        const Bytes &body;
        int version;
    } cases[] = {
        {"ENUM", QOB__ENUM_REQ_MT, list, 0},
        {"FETCH", QOB__FETCH_REQ_MT, fetch, QOB_CHUNKED_VERSION},
        {"whole FETCH", QOB__FETCH_REQ_MT, whole, 0},
        {"FETCH_SUPP", QOB__FETCH_SUPP_REQ_MT, supp, 0},
        {"CREATE", QOB__CREATE_REQ_MT, whole, 0},
    };
    // CREATE comes from a peer without a login as well, yet the answer is QOB_ERR_NOT_LOADED and
    // not the refusal for lack of rights: the failed load decides first.
    for (const auto &c : cases)
        EXPECT_EQ(p.status_of(CVD_MODULE_QOB, c.message, c.body, c.version), QOB_ERR_NOT_LOADED)
            << c.what << log();
    EXPECT_NE(log().find("couldn't cache class objects"), std::string::npos) << log();
    // Other types are served all the same.
    list[QOB_ENUM_TYPE_AT] = QOB_TYPE_USER;
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__ENUM_REQ_MT, list), 0);
}

TEST_F(KdservicedObjects, DataObjectsOpenOneAtATime)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    uu_uuid edcf = fresh_uuid();
    struct Step {
        const char *what;
        int message;
        Bytes body;
        int code;
    };
    // Each step relies on what the one before left behind. The second open is refused because the
    // create still holds the object open, and the malformed write does not close it, as the good
    // write after it succeeds. An open in EXISTS mode succeeds but leaves nothing open, so both
    // the read and the close after it find no object.
    const Step steps[] = {
        {"create", QOR__RPC_OPEN_REQ_MT, qor_open(QOB_TYPE_EDCF, QOR_MODE_CREATE, edcf), 0},
        {"second open", QOR__RPC_OPEN_REQ_MT, qor_open(QOB_TYPE_EDCF, QOR_MODE_READ, edcf),
         QOR_ERR_ALREADY_OPEN},
        {"write of another length", QOR__RPC_WRITE_REQ_MT,
         [] {
             Bytes b = qor_write("abc\n");
             kd_test::put_word(b, QOR_WRITE_LENGTH_AT, 3);
             return b;
         }(),
         CVD_ERR_MALFORMED},
        {"write", QOR__RPC_WRITE_REQ_MT, qor_write("abc\n"), 0},
        {"close", QOR__RPC_CLOSE_REQ_MT, {}, 0},
        {"exists", QOR__RPC_OPEN_REQ_MT, qor_open(QOB_TYPE_EDCF, QOR_MODE_EXISTS, edcf), 0},
        {"read after exists", QOR__RPC_READ_REQ_MT, {}, QOR_ERR_NOT_OPEN},
        {"close after exists", QOR__RPC_CLOSE_REQ_MT, {}, QOR_ERR_NOT_OPEN},
    };
    for (const Step &s : steps)
        EXPECT_EQ(p.status_of(CVD_MODULE_QOR, s.message, s.body), s.code) << s.what;
    EXPECT_TRUE(data_object_exists(QOB_TYPE_EDCF, edcf));
}

// A backup/restore log goes into the administrative log when it is closed
// and is deleted then; one that cannot go there stays.
TEST_F(KdservicedObjects, ClosedBackupLogsGoToTheAdministrativeLog)
{
    std::string logs = dir / "brlogs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    write_class("logs", "admin log file:             " + logs + "/admin.log\n");
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    // The transfer happens within the close, and the close is expected to return 0 in all three
    // uses, even when the log could not be passed on. A caller therefore learns the outcome only
    // from the object's presence and the daemon's log.
    auto write_log = [&](const uu_uuid &uuid, const std::string &text) {
        EXPECT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_OPEN_REQ_MT,
                              qor_open(QOB_TYPE_BRLOG, QOR_MODE_CREATE, uuid)),
                  0);
        if (!text.empty()) {
            EXPECT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_WRITE_REQ_MT, qor_write(text)), 0);
        }
        EXPECT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_CLOSE_REQ_MT, {}), 0);
    };
    uu_uuid empty = fresh_uuid(), full = fresh_uuid(), kept = fresh_uuid();
    write_log(empty, "");
    // An empty log is deleted without the administrative log being created for it. The exact
    // comparison further down also shows that nothing is added around the text of the full one.
    EXPECT_FALSE(data_object_exists(QOB_TYPE_BRLOG, empty));
    EXPECT_FALSE(kd_test::exists(logs + "/admin.log"));
    write_log(full, "backup of /home\nended\n");
    EXPECT_FALSE(data_object_exists(QOB_TYPE_BRLOG, full));
    EXPECT_EQ(kd_test::read_file(logs + "/admin.log"), "backup of /home\nended\n");

    // The file goes first because rmdir takes only an empty directory. Removing the file alone
    // would not be enough, since the daemon creates it when missing, as the full log has just
    // shown; without the directory it cannot.
    ASSERT_EQ(unlink((logs + "/admin.log").c_str()), 0);
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    write_log(kept, "restore of /etc\n");
    EXPECT_TRUE(data_object_exists(QOB_TYPE_BRLOG, kept));
    EXPECT_TRUE(log_shows("can't open admin backup/restore log " + logs + "/admin.log"));
}

// The open catalog files of the daemon.
std::set<std::string> catalog_files(int pid, const std::string &root)
{
    std::set<std::string> open;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr) return open;
    while (dirent *e = readdir(d)) {
        char target[4096];
        // readlink writes no terminator, so one byte is kept back for it. The entries "." and ".."
        // are not links, so the call fails for them and they are skipped.
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string t = target;
        // The size test keeps t.size() - 4 from wrapping around on short targets.
        bool table = t.size() > 4 && (t.compare(t.size() - 4, 4, ".dat") == 0 ||
                                      t.compare(t.size() - 4, 4, ".idx") == 0);
        // The descriptor number is part of the entry, so a file reopened under another number, or
        // opened twice, changes the set even though its path is the same.
        if (table && t.rfind(root, 0) == 0) open.insert(std::string(e->d_name) + " " + t);
    }
    closedir(d);
    return open;
}

// Finds and reads are anyone's; changes need a host of the domain or a
// user with modcatalog. A catalog file stays open for the next request.
TEST_F(KdservicedObjects, CatalogRequestsKeepTheirFileOpenAndTheirChangesToTheRightful)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    auto find = [](int type) {
        Bytes b(QDB_FIND_REQ_LEN - NS_HEADER_SIZE, 0);
        kd_test::put_word(b, 0, static_cast<uint32_t>(type));
        kd_test::put_word(b, 4, QDB_ITEM_VOLUME_ID);
        kd_test::put_text(b, 16, "NONE");
        return b;
    };
    EXPECT_EQ(p.status_of(CVD_MODULE_QDB, QDB__FIND_OBJ_REQ_MT, find(4)), QDB_ERR_NOT_LOCAL);
    int first = p.status_of(CVD_MODULE_QDB, QDB__FIND_OBJ_REQ_MT, find(QDB_VOLUME));
    // Not found is the good outcome here: the peer was allowed to search and the catalog was
    // opened, which the descriptors below confirm.
    EXPECT_EQ(first, QDB_ERR_NOT_FOUND) << log();
    std::set<std::string> open = catalog_files(daemon.pid(), inst.root);
    EXPECT_FALSE(open.empty());
    EXPECT_EQ(p.status_of(CVD_MODULE_QDB, QDB__FIND_OBJ_REQ_MT, find(QDB_VOLUME)), first);
    EXPECT_EQ(catalog_files(daemon.pid(), inst.root), open);

    Bytes write(8 + QDB_VOLUME_LEN, 0);
    kd_test::put_word(write, 0, QDB_VOLUME);
    kd_test::put_word(write, 4, QDB_VOLUME_LEN);
    Bytes del(8, 0);
    kd_test::put_word(del, 0, QDB_VOLUME);
    kd_test::put_word(del, 4, 1);
    // A find turns into a change through the word at 8 alone. The same request without it was
    // answered for this very peer, so the refusal below is due to the flag.
    Bytes creating = find(QDB_VOLUME);
    kd_test::put_word(creating, 8, QDB_FIND_NEW);
    Bytes label(4, 0);
    kd_test::put_word(label, 0, QDB_LEV_OVERWRITE);
    struct Case {
        const char *what;
        int message;
        Bytes body;
    };
    const Case changes[] = {
        {"write", QDB__WRITE_OBJ_REQ_MT, write},
        {"delete", QDB__DELETE_OBJ_REQ_MT, del},
        {"find that makes a record", QDB__FIND_OBJ_REQ_MT, creating},
        {"label event", QDB__LABEL_EV_REQ_MT, label},
    };
    for (const Case &c : changes)
        EXPECT_EQ(p.status_of(CVD_MODULE_QDB, c.message, c.body), QOB_ERR_NO_RIGHTS) << c.what;
}

// Closed data objects are there after a SIGKILL, each whole, and deleted
// ones stay deleted, in an order drawn from a fixed seed.
TEST_F(KdservicedObjects, ClosedDataObjectsSurviveAKill)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    // The seed fixes the sequence of creates and deletes and their sizes. The uuids are new in
    // each run and held is ordered by their text, so which object a delete picks may differ.
    std::mt19937 rng(86);
    std::map<std::string, std::string> held; // uuid text: contents
    std::set<std::string> deleted;
    auto text_of = [](const uu_uuid &u) {
        char t[UU_STRING_SIZE];
        uu__to_string(&u, t);
        return std::string(t);
    };
    auto uuid_of = [](const std::string &t) {
        uu_uuid u{};
        int err = 0;
        uu__from_string(&u, t.c_str(), &err);
        return u;
    };
    for (int i = 0; i < 60; ++i) {
        // About three rounds in four create. An empty map forces a create, which also keeps the
        // remainder by held.size() below from dividing by zero.
        if (held.empty() || rng() % 4 != 0) {
            uu_uuid uuid = fresh_uuid();
            std::string contents;
            for (unsigned n = 1 + rng() % 40; n > 0; --n)
                contents += "line " + std::to_string(i) + "." + std::to_string(rng()) + "\n";
            ASSERT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_OPEN_REQ_MT,
                                  qor_open(QOB_TYPE_EDCF, QOR_MODE_CREATE, uuid)),
                      0);
            // Contents go out in pieces of at most 1000 bytes: 2500 would be sent as 1000, 1000
            // and 500. The object enters held only after its close is acknowledged, so the check
            // covers only what the daemon has confirmed.
            for (size_t at = 0; at < contents.size(); at += 1000)
                ASSERT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_WRITE_REQ_MT,
                                      qor_write(contents.substr(at, 1000))),
                          0);
            ASSERT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_CLOSE_REQ_MT, {}), 0);
            held[text_of(uuid)] = contents;
        } else {
            auto it = held.begin();
            std::advance(it, static_cast<long>(rng() % held.size()));
            ASSERT_EQ(p.status_of(CVD_MODULE_QOR, QOR__RPC_OPEN_REQ_MT,
                                  qor_open(QOB_TYPE_EDCF, QOR_MODE_DELETE, uuid_of(it->first))),
                      0);
            // The key is copied before the erase, which destroys the string the iterator refers
            // to.
            deleted.insert(it->first);
            held.erase(it);
        }
    }
    ASSERT_FALSE(deleted.empty());

    // SIGKILL cannot be caught, so no shutdown code runs and whatever the daemon still had in its
    // own buffers is lost. Data already handed to the kernel survives, so this tests the death of
    // the process and not a power failure.
    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << log();
    RawPeer q;
    ASSERT_TRUE(greet(&q));
    for (const auto &[text, contents] : held) {
        ASSERT_EQ(q.status_of(CVD_MODULE_QOR, QOR__RPC_OPEN_REQ_MT,
                              qor_open(QOB_TYPE_EDCF, QOR_MODE_READ, uuid_of(text))),
                  0);
        std::string got;
        for (;;) {
            RawMessage reply;
            ASSERT_EQ(q.status_of(CVD_MODULE_QOR, QOR__RPC_READ_REQ_MT, {}, 0, &reply), 0);
            // The request names no position; the daemon continues where the last read ended. The
            // data is taken before the end flag is looked at, because the reply that carries the
            // flag may carry the last piece too.
            got.append(reply.body.begin() + QOR_READ_DATA_AT, reply.body.end());
            if (reply.body[QOR_READ_EOF_AT] != 0) break;
        }
        EXPECT_EQ(got, contents) << text;
        // A connection holds one data object at a time, so without this close the next open would
        // be refused.
        ASSERT_EQ(q.status_of(CVD_MODULE_QOR, QOR__RPC_CLOSE_REQ_MT, {}), 0);
    }
    for (const std::string &text : deleted)
        EXPECT_NE(q.status_of(CVD_MODULE_QOR, QOR__RPC_OPEN_REQ_MT,
                              qor_open(QOB_TYPE_EDCF, QOR_MODE_EXISTS, uuid_of(text))),
                  0)
            << text;
}

// Off the administrative server the catalogs are not served.
TEST_F(KdservicedObjects, CatalogsAreTheAdministrativeServers)
{
    ASSERT_EQ(daemon.stop(), 0);
    // The host and its administrative server get different uuids, which is what makes this
    // installation an ordinary host. The identity is written while the daemon is stopped, and the
    // restart picks it up.
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err);
    uu__from_string(&id.admin, kd_test::kNdmpdHostUuid, &err);
    ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
    ASSERT_TRUE(daemon.restart());
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    Bytes b(QDB_FIND_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(b, 0, QDB_VOLUME);
    EXPECT_EQ(p.status_of(CVD_MODULE_QDB, QDB__FIND_OBJ_REQ_MT, b), CVD_ERR_NOT_ADMIN_SERVER);
    // Type 4 gets the same answer as on the administrative server, so the catalog type is checked
    // before the host's role.
    kd_test::put_word(b, 0, 4);
    EXPECT_EQ(p.status_of(CVD_MODULE_QDB, QDB__FIND_OBJ_REQ_MT, b), QDB_ERR_NOT_LOCAL);
    EXPECT_EQ(p.status_of(CVD_MODULE_QOB, QOB__ENUM_REQ_MT, Bytes(4, 0)), CVD_ERR_NOT_ADMIN_SERVER);
}

} // namespace
