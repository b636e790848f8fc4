// Browsing a client's catalog through the real kdixd: the remote browse
// calls over an imported database, and the request table's answers to
// requests out of order or out of shape, sent by a raw peer.
#include "programs/kdixd/index_daemon.h"
#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;
using kd_test::text_body;
using kd_test::words;

// Checks catalog browsing against a running kdixd from two sides. The client library's remote
// calls walk an imported database and compare paths, record indexes and listings, while a raw peer
// sends hand-built messages to see the statuses and byte layouts the library would hide. Each test
// prepares the client's database first, then starts the daemon, then connects. A connection
// carries state from one request to the next, above all its open database and current directory,
// so the order of calls within a test is part of what is tested.
class KdixdBrowse : public kd_test::KdixdTest
{
};

// Follows one connection through the whole set of calls: connect, open, set directory, list, go
// up, read the backup's section, disconnect. A second connection, made for no client, then asks
// for the hosts.
TEST_F(KdixdBrowse, RemoteCallsWalkTheImportedTree)
{
    make_db("indices.cur");
    start();
    // A fatal assertion inside start() only returns from start(), so the test has to stop itself
    // here before it talks to a daemon that is not up.
    ASSERT_FALSE(HasFatalFailure());
    qix__r_handle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &h, &err))
        << std::hex << err << log();
    ASSERT_TRUE(qix__r_open(h, &err)) << std::hex << err << log();
    EXPECT_EQ(h->n_amx, 1);

    char path[1024] = "/data/d";
    int current = 0;
    // The 5 is the length of the path's file-system part, "/data", and the 1 marks the path as
    // absolute. The path buffer is both input and output: the call writes the resulting directory
    // back into it.
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 5, 1, &current, &err))
        << std::hex << err << log();
    EXPECT_STREQ(path, "/data/d");
    EXPECT_EQ(current, 1);
    char name[1024] = "";
    int fs_len = -1;
    ASSERT_TRUE(qix__r_dir_name(h, name, sizeof name, &fs_len, &err)) << std::hex << err;
    EXPECT_STREQ(name, "/data/d");
    // The length given to SET_DIR comes back from the connection's state, not from the path, which
    // is 7 characters long.
    EXPECT_EQ(fs_len, 5);

    qix__dir_h *dir = nullptr;
    ASSERT_TRUE(qix__r_read_dir(h, 0, &dir, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::names_of(dir), std::vector<std::string>{"b"});
    qix__free_dir(dir, &err);

    // Up again, and the section of the backup.
    std::strcpy(path, "..");
    // Relative this time, so ".." starts from /data/d. It is allowed because /data is still within
    // the file-system part.
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 0, 0, &current, &err)) << std::hex << err;
    EXPECT_STREQ(path, "/data");
    cvu_num_list *lamap = nullptr;
    ASSERT_TRUE(qix__r_read_lamap(h, &lamap, &err)) << std::hex << err;
    ASSERT_NE(lamap, nullptr);
    EXPECT_EQ(lamap->count, 1);
    cvu_num_list *amxs = nullptr;
    cvu__add_to_num_list(&amxs, 0, &err);
    // Index 0 is the section the database holds, -1 one it cannot hold. The call as a whole
    // succeeds, and the missing section is reported in its own record, in the order asked for.
    cvu__add_to_num_list(&amxs, -1, &err);
    qix__arch_rec *list = nullptr;
    ASSERT_TRUE(qix__r_read_arch_list(h, amxs, 0, &list, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->error, 0);
    EXPECT_STREQ(list->volume_id, "VOL001");
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->error, QIX_ERR_IMAGE_NOT_FOUND);
    qix__free_arch_list(list);
    cvu__free_num_list(&amxs);
    int pending = -1;
    ASSERT_TRUE(qix__r_inq_pending_updates(h, &pending, &err)) << std::hex << err;
    EXPECT_EQ(pending, 0);
    ASSERT_TRUE(qix__r_disconnect(h, &err)) << std::hex << err;

    // The hosts with index data: the directories of the index root.
    ASSERT_TRUE(
        cvd__register_port(&cvd__local_cdesc, QIX_COMPONENT, nullptr, port, CVD_PORT_KEEP, &err))
        << std::hex << err;
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, nullptr, &h, &err)) << std::hex << err;
    tx_text_list *hosts = nullptr;
    ASSERT_TRUE(qix__r_inq_hosts(h, &hosts, &err)) << std::hex << err;
    ASSERT_NE(hosts, nullptr);
    ASSERT_EQ(hosts->count, 1);
    EXPECT_STREQ(hosts->entries[0], kd_test::kClient);
    tx__free_text_list(&hosts);
    qix__r_disconnect(h, &err);
}

// Clients of the older record layout get the record repacked, its size
// accounted from the record alone.
TEST_F(KdixdBrowse, ReadRecordInTheOlderLayout)
{
    make_db("indices.cur");
    start();
    ASSERT_FALSE(HasFatalFailure());
    // A raw peer is used because the header version, the last number of each request, chooses the
    // layout, and the bytes of the reply are compared directly.
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), 0);
    RawMessage now, old;
    // Record 10 is the superdirectory. It is asked for twice, under version 3 and then under
    // version 1, so that the two replies differ by layout alone.
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__READ_REC_REQ_MT, words({10, QIX_RT_DIRECTORY, 0}), 3,
                          &now),
              0);
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__READ_REC_REQ_MT, words({10, QIX_RT_DIRECTORY, 0}), 1,
                          &old),
              0);
    std::string a(now.body.begin(), now.body.end()), b(old.body.begin(), old.body.end());
    // The words at 4 and 8 are added to get the size of the whole record, and the replies' own 20
    // leading bytes stay out of the sum.
    uint32_t n_now = kd_test::be32_at(a, 4) + kd_test::be32_at(a, 8);
    uint32_t n_old = kd_test::be32_at(b, 4) + kd_test::be32_at(b, 8);
    EXPECT_EQ(n_old, n_now - 16);
    // The record's type, rx and length words lead after the zero word.
    EXPECT_EQ(kd_test::be32_at(b, 20), 0u);
    // Offsets count from the end of the reply's 20 leading bytes. The five words at 16 move to 4,
    // a shift of 12; the part at 52 moves to 36, a shift of 16. The last 4 bytes are thus dropped
    // between the two parts, which adds up to the 16 bytes by which the sizes differ.
    EXPECT_EQ(a.substr(20 + 16, 20), b.substr(20 + 4, 20));
    EXPECT_EQ(a.substr(20 + 52, 16), b.substr(20 + 36, 16));
}

// Looks up entries in the ways a client can name them: the current directory itself, a record
// index on the path, an absolute name and a leaf name. The refusals follow on the same connection.
TEST_F(KdixdBrowse, EntryInformationOfDirectoriesAndLeaves)
{
    make_db("indices.cur");
    start();
    ASSERT_FALSE(HasFatalFailure());
    qix__r_handle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &h, &err)) << std::hex << err;
    char path[1024] = "/data/d";
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 0, 1, nullptr, &err)) << std::hex << err;
    // Record indexes depend on the import, so they are read from the handle during the walk rather
    // than written into the table.
    int d_rx = h->cur_rx;
    std::strcpy(path, "..");
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 0, 0, nullptr, &err)) << std::hex << err;
    int data_rx = h->cur_rx;
    // The walk goes back down so that the table runs with /data/d as current directory and /data
    // as its parent.
    std::strcpy(path, "d");
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 0, 0, nullptr, &err)) << std::hex << err;

    struct Case {
        const char *what;
        const char *name;
        int rx, flags;
        const char *path;
        int dir_rx;
        bool stat;
    };
    // The flags can be read off the rows: 0x08 adds the entry's own name to the path, as "/data"
    // becomes "/data/d" between the first two; 0x20 looks up by record index, 0x01 takes the name
    // as absolute and 0x10 asks for the stat. So 0x19 is an absolute name with its own name and
    // stat. The last row also shows that the absolute lookup before it left the current directory
    // alone, since "b" is still found in /data/d.
    const Case cases[] = {
        {"the current directory's entry in its parent", nullptr, 0, 0x04, "/data", data_rx, false},
        {"with its own name", nullptr, 0, 0x0C, "/data/d", data_rx, false},
        {"by the record index of a directory on the path", nullptr, d_rx, 0x28, "/data/d", data_rx,
         false},
        {"a leaf by its absolute name, with its stat", "/data/a", 0, 0x19, "/data/a", data_rx,
         true},
        {"a leaf of the current directory", "b", 0, 0x08, "/data/d/b", d_rx, false},
    };
    for (const Case &c : cases) {
        qix__entry_info *info = nullptr;
        ASSERT_TRUE(qix__r_entry_info(h, c.name, c.rx, c.flags, &info, &err))
            << c.what << " " << std::hex << err << log();
        EXPECT_STREQ(info->path, c.path) << c.what;
        // The record index is that of the directory holding the entry, so for /data/d it is the
        // index of /data.
        EXPECT_EQ(info->dir_rx, c.dir_rx) << c.what;
        EXPECT_GT(info->raw_dir_len, 0) << c.what;
        EXPECT_EQ(info->raw_stat_len > 0, c.stat) << c.what;
        EXPECT_EQ(info->stat_status, 0) << c.what;
        qix__r_free_entry_info(info);
    }
    struct Refusal {
        const char *what;
        std::string name;
        int rx, flags, code;
    };
    // 12345 is an index on no path walked here. Record 10 exists, but the superdirectory has no
    // parent that could hold an entry for it.
    const Refusal refusals[] = {
        {"a record index in neither stack", "", 12345, 0x20, QIX_ERR_DIR_NOT_FOUND},
        {"the superdirectory's record index", "", 10, 0x20, QIX_ERR_SUPERDIR_REF},
        {"a name that is not there", "/data/zz", 0, 0x01, QIX_ERR_NAME_NOT_FOUND},
        {"a name of over 1,023 characters", std::string(1024, 'n'), 0, 0, QIX_ERR_PATH_TOO_LONG},
    };
    for (const Refusal &r : refusals) {
        qix__entry_info *info = nullptr;
        // An empty name in the table stands for no name at all and is passed as null, which makes
        // the record index count.
        EXPECT_FALSE(qix__r_entry_info(h, r.name.empty() ? nullptr : r.name.c_str(), r.rx, r.flags,
                                       &info, &err))
            << r.what;
        EXPECT_EQ(err, r.code) << r.what << " " << std::hex << err;
    }
    // The daemon refuses a name the client library would not send.
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), 0);
    // The name is 1,101 characters long and gets the daemon's own status, not the
    // QIX_ERR_PATH_TOO_LONG that the library call returned above.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__ENTRY_INFO_REQ_MT,
                          text_body(words({0, 0}), "/" + std::string(1100, 'n'))),
              CVD_ERR_PROTOCOL_MISMATCH);
    qix__r_disconnect(h, &err);
}

TEST_F(KdixdBrowse, ADirectoryLargerThanAChunkComesWholeAndInOrder)
{
    // 14,000 names of some 40 bytes: a directory record longer than the
    // largest body the client takes in one message, so it comes in chunks.
    std::vector<std::string> names;
    // The head of an index file in text form. Three directories are opened, "/", "data" and "big",
    // and the 14,000 files go into the last of them.
    std::string text = "F2\nV1.0\nN1\n@VOL001\nf1\nt1700000000\n:client1\nd/dev/nst0\ni/data\n"
                       "+/\n+data\ns1000,1000,0,40755,1700000000\n+big\n";
    char name[64];
    for (int k = 0; k < 14000; ++k) {
        // The number is padded to five digits, so the order of creation is also the sorted order
        // and names can be compared with the listing as it stands. A name has 41 characters, which
        // fits the buffer; 14,000 of them make 574,000 bytes before anything else in the record.
        std::snprintf(name, sizeof name, "file-%05d-with-a-name-of-some-length.dat", k);
        names.emplace_back(name);
        text += "s1000,1000," + std::to_string(4096 + k) + ",100644,1700000000\n " + name + "\n";
    }
    // One "-" for each of the three directories opened in the head.
    text += "-\n-\n-\n";
    const std::string ascii = dir.path() + "/big.ascii";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import reads it.
    std::ofstream(ascii) << text;
    qix__fh *fh = nullptr;
    int err = 0;
    // The database is built here in place of make_db, and it is closed before start() so that the
    // daemon finds a finished file.
    ASSERT_TRUE(qix__open(in_client("indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0600,
                          &fh, &err))
        << std::hex << err;
    ASSERT_TRUE(qix__import(fh, ascii.c_str(), &err)) << std::hex << err;
    ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
    start();
    ASSERT_FALSE(HasFatalFailure());

    qix__r_handle *h = nullptr;
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &h, &err)) << std::hex << err;
    char path[1024] = "/data/big";
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 0, 1, nullptr, &err)) << std::hex << err;
    // Twice: the second answer is built in the buffer the first one left.
    for (int round = 0; round < 2; ++round) {
        qix__dir_h *d = nullptr;
        ASSERT_TRUE(qix__r_read_dir(h, 0, &d, &err)) << std::hex << err << log();
        // Guards the test itself: if the limit grew past this record, the listing would fit one
        // message and no longer exercise the chunks.
        ASSERT_GT(d->dir->used_len, QIX_STREAM_MAX_BODY);
        // Comparing the whole vector catches a chunk that is lost, repeated or out of place, not
        // just a wrong count.
        EXPECT_EQ(kd_test::names_of(d), names) << "round " << round;
        qix__free_dir(d, &err);
    }
    // Lookups of names at both ends between the listings' chunks.
    for (const std::string &leaf : {names.front(), names.back(), names[7000]}) {
        // The first, last and middle names, so the search within the large record is tried at both
        // ends and far from them.
        qix__entry_info *info = nullptr;
        const std::string full = "/data/big/" + leaf;
        ASSERT_TRUE(qix__r_entry_info(h, full.c_str(), 0,
                                      IXD_EI_ABSOLUTE | IXD_EI_LEAF_NAME | IXD_EI_STAT, &info, &err))
            << leaf << " " << std::hex << err << log();
        EXPECT_STREQ(info->path, full.c_str());
        EXPECT_GT(info->raw_stat_len, 0) << leaf;
        qix__r_free_entry_info(info);
    }
    qix__r_disconnect(h, &err);
}

// Requests out of order or out of shape: each gets its status, and the
// connection goes on serving.
TEST_F(KdixdBrowse, RequestTableAnswersOutOfOrderAndOutOfShape)
{
    make_db("indices.cur");
    start();
    ASSERT_FALSE(HasFatalFailure());
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    struct Case {
        const char *what;
        int message;
        Bytes body;
        int version;
        int code;
    };
    // None of these may open the database: the refused OPEN of version 0 has to leave the
    // connection as it was, because the OPEN of version 1 below must succeed.
    const Case before_open[] = {
        {"INDEX_WRITE first", QIX__INDEX_WRITE_REQ_MT, Bytes(8, 'x'), 0, QIX_ERR_DB_NOT_OPEN},
        {"SET_DIR before OPEN", QIX__SET_DIR_REQ_MT, text_body({1, 0, 0, 0}, "/"), 0,
         QIX_ERR_DB_NOT_OPEN},
        {"OPEN of header version 0 on a format-3 database",
         QIX__OPEN_REQ_MT,
         {},
         0,
         QIX_ERR_FORMAT_TOO_NEW},
    };
    for (const Case &c : before_open)
        EXPECT_EQ(p.status_of(CVD_MODULE_QIX, c.message, c.body, c.version), c.code) << c.what;
    RawMessage m;
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1, &m), 0);
    EXPECT_EQ(m.message, QIX__OPEN_RES_MT);
    // No SET_DIR in this table succeeds, so the rows that expect QIX_ERR_NO_CURRENT_DIR hold
    // wherever they stand. A row that sets a directory would break the ones after it. In the path
    // rows the slash counts too: 1 + 1,022 characters are walked and merely not found, 1 + 1,023
    // are refused before any walk.
    const Case after_open[] = {
        {"OPEN twice", QIX__OPEN_REQ_MT, {}, 1, QIX_ERR_ALREADY_OPEN},
        {"DIR_NAME before SET_DIR", QIX__DIR_NAME_REQ_MT, {}, 0, QIX_ERR_NO_CURRENT_DIR},
        {"SET_DIR without a path byte",
         QIX__SET_DIR_REQ_MT,
         {1, 0, 0, 0},
         0,
         CVD_ERR_UNKNOWN_MESSAGE},
        {"SET_DIR without NUL", QIX__SET_DIR_REQ_MT, text_body({1, 0, 0, 0}, "/data", false), 0,
         CVD_ERR_UNKNOWN_MESSAGE},
        {"empty path, absolute and no superdirectory", QIX__SET_DIR_REQ_MT,
         text_body({3, 0, 0, 0}, ""), 0, QIX_ERR_SUPERDIR_REF},
        // A path cut short would name another directory: 1,023 characters
        // are walked, 1,024 refused.
        {"a 1,023-character path is walked", QIX__SET_DIR_REQ_MT,
         text_body({1, 0, 0, 0}, "/" + std::string(1022, 'a')), 0, QIX_ERR_NAME_NOT_FOUND},
        {"a 1,024-character path is refused", QIX__SET_DIR_REQ_MT,
         text_body({1, 0, 0, 0}, "/" + std::string(1023, 'a')), 0, CVD_ERR_PROTOCOL_MISMATCH},
        {"BULK with nothing to send", QIX__BULK_REQ_MT, words({0, 0}), 0, QIX_ERR_BULK_OFFSET},
        {"ARCH whose length does not match its count", QIX__ARCH_REQ_MT, words({2, 0, 0, 0}), 1,
         CVD_ERR_UNKNOWN_MESSAGE},
        {"POS without a current directory", QIX__POS_REQ_MT, text_body(words({0, 0, 0}), "a"), 0,
         QIX_ERR_NO_CURRENT_DIR},
        {"LAMAP without a current directory", QIX__LAMAP_REQ_MT, words({0}), 0,
         QIX_ERR_NO_CURRENT_DIR},
    };
    for (const Case &c : after_open)
        EXPECT_EQ(p.status_of(CVD_MODULE_QIX, c.message, c.body, c.version), c.code) << c.what;

    // ".." at the top of the file-system part of the path.
    ASSERT_EQ(
        p.status_of(CVD_MODULE_QIX, QIX__SET_DIR_REQ_MT, text_body({1, 0, 0, 5}, "/data"), 0, &m),
        0);
    // The 5 in the request before makes all of "/data" the file-system part, so ".." would step
    // above its top. The refusal leaves /data as the current directory, on which the requests
    // below depend.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__SET_DIR_REQ_MT, text_body({0, 0, 0, 0}, ".."), 0),
              QIX_ERR_PARENT_REF);
    // The local archive map the client already holds is not sent again.
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__LAMAP_REQ_MT, words({0}), 0, &m), 0);
    ASSERT_EQ(m.message, QIX__BULK_RES_MT);
    // The map follows the reply's 20 leading bytes, and its first word is its record index.
    // Sending that index back tells the daemon which map the client holds; the 0 sent before stood
    // for none.
    uint32_t lamap_rx = kd_test::be32_at(std::string(m.body.begin(), m.body.end()), 20);
    EXPECT_NE(lamap_rx, 0u);
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__LAMAP_REQ_MT, words({lamap_rx}), 0),
              QIX_ERR_LAMAP_UNCHANGED);
    // A bulk reply read to its end leaves nothing to ask for.
    ASSERT_EQ(
        p.status_of(CVD_MODULE_QIX, QIX__READ_REC_REQ_MT, words({10, QIX_RT_DIRECTORY, 0}), 3, &m),
        0);
    ASSERT_EQ(m.message, QIX__BULK_RES_MT);
    uint32_t n = kd_test::be32_at(std::string(m.body.begin(), m.body.end()), 4);
    // The word at 4 is the length of the piece just received, so n is the offset where a next
    // piece would start. The record came in one piece, and nothing lies at that offset.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__BULK_REQ_MT, words({0, n}), 0), QIX_ERR_BULK_OFFSET);
    // A file backup records no positions: the engine's answer, and the
    // connection goes on.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__POS_REQ_MT, text_body(words({0, 0, 0}), "a"), 0),
              QIX_ERR_NO_POSITION);
    // A plain request at the end shows that the connection and its current directory outlived all
    // the refusals.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__DIR_NAME_REQ_MT, {}, 0, &m), 0);
    EXPECT_EQ(m.message, QIX__DIR_NAME_RES_MT);
}

} // namespace
