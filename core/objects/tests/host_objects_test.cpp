/*
 * Exercises host objects through the generic object calls and the host calls: their text files,
 * their packed form, selection, connection descriptors and the choice of a preferred IP name per
 * client. Most tests create hosts in the local cache, which is backed by one file per host under
 * the admin directory, and then check the file, the cached object or a fetched copy. The type has
 * to be registered with qho__init before its local setup. Tests that reload the cache look their
 * hosts up again by name instead of using pointers obtained earlier.
 */
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// This host's identity, as the installation fixture registers it.
const char kThisHost[] = "11111111-1111-1111-1111-111111111111";

class Hosts : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the local setup goes before the type registration, and the base
        // fixture goes last.
        int err = 0;
        qho__local_teardown(&err);
        qho__term();
        Objects::TearDown();
    }

    std::string host_path(const std::string &name) const { return admin + "/config/host/" + name; }

    // Creates a host with the given IP names after fill has set its fields;
    // returns the cached object.
    static qho_host *create_host(const std::string &name, std::vector<std::string> ip_names = {},
                                 const std::function<void(qho_host *)> &fill = nullptr,
                                 int *err_out = nullptr)
    {
        // The callback runs on the new object before it is created, and fill comes last in it, so
        // a test can override what is set here. With err_out a test can expect a refusal, in which
        // case the result is null.
        return create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *h) {
                int err = 0;
                // Set explicitly because 0 is a real index, that of the first IP name. A host
                // without preferred interface lines has to say QHO_PNI_NONE.
                h->preferred_index = QHO_PNI_NONE;
                for (const std::string &ip : ip_names)
                    EXPECT_TRUE(tx__add_to_text_list(&h->ip_names, ip.c_str(), 0, &err));
                if (fill) fill(h);
            },
            err_out);
    }

    static qho_host *cached(const std::string &name)
    {
        // Gives the cached object itself, not a copy, so a change made through the pointer changes
        // the cache. It is null when there is no host of that name.
        return reinterpret_cast<qho_host *>(qob__local_find_name(QOB_TYPE_HOST, name.c_str()));
    }

    // The lines of a host's file after its name and uuid lines.
    std::vector<std::string> body_lines(const std::string &name) const
    {
        // The two leading lines are checked here and then dropped, so the expected lists in the
        // tests need not contain a uuid.
        std::vector<std::string> lines = lines_of(read_admin(host_path(name)));
        EXPECT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "name:           " + name);
        EXPECT_EQ(lines[1].rfind("uuid:           ", 0), 0u);
        return std::vector<std::string>(lines.begin() + 2, lines.end());
    }

    static std::string uuid_of(const qho_host *h) { return uuid_text(h->header.uuid); }

    static void set_lines(const qho_host *server, const std::vector<std::string> &lines)
    {
        // The list stays null when no lines are given, and it still belongs to this helper after
        // the call, which is why it is freed here. A failing ASSERT leaves only this helper, not
        // the test that called it.
        tx_text_list *list = nullptr;
        int err = 0;
        for (const std::string &l : lines)
            ASSERT_TRUE(tx__add_to_text_list(&list, l.c_str(), 0, &err));
        EXPECT_TRUE(qob__set_supp(QOB_TYPE_HOST, &server->header.uuid, QHO_PNI_PARAM, list, &err))
            << err;
        tx__free_text_list(&list);
    }

    static std::vector<std::string> fetched_lines(const qho_host *server)
    {
        // Returns the lines as stored, that is after pruning. A host without lines may leave the
        // list null, which gives an empty vector.
        tx_text_list *list = nullptr;
        int err = 0;
        EXPECT_TRUE(
            qob__fetch_supp(QOB_TYPE_HOST, &server->header.uuid, QHO_PNI_PARAM, &list, &err))
            << err;
        std::vector<std::string> lines;
        for (int i = 0; list != nullptr && i < list->count; i++)
            lines.push_back(list->entries[i]);
        tx__free_text_list(&list);
        return lines;
    }
};

TEST_F(Hosts, FreshHostLines)
{
    // The whole body is compared, so the order of the lines counts as well as their text. Fields
    // left at zero are still written as words, such as "aes192" or "sysdefault", while an unset
    // access mode gets no line. A new field that is written by default has to be added here.
    create_host("hostA", {"a.example.com", "10.0.0.1"});
    EXPECT_EQ(body_lines("hostA"), (std::vector<std::string>{
                                       "roles:          ",
                                       "cert key size:  0",
                                       "flags:          0x0",
                                       "in service:     no",
                                       "ostype:         UNKNOWN_OS",
                                       "ip name:        a.example.com",
                                       "ip name:        10.0.0.1",
                                       "algorithm:      aes192",
                                       "encryption:     allowed",
                                       "keytype:        transparent",
                                       "rekeyfrequency: disabled",
                                       "disable rds:    sysdefault",
                                   }));
}

TEST_F(Hosts, WrittenFields)
{
    // Entries in present must match a whole line, while those in absent are prefixes that no line
    // may start with. Values without a word are handled per field: OS type 6 is written as
    // UNKNOWN_OS, role bit 0x80 is left out, and NDMP authentication 3 produces no line.
    struct Case {
        std::function<void(qho_host *)> fill;
        std::vector<std::string> present, absent;
    } cases[] = {
        {[](qho_host *h) { h->os_type = 6; }, {"ostype:         UNKNOWN_OS"}, {}},
        {[](qho_host *h) { h->os_type = QHO_OS_LINUX; }, {"ostype:         LINUX_OS"}, {}},
        {[](qho_host *h) { h->roles = QHO_ROLE_ADMIN | QHO_ROLE_CLIENT | 0x80; },
         {"roles:          ADMIN CLIENT"},
         {}},
        {[](qho_host *h) { h->rekey_count = QHO_REKEY_PERBACKUP; },
         {"rekeyfrequency: perbackup"},
         {}},
        {[](qho_host *h) { h->rekey_count = 5; }, {"rekeyfrequency: disabled"}, {}},
        {[](qho_host *h) {
             // A count needs a unit to be written as a period: 7 with unit 4 gives "7 days",
             // whereas the count of 5 without a unit in the case above is written as "disabled".
             h->rekey_count = 7;
             h->rekey_unit = 4;
         },
         {"rekeyfrequency: 7 days"},
         {}},
        {[](qho_host *h) { h->access_mode = QHO_ACCESS_UNSET; }, {}, {"access mode:"}},
        {[](qho_host *h) {
             h->access_mode = QHO_ACCESS_NDMP;
             h->ndmp_auth = QHO_AUTH_MD5;
             h->ndmp_port = 10000;
             h->flags = 0xAB;
             h->disable_rds = QHO_RDS_NO;
             h->algorithm = QSE_ALG_AES256;
             h->key_type = QSE_KEY_PASSPHRASE;
             h->policy = QSE_POLICY_REQUIRED;
         },
         {"access mode:    NDMP", "ndmp auth:      md5", "ndmp port:      10000",
          "flags:          0xAB", "disable rds:    no", "algorithm:      aes256",
          "keytype:        passphrase", "encryption:     required"},
         {}},
        {[](qho_host *h) { h->ndmp_auth = 3; }, {}, {"ndmp auth:"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A separate host for each case keeps a field set by one case from showing up in the file
        // of another.
        std::string name = "host" + std::to_string(n++);
        create_host(name, {}, c.fill);
        std::vector<std::string> lines = body_lines(name);
        for (const std::string &p : c.present)
            EXPECT_NE(std::find(lines.begin(), lines.end(), p), lines.end()) << name << ": " << p;
        for (const std::string &a : c.absent)
            for (const std::string &l : lines)
                EXPECT_NE(l.rfind(a, 0), 0u) << name << ": " << l;
    }
}

TEST_F(Hosts, ReadLines)
{
    // Each line is placed in a file by hand, read into the cache, checked there and then written
    // back. Reading is more lenient than writing: "DV" is taken as mode 1 and returns as "KD",
    // "online" returns as "in service", and "p" returns as "passphrase". Words that are not
    // recognised leave the field at zero, as lower-case "kd" does, and so does the number 12,
    // which lacks the 0x prefix that "0X1f" has.
    struct Case {
        std::string line;
        std::function<void(const qho_host *)> check;
        std::string written; // the line as written back, or "" when none is
    } cases[] = {
        {"access mode:    DV", [](const qho_host *h) { EXPECT_EQ(h->access_mode, 1u); },
         "access mode:    KD"},
        {"access mode:    kd", [](const qho_host *h) { EXPECT_EQ(h->access_mode, 0u); }, ""},
        {"ostype:         UNKNOWN_OS", [](const qho_host *h) { EXPECT_EQ(h->os_type, 0u); },
         "ostype:         UNKNOWN_OS"},
        {"ostype:         NETBSD_OS", [](const qho_host *h) { EXPECT_EQ(h->os_type, 17u); },
         "ostype:         NETBSD_OS"},
        {"roles:          ADMIN SPACESHIP", [](const qho_host *h) { EXPECT_EQ(h->roles, 1u); },
         "roles:          ADMIN"},
        {"roles:          admin", [](const qho_host *h) { EXPECT_EQ(h->roles, 0u); },
         "roles:          "},
        {"flags:          12", [](const qho_host *h) { EXPECT_EQ(h->flags, 0u); },
         "flags:          0x0"},
        {"flags:          0X1f", [](const qho_host *h) { EXPECT_EQ(h->flags, 0x1Fu); },
         "flags:          0x1F"},
        {"online:         yes", [](const qho_host *h) { EXPECT_EQ(h->in_service, 1); },
         "in service:     yes"},
        {"rekeyfrequency: 3 weeks",
         [](const qho_host *h) {
             // Count and unit are stored apart. Unit 5 is weeks, next to the 4 that WrittenFields
             // uses for days.
             EXPECT_EQ(h->rekey_count, 3);
             EXPECT_EQ(h->rekey_unit, 5u);
         },
         "rekeyfrequency: 3 weeks"},
        {"rekeyfrequency: sysdefault",
         [](const qho_host *h) { EXPECT_EQ(h->rekey_count, QHO_REKEY_SYSDEFAULT); },
         "rekeyfrequency: sysdefault"},
        {"algorithm:      AES128", [](const qho_host *h) { EXPECT_EQ(h->algorithm, 0u); },
         "algorithm:      aes192"},
        {"keytype:        p", [](const qho_host *h) { EXPECT_EQ(h->key_type, 1u); },
         "keytype:        passphrase"},
        {"ndmp proto ver: 4", [](const qho_host *h) { EXPECT_EQ(h->ndmp_version, 4); },
         "ndmp proto ver: 4"},
        {"ip name:        \"a b\"",
         [](const qho_host *h) {
             // The quotes belong to the file format, not to the name: reading removes them, and
             // writing puts them back because the name contains a blank.
             ASSERT_NE(h->ip_names, nullptr);
             EXPECT_STREQ(h->ip_names->entries[0], "a b");
         },
         "ip name:        \"a b\""},
        {"ip name:        " + std::string(130, 'x'),
         [](const qho_host *h) {
             // A name that is too long is cut, not refused: of the 130 characters, the first
             // QOB_NAME_MAX are kept and written back.
             ASSERT_NE(h->ip_names, nullptr);
             EXPECT_EQ(std::strlen(h->ip_names->entries[0]), size_t(QOB_NAME_MAX));
         },
         "ip name:        " + std::string(QOB_NAME_MAX, 'x')},
        {"ndmp password:  s3cret",
         [](const qho_host *h) { EXPECT_STREQ(h->ndmp_password, "s3cret"); },
         "ndmp password:  s3cret"},
        {"disable rds:    maybe", [](const qho_host *h) { EXPECT_EQ(h->disable_rds, 0); },
         "disable rds:    sysdefault"},
        {"colour:         blue", [](const qho_host *h) { ASSERT_NE(h->header.kept, nullptr); },
         "colour:         blue"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "h" + std::to_string(n);
        char uuid[64];
        // The two digits from n complete the last group of the uuid to twelve characters and keep
        // the uuids distinct. The counter moves on only here, after the name has used it, so name
        // and uuid carry the same number.
        std::snprintf(uuid, sizeof uuid, "0a0b0c0d-1111-2222-3333-4444555566%02d", n++);
        write_admin(host_path(name),
                    "name:           " + name + "\nuuid:           " + uuid + "\n" + c.line + "\n");
    }
    int err = 0;
    // One load reads the files of all cases, and no message may come out of it, not even for the
    // unknown words. The failure text below is evaluated only when the check fails, so the first
    // output entry is not touched while there is none.
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err));
    EXPECT_TRUE(kd_test::output().empty()) << kd_test::output()[0].text;
    // Counting starts over so that the names match those given to the files above.
    n = 0;
    for (const Case &c : cases) {
        std::string name = "h" + std::to_string(n++);
        qho_host *h = cached(name);
        ASSERT_NE(h, nullptr) << c.line;
        SCOPED_TRACE(c.line);
        c.check(h);
        EXPECT_EQ(h->preferred_index, QHO_PNI_NONE);
        EXPECT_EQ(h->interface_index, QHO_INTERFACE_NONE);
        // The update writes the file anew from the object, so the lines read next show what
        // survived. The unknown "colour" line has no field of its own and comes back through
        // header.kept.
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &h->header, nullptr, &err)) << err;
        std::vector<std::string> lines = body_lines(name);
        if (!c.written.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.written), lines.end());
        }
        // An empty written text means that no line is expected at all, which is checked for the
        // access mode, the field whose line is left out when unset.
        if (c.line.rfind("access mode:", 0) == 0 && c.written.empty()) {
            for (const std::string &l : lines)
                EXPECT_NE(l.rfind("access mode:", 0), 0u) << l;
        }
    }
}

TEST(HostRoles, EncodeAndDecode)
{
    // This test does not use the Hosts fixture, so it has to register the type itself and release
    // it at the end.
    ASSERT_EQ(qho__init(), QHO_VERSION);
    const char *words[QHO_ROLE_WORDS_MAX];
    // Bit 0x100 has no word and is skipped without an error. A null pointer after the last word
    // ends the list, so the reader needs no count.
    qho__encode_roles(QHO_ROLE_CLIENT | QHO_ROLE_ADMIN | 0x100, words);
    EXPECT_STREQ(words[0], "ADMIN");
    EXPECT_STREQ(words[1], "CLIENT");
    EXPECT_EQ(words[2], nullptr);
    struct Case {
        std::vector<const char *> words;
        uint32_t mask;
        int err;
    } cases[] = {
        {{"ADMIN", "SPACESHIP"}, QHO_ROLE_ADMIN, QHO_ERR_INVALID_ROLE},
        {{"MEDIASERVER", "CLIENT"}, QHO_ROLE_MEDIASERVER | QHO_ROLE_CLIENT, 0},
        {{"Client"}, 0, QHO_ERR_INVALID_ROLE},
        {{}, 0, 0},
    };
    for (Case &c : cases) {
        // The decoder finds the end of the words by a null pointer. With no words at all the list
        // is just that null, which is valid and gives mask 0.
        c.words.push_back(nullptr);
        uint32_t mask = 99;
        int err = 99;
        // An unknown word fails the call, but the roles that were recognised still reach the mask:
        // "ADMIN" with "SPACESHIP" gives QHO_ROLE_ADMIN together with the error. Words are matched
        // with their case, so "Client" counts as unknown.
        EXPECT_EQ(qho__decode_roles(c.words.data(), &mask, &err), c.err == 0 ? 1 : 0);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(err, c.err);
    }
    qho__term();
}

TEST_F(Hosts, Packing)
{
    qob_object *o = nullptr;
    int err = 0;
    // With no name, no strings and no IP names, the packed size is the header plus the 72 fixed
    // bytes of a host, the smallest form there is to test the limits with.
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, nullptr, &o, &err));
    auto *h = reinterpret_cast<qho_host *>(o);
    h->preferred_index = QHO_PNI_NONE;
    int size = 0;
    ASSERT_TRUE(qob__get_size(o, &size, QOB_VERSION_ANY, QOB_VERSION_ANY, &err));
    EXPECT_EQ(size, QOB_PACKED_HEADER + 72);
    std::vector<unsigned char> buf(512);
    int used = 0;
    // One byte less than needed has to be refused, and so has format version 2 in the next call.
    EXPECT_FALSE(qob__pack(o, buf.data(), QOB_PACKED_HEADER + 71, &used, 1, QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
    EXPECT_FALSE(qob__pack(o, buf.data(), 512, &used, 1, 2, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);
    ASSERT_TRUE(qob__pack(o, buf.data(), 512, &used, 1, QOB_VERSION_ANY, &err)) << err;
    EXPECT_EQ(used, QOB_PACKED_HEADER + 72);

    struct Case {
        int length;
        unsigned char version;
        int err;
    } cases[] = {
        {QOB_PACKED_HEADER + 71, 1, QOB_ERR_TOO_FEW_BYTES},
        {QOB_PACKED_HEADER + 72, 2, QOB_ERR_BAD_VERSION},
        {QOB_PACKED_HEADER + 72, 1, 0},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> packed(buf.begin(), buf.begin() + c.length);
        // The first byte after the header is the format version of the host part. It sits directly
        // there only because this host has no name; otherwise the padded name would come in
        // between.
        packed[QOB_PACKED_HEADER] = c.version;
        qob_object *back = nullptr;
        int pv = 0, fv = 0;
        EXPECT_EQ(qob__unpack(&back, packed.data(), c.length, &pv, &fv, &err), c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err) << c.length;
        // back starts as null and is expected to be set only in the case that succeeds, yet the
        // free below runs for each case.
        if (back != nullptr) {
            EXPECT_EQ(reinterpret_cast<qho_host *>(back)->preferred_index, QHO_PNI_NONE);
            EXPECT_EQ(fv, QHO_FORMAT_VERSION);
        }
        qob__free(back);
    }
    qob__free(o);
}

TEST_F(Hosts, PackedRoundTrip)
{
    // A chosen index such as 1 does not travel: it arrives as QHO_PNI_UNRESOLVED, so the receiver
    // knows that there are lines and has to choose for itself. QHO_PNI_NONE stays as it is.
    struct Case {
        int16_t preferred, unpacked;
    } cases[] = {{QHO_PNI_UNRESOLVED, QHO_PNI_UNRESOLVED},
                 {QHO_PNI_NONE, QHO_PNI_NONE},
                 {1, QHO_PNI_UNRESOLVED}};
    for (const Case &c : cases) {
        qob_object *o = nullptr;
        int err = 0;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, "packed", &o, &err));
        auto *h = reinterpret_cast<qho_host *>(o);
        h->preferred_index = c.preferred;
        h->access_mode = QHO_ACCESS_NDMP;
        h->roles = QHO_ROLE_MEDIASERVER;
        h->rekey_count = QHO_REKEY_PERBACKUP;
        h->tcpip_buffer_size = 65536;
        h->ndmp_user = tx__malloc_and_copy("CVqho/NDMP user name", "root");
        h->ndmp_backup_type = tx__malloc_and_copy("CVqho/NDMP bu type", "dump");
        for (const char *ip : {"10.1.1.1", "filer"})
            ASSERT_TRUE(tx__add_to_text_list(&h->ip_names, ip, 0, &err));
        std::vector<unsigned char> buf(512);
        int used = 0;
        ASSERT_TRUE(qob__pack(o, buf.data(), 512, &used, 1, QOB_VERSION_ANY, &err)) << err;
        // Header, the name padded to 8, 72 fixed bytes and "root", "dump", two IP names.
        EXPECT_EQ(used, QOB_PACKED_HEADER + 8 + 72 + 5 + 5 + 9 + 6);
        qob_object *back = nullptr;
        int pv = 0, fv = 0;
        ASSERT_TRUE(qob__unpack(&back, buf.data(), used, &pv, &fv, &err)) << err;
        auto *b = reinterpret_cast<qho_host *>(back);
        EXPECT_EQ(b->preferred_index, c.unpacked);
        EXPECT_EQ(b->interface_index, QHO_INTERFACE_NONE);
        EXPECT_EQ(b->access_mode, h->access_mode);
        EXPECT_EQ(b->roles, h->roles);
        EXPECT_EQ(b->rekey_count, h->rekey_count);
        EXPECT_EQ(b->tcpip_buffer_size, h->tcpip_buffer_size);
        EXPECT_STREQ(b->ndmp_user, "root");
        // A string that was not set comes back as null, not as an empty string.
        EXPECT_EQ(b->ndmp_password, nullptr);
        EXPECT_STREQ(b->ndmp_backup_type, "dump");
        EXPECT_TRUE(tx__equiv_text_list(b->ip_names, h->ip_names));
        qob__free(back);
        // A string cut short runs past the end.
        EXPECT_FALSE(qob__unpack(&back, buf.data(), used - 1, &pv, &fv, &err));
        // Only the last byte, the null that ends "filer", is missing. The fixed bytes are
        // complete, so here the error comes from reading the strings, unlike the 71-byte case in
        // Packing.
        EXPECT_EQ(err, QOB_ERR_TOO_FEW_BYTES);
        qob__free(o);
    }
}

TEST_F(Hosts, Descriptors)
{
    qho_host *self = create_host("self", {"10.0.0.1", "10.0.0.2"});
    int err = 0;
    // The uuid is changed in the cached object, so it reaches the file only with the update below.
    // That has to happen before the reload, which reads the hosts from their files.
    ASSERT_TRUE(uu__from_string(&self->header.uuid, kThisHost, &err));
    create_host("one", {"10.0.0.3"});
    create_host("none");
    create_host("filer", {"10.0.0.4"}, [](qho_host *h) { h->access_mode = QHO_ACCESS_NDMP; });
    // Hosts as every program holds them: read from their files.
    ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &self->header, nullptr, &err));
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err));

    cvd_cdesc d;
    // The host with this machine's uuid is described as local even though it has two IP names, so
    // the identity is what counts first.
    qho__mk_host_cdesc(&d, cached("self"));
    EXPECT_EQ(d.kind, uint32_t(CVD_CDESC_LOCAL));

    qho_host *one = cached("one");
    // This host has no preferred interface lines, so there is nothing to choose from: the call
    // succeeds and leaves the index unresolved.
    one->preferred_index = QHO_PNI_UNRESOLVED;
    EXPECT_TRUE(qho__set_pni_index(one, &err));
    EXPECT_EQ(one->preferred_index, QHO_PNI_UNRESOLVED);
    qho__mk_host_cdesc(&d, one);
    EXPECT_EQ(d.kind, uint32_t(CVD_CDESC_LIST));
    // The descriptor points into the host object, both at its IP name list and at its
    // interface_index, and copies neither. The host must therefore live as long as the descriptor
    // is in use.
    EXPECT_EQ(d.ref, one->ip_names);
    ASSERT_EQ(d.preferred, &one->interface_index);
    EXPECT_EQ(*d.preferred, QHO_INTERFACE_NONE);

    qho_host *none = cached("none");
    // Without any IP names the descriptor falls back to the host's own name.
    qho__mk_host_cdesc(&d, none);
    EXPECT_EQ(d.kind, uint32_t(CVD_CDESC_NAME));
    EXPECT_STREQ(static_cast<const char *>(d.ref), "none");

    // The handle starts as a non-null pointer that is never followed, so the last check proves
    // that a failed connect sets it to null.
    cvd_bhandle *handle = reinterpret_cast<cvd_bhandle *>(&d);
    EXPECT_FALSE(qho__connect_buffered(cached("filer"), 10, nullptr, &handle, &err));
    EXPECT_EQ(err, QHO_ERR_KD_NOT_CONFIGURED);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Hosts, ReferencedHost)
{
    // 127 characters is the longest host name accepted in a reference; the case with one more "h"
    // has to fail as too long.
    std::string longest(127, 'h');
    create_host("hostA");
    create_host(longest);
    struct Case {
        std::string reference, name;
        int err;
    } cases[] = {
        {"hostA:/data", "hostA", 0},
        {"hostA:", "hostA", 0},
        {":x", "", QHO_ERR_NO_HOST_NAME},
        {"x", "", QHO_ERR_NO_HOST_NAME},
        {longest + ":/x", longest, 0},
        {longest + "h:/x", "", QHO_ERR_HOST_NAME_TOO_LONG},
        {"hostB:/x", "hostB", QOB_ERR_NAME_NOT_FOUND},
    };
    for (const Case &c : cases) {
        char name[QHO_HOST_NAME_SIZE] = "";
        // The pointer starts at an unrelated address so that a failure is seen to reset it to
        // null, which the free below also depends on. The name is filled in before the lookup:
        // "hostB:/x" leaves "hostB" in the buffer although no such host exists, while a malformed
        // reference leaves it empty.
        qho_host *h = reinterpret_cast<qho_host *>(&name);
        int err = 99;
        EXPECT_EQ(qho__fetch_referenced_host_object(c.reference.c_str(), name, &h, &err),
                  c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err) << c.reference;
        EXPECT_EQ(name, c.name);
        if (c.err == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->header.name, c.name);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        qob__free(reinterpret_cast<qob_object *>(h));
        // The name buffer is optional; without it the result has to be the same. The first object
        // is freed beforehand because h is used again.
        EXPECT_EQ(qho__fetch_referenced_host_object(c.reference.c_str(), nullptr, &h, &err),
                  c.err == 0 ? 1 : 0);
        qob__free(reinterpret_cast<qob_object *>(h));
    }
}

TEST_F(Hosts, SelectionAndNames)
{
    create_host("plain");
    create_host("filer", {}, [](qho_host *h) {
        h->access_mode = QHO_ACCESS_NDMP;
        h->original_name = tx__malloc_and_copy("CVqho/orig host name", "x");
    });
    create_host("daemons", {}, [](qho_host *h) { h->access_mode = QHO_ACCESS_KD; });
    // Conditions are combined, so "amode kd origname x" finds nothing, since only "filer" has that
    // original name. An empty value matches hosts without an original name, and "amode" with no
    // value excludes no host. Values are lower case here, unlike in the files, so "NDMP" is
    // refused. The overlong first word is passed over, and the "amode kd" behind it still selects.
    struct Case {
        const char *selection;
        std::vector<std::string> names;
        int err;
    } cases[] = {
        {"amode ndmp", {"filer"}, 0},
        {"amode dv", {"daemons"}, 0},
        {"origname x", {"filer"}, 0},
        {"origname \"\"", {"daemons", "plain"}, 0},
        {"amode kd origname x", {}, 0},
        {"averyveryverylongkeywordofthirtytwo amode kd", {"daemons"}, 0},
        {"amode", {"daemons", "filer", "plain"}, 0},
        {"amode NDMP", {}, QHO_ERR_BAD_SELECTION},
        {"colour blue", {}, QHO_ERR_BAD_SELECTION},
    };
    // The list block holds its names behind the entries: all of them.
    mm__enable_tracking();
    for (const Case &c : cases) {
        qob_object_list *list = nullptr;
        int err = 0;
        EXPECT_EQ(qob__enum(QOB_TYPE_HOST, c.selection, QOB_ENUM_SORT, &list, &err),
                  c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err) << c.selection;
        std::vector<std::string> names;
        for (int i = 0; list != nullptr && i < list->count; i++) {
            names.push_back(list->entries[i].name);
            EXPECT_EQ(list->entries[i].code, 0);
        }
        EXPECT_EQ(names, c.names) << c.selection;
        // The check has to come before the free, while the list and the names stored in its block
        // are still allocated.
        EXPECT_TRUE(mm__check_all("host list")) << c.selection;
        qob__free_object_list(list);
    }
    // A leading "-", a blank inside and a leading "_" each make a name invalid. The refusal comes
    // at creation, with a null result.
    for (const char *bad : {"-host", "ho st", "_x"}) {
        int err = 0;
        EXPECT_EQ(create_host(bad, {}, nullptr, &err), nullptr);
        EXPECT_EQ(err, QHO_ERR_INVALID_NAME) << bad;
    }
}

TEST_F(Hosts, PreferredInterfaceLinesWritten)
{
    struct Case {
        std::string ip;
        int lines;
    } cases[] = {{"10.0.0.100", 1}, {"192.168.100.200", 2}};
    qho_host *c1 = create_host("client1");
    qho_host *c2 = create_host("client2");
    std::vector<uu_uuid> clients = {c1->header.uuid, c2->header.uuid};
    for (const Case &c : cases) {
        qho_host *server = create_host("server" + std::to_string(c.lines), {c.ip});
        qho_pni_entry entry{};
        // The entry only borrows the text of the case, so it must not be passed to
        // qho__free_pni_list. Its client list is the one part that is freed here.
        entry.ip_name = const_cast<char *>(c.ip.c_str());
        int err = 0;
        for (const uu_uuid &u : clients)
            ASSERT_TRUE(uu__add_to_uuid_list(&entry.clients, &u, 0, &err));
        ASSERT_TRUE(qho__set_pni_list(&server->header.uuid, &entry, &err)) << err;
        uu__free_uuid_list(&entry.clients);
        std::vector<std::string> expected;
        if (c.lines == 1)
            expected = {c.ip + " " + uuid_of(c1) + " " + uuid_of(c2)};
        else
            expected = {c.ip + " " + uuid_of(c1), c.ip + " " + uuid_of(c2)};
        EXPECT_EQ(fetched_lines(server), expected);
        // Reading joins the lines of one IP name again, so both cases give a single entry with two
        // clients, however many lines were written.
        qho_pni_entry *list = nullptr;
        ASSERT_TRUE(qho__get_pni_list(&server->header.uuid, nullptr, &list, nullptr, &err));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->ip_name, c.ip);
        EXPECT_EQ(list->next, nullptr);
        ASSERT_NE(list->clients, nullptr);
        EXPECT_EQ(list->clients->count, 2);
        qho__free_pni_list(&list);
        EXPECT_EQ(list, nullptr);
    }
}

TEST_F(Hosts, PreferredInterfaceLookup)
{
    qho_host *c1 = create_host("client1");
    qho_host *c2 = create_host("client2");
    std::string u1 = uuid_of(c1), u2 = uuid_of(c2);
    // A line naming the client, by uuid or by host name, wins over "*" wherever it stands. Among
    // several "*" lines the last one counts, so client2 gets ip3, not ip1. No matching line is a
    // success with an empty IP name. The unknown "ghost" matters only when no line names the
    // client: the call then reports QHO_ERR_PNI_FORMAT but still delivers ip1.
    struct Case {
        std::vector<std::string> lines;
        const qho_host *client;
        std::string ip;
        int err;
    } cases[] = {
        {{"ip1 *", "ip2 " + u1, "ip3 *"}, c1, "ip2", 0},
        {{"ip1 *", "ip2 " + u1, "ip3 *"}, c2, "ip3", 0},
        {{"ip2 client1", "ip1 *"}, c1, "ip2", 0},
        {{"ip1 " + u2}, c1, "", 0},
        {{"ip1 * ghost", "ip2 " + u1}, c1, "ip2", 0},
        {{"ip2 " + u1, "ip1 * ghost"}, c1, "ip2", 0},
        {{"ip1 * ghost"}, c2, "ip1", QHO_ERR_PNI_FORMAT},
    };
    int n = 0;
    for (const Case &c : cases) {
        qho_host *server = create_host("server" + std::to_string(n++), {"ip1", "ip2", "ip3"});
        set_lines(server, c.lines);
        // Filled with text beforehand, so that the case without a match shows the buffer being
        // emptied.
        char ip[QHO_IP_NAME_SIZE] = "junk";
        int err = 99;
        EXPECT_EQ(
            qho__get_pni_list(&server->header.uuid, &c.client->header.uuid, nullptr, ip, &err),
            c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err) << c.lines[0];
        EXPECT_EQ(std::string(ip), c.ip) << c.lines[0];
    }
    // The whole list: entries of one IP name merge, a uuid comes once, and
    // the warning comes with the list.
    qho_host *server = create_host("merged", {"ip1", "ip2"});
    // The two ip1 lines become one entry with three clients: client1, "*" and client2. The second
    // mention of client1 is dropped as a duplicate, and "ghost" is dropped with the error.
    set_lines(server, {"ip1 " + u1 + " *", "ip2 " + u2, "ip1 " + u2 + " " + u1 + " ghost"});
    qho_pni_entry *list = nullptr;
    int err = 0;
    // The call returns false and yet delivers the list, so a caller has to free it in this case
    // too.
    EXPECT_FALSE(qho__get_pni_list(&server->header.uuid, nullptr, &list, nullptr, &err));
    EXPECT_EQ(err, QHO_ERR_PNI_FORMAT);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ip_name, "ip1");
    ASSERT_EQ(list->clients->count, 3);
    // The "*" is held as the nil uuid, in the place where it stood in the line.
    EXPECT_EQ(uu__compare(&list->clients->uuids[1], &uu__nil), 0);
    EXPECT_EQ(uu__compare(&list->clients->uuids[2], &c2->header.uuid), 0);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->ip_name, "ip2");
    EXPECT_EQ(list->next->next, nullptr);
    qho__free_pni_list(&list);
}

TEST_F(Hosts, PreferredInterfaceLinesPruned)
{
    qho_host *c1 = create_host("client1");
    qho_host *server = create_host("server", {"ip1", "ip2"});
    qho_host *bare = create_host("bare");
    // Four of the six lines go: ip9 is no IP name of the server, the bare "ip1" has no client, and
    // the other two have an unknown client right after the IP name, even though one ends in "*".
    // "ip2 client1 ghost" stays unchanged, because its first client is known.
    set_lines(server, {"ip9 *", "ip1", "ip1 ghost *", "ip2 client1 ghost", "ip1 " + uuid_of(c1),
                       "ip2 00000000-0000-0000-0000-0000000000ff"});
    // A host without IP names is addressed by its own name, so "bare *" is kept while "ip1 *" is
    // dropped.
    set_lines(bare, {"bare *", "ip1 *"});
    EXPECT_EQ(fetched_lines(server),
              (std::vector<std::string>{"ip2 client1 ghost", "ip1 " + uuid_of(c1)}));
    EXPECT_EQ(fetched_lines(bare), (std::vector<std::string>{"bare *"}));
    std::string file = read_admin(host_path("server"));
    EXPECT_EQ(file.find("ip9"), std::string::npos);
    EXPECT_NE(file.find("ip2 client1 ghost"), std::string::npos);
    // A host read from its file knows it has lines, but not which to use.
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err));
    EXPECT_EQ(cached("server")->preferred_index, QHO_PNI_UNRESOLVED);
    EXPECT_EQ(cached("client1")->preferred_index, QHO_PNI_NONE);
}

TEST_F(Hosts, LinesSetLaterAreSeenByCopies)
{
    qho_host *server = create_host("server", {"ip1", "ip2"});
    ASSERT_EQ(server->preferred_index, QHO_PNI_NONE);
    create_host("client1");
    // The lines are set after the host was created, and neither an update nor a reload follows.
    // The copy and the packed form below have to learn of them all the same.
    set_lines(server, {"ip2 client1"});
    // A copy (and its packed form) knows of the lines without a reload.
    qob_object *o = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "server", &o, &err));
    EXPECT_EQ(reinterpret_cast<qho_host *>(o)->preferred_index, QHO_PNI_UNRESOLVED);
    // Nor does it carry an address index chosen among the source's IP names.
    EXPECT_EQ(reinterpret_cast<qho_host *>(o)->interface_index, QHO_INTERFACE_NONE);
    qob__free(o);
    std::vector<unsigned char> buf(512);
    int used = 0;
    ASSERT_TRUE(qob__pack(&server->header, buf.data(), 512, &used, 1, QOB_VERSION_ANY, &err));
    // The name "server" is padded to 8 bytes, so the host part starts at QOB_PACKED_HEADER + 8.
    // The byte at offset 3 in it carries the bit saying that there are lines.
    EXPECT_NE(buf[QOB_PACKED_HEADER + 8 + 3] & QHO_PACKED_PNI_LINES, 0);
}

TEST_F(Hosts, PreferredInterfaceIndex)
{
    int err = 0;
    // A host with this machine's uuid must exist so that the uuid in the ip2 line below belongs to
    // a known client.
    create_host("self", {}, [](qho_host *h) {
        int uerr = 0;
        EXPECT_TRUE(uu__from_string(&h->header.uuid, kThisHost, &uerr));
    });
    qho_host *server = create_host("server", {"ip1", "ip2", "ip3"});
    set_lines(server, {"ip1 *", "ip2 " + std::string(kThisHost)});
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err));
    qob_object *o = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "server", &o, &err));
    auto *copy = reinterpret_cast<qho_host *>(o);
    ASSERT_EQ(copy->preferred_index, QHO_PNI_UNRESOLVED);
    // The line with this host's uuid beats "ip1 *", and ip2 is entry 1 of the three IP names.
    // Making the descriptor then takes that index over into interface_index.
    ASSERT_TRUE(qho__set_pni_index(copy, &err)) << err;
    EXPECT_EQ(copy->preferred_index, 1);
    cvd_cdesc d;
    qho__mk_host_cdesc(&d, copy);
    EXPECT_EQ(copy->interface_index, 1);
    // Another client falls back to the "*" line.
    copy->preferred_index = QHO_PNI_UNRESOLVED;
    uu_uuid other = uu__nil;
    // The nil uuid stands for "*", so one field is changed to get a client that is neither "*" nor
    // a known host. It is served by "ip1 *", which is index 0.
    other.time_low = 7;
    ASSERT_TRUE(qho__set_lcl_pni_index(copy, &other, &err));
    EXPECT_EQ(copy->preferred_index, 0);
    // A changed copy that lacks the chosen IP name.
    copy->preferred_index = QHO_PNI_UNRESOLVED;
    // Only the copy is changed: the stored line still asks for ip2, which the copy no longer lists
    // now that entry 1 is "ip7". The choice fails and the index stays unresolved instead of
    // pointing at the wrong address.
    ASSERT_TRUE(tx__replace_in_text_list(copy->ip_names, 1, "ip7", &err));
    EXPECT_FALSE(qho__set_pni_index(copy, &err));
    EXPECT_EQ(err, QHO_ERR_PNI_NOT_IN_IP_NAMES);
    EXPECT_EQ(copy->preferred_index, QHO_PNI_UNRESOLVED);
    qob__free(o);
}

} // namespace
