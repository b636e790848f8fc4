// Host objects fetched, listed and read through the administrative server's
// service daemon, by a program that sets the host type up remotely.
#include "core/objects/host_objects.h"
#include "core/objects/tests/support/serviced_remote_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Hosts are first made in this process with create_host, which goes through qob__local_create, and
// go_remote then switches the process to RPC. A test therefore has to finish its local creates and
// updates before it calls go_remote.
class RemoteHosts : public kd_test::ServicedRemote
{
  protected:
    void SetUp() override
    {
        ServicedRemote::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
    }
    void TearDown() override
    {
        // Both teardowns run whichever mode the test ended in. Their results are not checked,
        // because after go_remote the local side has already been taken down, and before it the
        // RPC side was never set up.
        int err = 0;
        qho__rpc_teardown(&err);
        qho__local_teardown(&err);
        qho__term();
        ServicedRemote::TearDown();
    }

    // The hosts made so far go to the daemon; this process works remotely.
    void go_remote()
    {
        // The local setup has to go first, since the same host type is set up again over RPC once
        // the daemon has been started.
        int err = 0;
        ASSERT_TRUE(qho__local_teardown(&err));
        start_real();
        ASSERT_TRUE(qho__rpc_setup(&err)) << err;
    }

    static qho_host *create_host(const std::string &name, std::vector<std::string> ip_names,
                                 uint32_t access_mode = QHO_ACCESS_UNSET)
    {
        // Two objects are involved: request is a shell that is filled in here and freed again,
        // while made is what the create call hands back. The tests use the returned pointer only
        // before go_remote and do not free it.
        qob_object *request = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_HOST, name.c_str(), &request, &err));
        auto *h = reinterpret_cast<qho_host *>(request);
        h->preferred_index = QHO_PNI_NONE;
        h->access_mode = access_mode;
        for (const std::string &ip : ip_names)
            EXPECT_TRUE(tx__add_to_text_list(&h->ip_names, ip.c_str(), 0, &err));
        if (access_mode == QHO_ACCESS_NDMP) {
            // Heap copies are used rather than literals because the shell is released with
            // qob__free below.
            h->ndmp_user = tx__malloc_and_copy("CVqho/NDMP user name", "backup");
            h->ndmp_password = tx__malloc_and_copy("CVqho/NDMP pass", "s3cret");
        }
        qob_object *made = nullptr;
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << err;
        qob__free(request);
        return reinterpret_cast<qho_host *>(made);
    }
};

TEST_F(RemoteHosts, FetchAndSelect)
{
    create_host("filer", {"10.0.0.9", "filer.example"}, QHO_ACCESS_NDMP);
    create_host("daemons", {}, QHO_ACCESS_KD);
    go_remote();

    qho_host *filer = nullptr;
    char name[QHO_HOST_NAME_SIZE];
    int err = 0;
    // The host name is the part of the reference before the colon, here "filer".
    ASSERT_TRUE(qho__fetch_referenced_host_object("filer:/vol/data", name, &filer, &err))
        << std::hex << err;
    EXPECT_EQ(filer->access_mode, uint32_t(QHO_ACCESS_NDMP));
    EXPECT_STREQ(filer->ndmp_user, "backup");
    EXPECT_STREQ(filer->ndmp_password, "s3cret");
    ASSERT_NE(filer->ip_names, nullptr);
    ASSERT_EQ(filer->ip_names->count, 2);
    EXPECT_STREQ(filer->ip_names->entries[1], "filer.example");
    EXPECT_EQ(filer->preferred_index, QHO_PNI_NONE);
    EXPECT_EQ(filer->interface_index, QHO_INTERFACE_NONE);
    cvd_bhandle *handle = nullptr;
    // A host in NDMP mode gets no buffered connection, and the error is the same one that a local
    // host object gives.
    EXPECT_FALSE(qho__connect_buffered(filer, 10, nullptr, &handle, &err));
    EXPECT_EQ(err, QHO_ERR_KD_NOT_CONFIGURED);
    qob__free(&filer->header);

    struct Case {
        const char *selection;
        std::vector<std::string> names;
        int err;
    } cases[] = {
        {"amode ndmp", {"filer"}, 0},
        {"amode kd", {"daemons"}, 0},
        {"amode tape", {}, QHO_ERR_BAD_SELECTION},
    };
    for (const Case &c : cases) {
        qob_object_list *list = nullptr;
        // The return value of qob__enum is not looked at, so err is cleared for each case;
        // otherwise a success could show the error of an earlier case.
        err = 0;
        qob__enum(QOB_TYPE_HOST, c.selection, QOB_ENUM_SORT, &list, &err);
        EXPECT_EQ(err, c.err) << c.selection;
        std::vector<std::string> names;
        for (int i = 0; list != nullptr && i < list->count; i++)
            names.push_back(list->entries[i].name);
        EXPECT_EQ(names, c.names) << c.selection;
        qob__free_object_list(list);
    }
}

TEST_F(RemoteHosts, PreferredInterfaces)
{
    create_host("self", {});
    qho_host *server = create_host("server", {"ip1", "ip2"});
    tx_text_list *lines = nullptr;
    int err = 0;
    // Three kinds of line: "ip9" is not an IP name of the server and must be pruned, "ip1 *"
    // serves any client, and "ip2 self" names one client. The last one refers to the host by name,
    // so it still holds after the uuid of "self" is changed below.
    for (const char *line : {"ip9 *", "ip1 *", "ip2 self"})
        ASSERT_TRUE(tx__add_to_text_list(&lines, line, 0, &err));
    ASSERT_TRUE(qob__set_supp(QOB_TYPE_HOST, &server->header.uuid, QHO_PNI_PARAM, lines, &err));
    tx__free_text_list(&lines);
    // This host is "self" in the domain.
    qob_object *self = qob__local_find_name(QOB_TYPE_HOST, "self");
    ASSERT_TRUE(uu__from_string(&self->uuid, "11111111-1111-1111-1111-111111111111", &err));
    ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, self, nullptr, &err));
    go_remote();

    qob_object *o = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "server", &o, &err)) << std::hex << err;
    auto *copy = reinterpret_cast<qho_host *>(o);
    // The fetched copy knows that there are lines but not which one applies. Choosing prefers the
    // line for this host over "*", so "ip2 self" wins, and ip2 is entry 1 of {"ip1", "ip2"}.
    ASSERT_EQ(copy->preferred_index, QHO_PNI_UNRESOLVED);
    ASSERT_TRUE(qho__set_pni_index(copy, &err)) << std::hex << err;
    EXPECT_EQ(copy->preferred_index, 1);
    cvd_cdesc d;
    qho__mk_host_cdesc(&d, copy);
    EXPECT_EQ(d.kind, uint32_t(CVD_CDESC_LIST));
    EXPECT_EQ(copy->interface_index, 1);
    qho_pni_entry *list = nullptr;
    // Without a client uuid the call returns the whole list, in line order and without the pruned
    // ip9.
    ASSERT_TRUE(qho__get_pni_list(&o->uuid, nullptr, &list, nullptr, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ip_name, "ip1");
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->ip_name, "ip2");
    EXPECT_EQ(list->next->next, nullptr);
    qho__free_pni_list(&list);
    qob__free(o);
    // The daemon pruned the line of an IP name the server does not have.
    std::string file = read_admin(admin + "/config/host/server");
    EXPECT_EQ(file.find("ip9"), std::string::npos);
    EXPECT_NE(file.find("ip2 self"), std::string::npos);
}

} // namespace
