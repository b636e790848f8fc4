// User objects: their file lines, packed form, copy, default names and
// selections, and the password forms.
#include "core/objects/user_objects.h"
#include "compat/seclib/tests/support/openssl_command.h"
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/tests/user_objects_fixture.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using kd_test::uuid_of;

// Users are filled in by a callback, stored through the object store and then checked in three
// forms: the text of their file, their packed bytes and the names a selection gives. The Users
// fixture sets the user type up locally for this, while the password tests need little more than
// qus__init, and WalletPasswords adds a key wallet and the administrative server's role. Small
// helpers turn a record's lists into vectors of strings, so that two users can be compared
// whatever order their preauthorisations are chained in. The module's state is shared by the
// process, so what a test starts it also ends.
const char kClassC[] = "0c0c0c0c-1111-2222-3333-444455556666";
const char kUserHost[] = "0a0a0a0a-aaaa-bbbb-cccc-ddddeeeeffff";

// The shell's own sha1sum gives the password tests a digest that does not come from the code under
// test.
std::string run(const std::string &cmd)
{
    return kd_test::command_output(cmd);
}

// Puts the entry at the head of the user's chain, so entries end up in the reverse order of the
// calls. A null host becomes the nil uuid, and a name too long for its field is cut.
void add_preauth(qus_user *u, const char *host, const char *user, const char *domain,
                 uint16_t attributes)
{
    // Allocated under the type's own tag because the record takes the entry over and releases it
    // with its other contents. It is cleared before use, so fields not set below start as zero.
    auto *e = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
    *e = qus_preauth{};
    e->host = host != nullptr ? uuid_of(host) : uu__nil;
    std::snprintf(e->user, sizeof e->user, "%s", user);
    std::snprintf(e->domain, sizeof e->domain, "%s", domain);
    e->attributes = attributes;
    e->next = u->preauth;
    u->preauth = e;
}

// One line for each entry, sorted, because the order of the chain carries no meaning here and can
// turn round when a user is written and read back. The attributes are in decimal: the nil host
// with "*", "CORP" and 0x3 gives "00000000-0000-0000-0000-000000000000 * CORP 3".
std::vector<std::string> preauth_lines(const qus_user *u)
{
    std::vector<std::string> lines;
    char host[UU_STRING_SIZE];
    for (const qus_preauth *e = u->preauth; e != nullptr; e = e->next) {
        uu__to_string(&e->host, host);
        lines.push_back(std::string(host) + " " + e->user + " " + e->domain + " " +
                        std::to_string(e->attributes));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A null list counts as empty. The order is kept, unlike in preauth_lines, so comparing two domain
// lists also compares their order.
std::vector<std::string> user_entries(const tx_text_list *l)
{
    std::vector<std::string> v;
    for (int i = 0; l != nullptr && i < l->count; i++)
        v.emplace_back(l->entries[i]);
    return v;
}

class Users : public kd_test::UserObjects
{
  protected:
    std::string user_path(const std::string &name) const { return admin + "/config/user/" + name; }

    // Gives null when the store refuses the user, with the reason in err_out. An empty name asks
    // for a default one.
    static qus_user *create_user(const std::string &name,
                                 const std::function<void(qus_user *)> &fill = nullptr,
                                 int *err_out = nullptr)
    {
        return create_object<qus_user>(QOB_TYPE_USER, name, fill, err_out);
    }

    // A user with every optional field set.
    static void fill_all(qus_user *u)
    {
        u->class_uuid = uuid_of(kClassC);
        std::strcpy(u->given_name, "Ann Lee");
        std::strcpy(u->unix_name, "ann");
        std::strcpy(u->unix_group, "staff");
        std::strcpy(u->hash, "0123456789ABCDEF0123456789ABCDEF01234567");
        std::strcpy(u->salt, "0A1B2C3D");
        u->flags = QUS_FLAG_PASSWORD | QUS_FLAG_WALLET_PASSWORDS;
        u->email = tx__malloc_and_copy(QUS_EMAIL_TAG, "ann@example.org lee@example.org");
        int err = 0;
        // Six domains, because the file puts three on a line: this is enough to need a second
        // "domain:" line and so to show that reading joins the lines again in order.
        for (const char *d : {"CORP", "ann", "00112233445566778899AABBCCDDEEFF", "*", "backup",
                              "FFEEDDCCBBAA99887766554433221100"})
            tx__add_to_text_list(&u->domains, d, 0, &err);
        // One entry names a host and the other has none, with attributes 0x2 and 0x3, so both
        // forms of the host are written, packed and read.
        add_preauth(u, kUserHost, "root", "*", QUS_PREAUTH_CMDLINE);
        add_preauth(u, nullptr, "*", "CORP", QUS_PREAUTH_DATABASE | QUS_PREAUTH_CMDLINE);
    }

    // The hash is left out on purpose, since a packed user does not carry it. Tests that expect it
    // to survive compare it themselves.
    static void expect_same_fields(const qus_user *a, const qus_user *b)
    {
        EXPECT_EQ(uu__compare(&a->class_uuid, &b->class_uuid), 0);
        EXPECT_STREQ(a->given_name, b->given_name);
        EXPECT_STREQ(a->unix_name, b->unix_name);
        EXPECT_STREQ(a->unix_group, b->unix_group);
        EXPECT_STREQ(a->salt, b->salt);
        EXPECT_EQ(a->flags, b->flags);
        EXPECT_STREQ(a->email, b->email);
        EXPECT_EQ(user_entries(a->domains), user_entries(b->domains));
        EXPECT_EQ(preauth_lines(a), preauth_lines(b));
    }
};

TEST_F(Users, AUserWritesOnlyTheLinesItHas)
{
    qus_user *bare = create_user("bare", [](qus_user *u) { u->class_uuid = uuid_of(kClassC); });
    ASSERT_NE(bare, nullptr);
    std::string uuid = uuid_text(bare->header.uuid);
    // The hash, salt and flags lines are written even when they hold nothing, while the names,
    // group, e-mail, domains and preauthorisations leave no line at all when unset.
    EXPECT_EQ(read_admin(user_path("bare")),
              "name:           bare\nuuid:           " + uuid + "\nclass:          " + kClassC +
                  "\nhash:           \nsalt:           \nflags:          0x0\n");
    struct stat st;
    ASSERT_EQ(cs__lstat(user_path("bare").c_str(), &st), 0);
    // The file holds the password hash, so its owner alone may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    qus_user *full = create_user("full", fill_all);
    ASSERT_NE(full, nullptr);
    std::vector<std::string> lines = lines_of(read_admin(user_path("full")));
    // A text with a space in it is written in quotes and one without is not, as "Ann Lee" and ann
    // show.
    std::vector<std::string> expected = {
        "name:           full",
        "uuid:           " + uuid_text(full->header.uuid),
        std::string("class:          ") + kClassC,
        "given name:     \"Ann Lee\"",
        "unix name:      ann",
        "group:          staff",
        "hash:           0123456789ABCDEF0123456789ABCDEF01234567",
        "salt:           0A1B2C3D",
        "flags:          0x3",
        "email:          \"ann@example.org lee@example.org\"",
        "domain:         CORP ann 00112233445566778899AABBCCDDEEFF",
        "domain:         * backup FFEEDDCCBBAA99887766554433221100",
    };
    // The two lines more are the preauthorisations. They are compared apart and sorted, as their
    // order in the file follows the chain.
    ASSERT_EQ(lines.size(), expected.size() + 2);
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(lines[i], expected[i]);
    std::vector<std::string> maps(lines.end() - 2, lines.end());
    std::sort(maps.begin(), maps.end());
    EXPECT_EQ(maps, (std::vector<std::string>{
                        "preauth map:   00000000-0000-0000-0000-000000000000 * CORP 0x3",
                        std::string("preauth map:   ") + kUserHost + " root * 0x2"}));

    // Read back, every field is as it was.
    int err = 0;
    // Fetched before the cache is loaded again, as an object of the test's own: it still holds the
    // earlier values when the cached record has been read anew, and it has to be freed here.
    qob_object *copy = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_USER, "full", &copy, &err));
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_USER, &err)) << std::hex << err;
    auto *read = reinterpret_cast<qus_user *>(qob__local_find_name(QOB_TYPE_USER, "full"));
    ASSERT_NE(read, nullptr);
    expect_same_fields(read, reinterpret_cast<qus_user *>(copy));
    EXPECT_STREQ(read->hash, reinterpret_cast<qus_user *>(copy)->hash);
    // Lines with an unknown tag would be kept here, so null shows that the reader knows every tag
    // the writer uses.
    EXPECT_EQ(read->header.kept, nullptr);
    qob__free(copy);
}

TEST_F(Users, LinesThatAreReadOrLeftAlone)
{
    // Flags and attributes count only with a hexadecimal prefix: "0x5" gives 5 and "0X4" gives 4,
    // but a plain "5" leaves the flags at 0. A preauth map line that lacks a part, or whose
    // attributes have no prefix, adds no entry and does not stop the user from being read.
    struct Case {
        const char *name, *lines;
        uint32_t flags;
        int preauths;
        const char *legacy;
    } cases[] = {
        {"Hex", "flags:          0x5\n", 5, 0, ""},
        {"NoPrefix", "flags:          5\n", 0, 0, ""},
        {"Upper", "flags:          0X4\npassword:       00FF\n", 4, 0, "00FF"},
        {"MapMissingAttributes", "preauth map:   * root *\n", 0, 0, ""},
        {"MapMissingDomain", "preauth map:   00000000-0000-0000-0000-000000000000 root\n", 0, 0,
         ""},
        {"MapNoPrefix", "preauth map:   00000000-0000-0000-0000-000000000000 r * 2\n", 0, 0, ""},
        {"MapWhole",
         "preauth map:   00000000-0000-0000-0000-000000000000 r * 0x2\n"
         "preauth map:   0a0a0a0a-aaaa-bbbb-cccc-ddddeeeeffff s D 0x1\n",
         0, 2, ""},
    };
    int n = 0;
    // The case number becomes the last digit of the uuid, which keeps the uuids distinct. This
    // works for up to ten cases; an eleventh would make the uuid a digit too long.
    for (const Case &c : cases)
        write_admin(user_path(c.name), std::string("name:           ") + c.name +
                                           "\nuuid:           0a0b0c0d-1111-2222-3333-44445555666" +
                                           std::to_string(n++) + "\nfuture tag:     x\n" + c.lines);
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_USER, &err));
    for (const Case &c : cases) {
        auto *u = reinterpret_cast<qus_user *>(qob__local_find_name(QOB_TYPE_USER, c.name));
        ASSERT_NE(u, nullptr) << c.name;
        EXPECT_EQ(u->flags, c.flags) << c.name;
        int count = 0;
        for (const qus_preauth *e = u->preauth; e != nullptr; e = e->next)
            count++;
        EXPECT_EQ(count, c.preauths) << c.name;
        EXPECT_STREQ(u->legacy_password, c.legacy) << c.name;
        // The unknown line is kept word for word with the object. It is the sole entry in each
        // case, so a malformed line with a known tag is dropped and not kept.
        EXPECT_EQ(user_entries(u->header.kept), std::vector<std::string>{"future tag:     x"});
    }
    // The legacy password is read, never written.
    auto *upper = reinterpret_cast<qus_user *>(qob__local_find_name(QOB_TYPE_USER, "Upper"));
    // The update writes the whole file anew from the record, so a line the writer does not produce
    // disappears.
    ASSERT_TRUE(qob__local_update(QOB_TYPE_USER, &upper->header, nullptr, &err));
    EXPECT_EQ(read_admin(user_path("Upper")).find("password:"), std::string::npos);

    // A class that is not a uuid makes the file unreadable.
    write_admin(user_path("BadClass"), "name:           BadClass\n"
                                       "uuid:           0a0b0c0d-1111-2222-3333-444455557777\n"
                                       "class:          nonsense\n");
    // Read by name and not through the cache load, so that the error is the one this file gives.
    EXPECT_FALSE(qob__local_read(QOB_TYPE_USER, nullptr, "BadClass", &err));
    EXPECT_EQ(err, UU_ERR_INVALID_STRING);
}

TEST_F(Users, PackedUsersKeepAllButTheHash)
{
    qus_user *stored = create_user("full", fill_all);
    ASSERT_NE(stored, nullptr);
    std::vector<unsigned char> buf(4096);
    int used = 0, err = 0, size = 0;
    // The size announced has to equal the bytes packed, since a caller may allocate exactly that
    // much.
    ASSERT_TRUE(qob__get_size(&stored->header, &size, QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
    ASSERT_TRUE(qob__pack(&stored->header, buf.data(), static_cast<int>(buf.size()), &used,
                          QOB_PACKING_VERSION, QOB_VERSION_ANY, &err))
        << std::hex << err;
    EXPECT_EQ(used, size);
    // The type's fields follow the 24 bytes of the header and the name, which takes 5 bytes with
    // its terminator and is padded to 8, so they start at byte 32. Their first 36 bytes are a
    // fixed part: the version at 0, the last byte of the flags at 7 and the salt at 24. The texts
    // of varying length begin at 36.
    const unsigned char *f = buf.data() + 24 + 8; // "full" padded to 8
    EXPECT_EQ(f[0], QUS_FORMAT_VERSION);
    EXPECT_EQ(f[7], QUS_FLAG_PASSWORD | QUS_FLAG_WALLET_PASSWORDS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f + 24)), "0A1B2C3D");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f + 36)), "ann");
    // The string is built from the whole range of bytes, so the search does not stop at the first
    // zero byte and covers the complete packed form.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + used)
                  .find("0123456789ABCDEF0123456789ABCDEF01234567"),
              std::string::npos);

    qob_object *back = nullptr;
    int pv = 0, fv = 0;
    ASSERT_TRUE(qob__unpack(&back, buf.data(), used, &pv, &fv, &err)) << std::hex << err;
    auto *u = reinterpret_cast<qus_user *>(back);
    expect_same_fields(u, stored);
    EXPECT_STREQ(u->hash, "");
    EXPECT_EQ(fv, QUS_FORMAT_VERSION);

    // The unpacked user copied onto the stored one keeps the stored hash.
    std::strcpy(u->given_name, "Ann B. Lee");
    // The source has an empty hash because packing dropped it. An empty hash must mean "unchanged"
    // here, or storing a user edited remotely would wipe the password.
    ASSERT_TRUE(qob__local_up_data(&stored->header, back, &err));
    EXPECT_STREQ(stored->given_name, "Ann B. Lee");
    EXPECT_STREQ(stored->hash, "0123456789ABCDEF0123456789ABCDEF01234567");
    // The source is still complete after the copy, so its e-mail, domains and preauthorisations
    // were duplicated and not handed over. That is why it can be freed below without harm to the
    // stored user.
    expect_same_fields(u, stored);
    qob__free(back);

    // Short, long and foreign packed forms.
    int fields_at = 24 + 8;
    // The length has to match to the byte. With 35 bytes the fixed part of 36 is incomplete, with
    // used - 1 the last entry is, and a byte too many is refused with the same error. The version
    // is checked as well: 2 gets as far as the length checks and 1 does not.
    struct Case {
        const char *what;
        int length;
        unsigned char version;
        int err;
    } cases[] = {
        {"fixed part cut", fields_at + 35, 2, QOB_ERR_TOO_FEW_BYTES},
        {"last entry cut", used - 1, 2, QOB_ERR_TOO_FEW_BYTES},
        {"byte left over", used + 1, 2, QOB_ERR_TOO_FEW_BYTES},
        {"version 1", used, 1, QOB_ERR_BAD_VERSION},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> copy(buf);
        copy[fields_at] = c.version;
        // Reset for each case, so the check below shows that a refused form leaves no object
        // behind to free.
        back = nullptr;
        EXPECT_FALSE(qob__unpack(&back, copy.data(), c.length, &pv, &fv, &err)) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(back, nullptr);
    }
    // Each field is one line of the user's file: a line break in a text, or
    // a salt of other than hexadecimal digits, would end it early.
    const std::string packed(buf.begin(), buf.begin() + used);
    // Each edit replaces a single byte and leaves the length as it was, so the error can come from
    // the character alone. In "Ann Lee" the byte at 3 is the space, and in the e-mail text it is
    // the "@". The salt starts at byte 32 + 24 = 56.
    struct Edit {
        const char *what;
        size_t at;
        char to;
    } edits[] = {
        {"given name", packed.find("Ann Lee") + 3, '\n'},
        {"e-mail", packed.find("ann@example.org") + 3, '\r'},
        {"preauthorised user", packed.find("root"), '\n'},
        {"salt", static_cast<size_t>(fields_at + 24), 'Z'},
        {"salt line", static_cast<size_t>(fields_at + 24), '\n'},
    };
    for (const Edit &e : edits) {
        ASSERT_LT(e.at, packed.size()) << e.what;
        std::vector<unsigned char> copy(buf);
        copy[e.at] = static_cast<unsigned char>(e.to);
        back = nullptr;
        EXPECT_FALSE(qob__unpack(&back, copy.data(), used, &pv, &fv, &err)) << e.what;
        EXPECT_EQ(err, CVD_ERR_MALFORMED) << e.what;
        EXPECT_EQ(back, nullptr);
    }
    // One byte less than the user needs. The argument used - 1 is worked out before the call, so
    // it does not matter that the call can also write to used.
    EXPECT_FALSE(qob__pack(&stored->header, buf.data(), used - 1, &used, QOB_PACKING_VERSION,
                           QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
    // Here the buffer is large enough and the format version asked for, 3, is what is refused.
    EXPECT_FALSE(qob__pack(&stored->header, buf.data(), static_cast<int>(buf.size()), &used,
                           QOB_PACKING_VERSION, 3, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);
}

TEST_F(Users, ReleasedUsersKeepNoPasswordForm)
{
    qob_object *o = nullptr;
    int err = 0;
    // A shell is a record outside the store, so the test can fill it and release it by hand.
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_USER, "gone", &o, &err));
    auto *u = reinterpret_cast<qus_user *>(o);
    std::strcpy(u->hash, "0123456789ABCDEF0123456789ABCDEF01234567");
    std::strcpy(u->legacy_password, "00112233445566778899AABBCCDDEEFF");
    // The type's release of the record's contents, as qob__free runs it
    // before the record itself goes.
    kd::qob::Registration *r = kd::qob::find_registration(QOB_TYPE_USER);
    ASSERT_NE(r, nullptr);
    // The callback is called directly because the record's memory may no longer be looked at once
    // qob__free has returned.
    r->callbacks.free(o);
    // The whole array is compared, not the text up to the first zero: clearing just the first byte
    // would make the string empty and leave the other digits in memory.
    EXPECT_EQ(std::string(u->hash, sizeof u->hash), std::string(sizeof u->hash, '\0'));
    EXPECT_EQ(std::string(u->legacy_password, sizeof u->legacy_password),
              std::string(sizeof u->legacy_password, '\0'));
    // This runs the same callback a second time, so releasing a record that is already emptied has
    // to do no harm.
    qob__free(o);
}

TEST_F(Users, CountsOverAByteAreRefused)
{
    // The domains and the preauthorisations each have a count of their own in the packed form, so
    // each list is taken to its limit in a user of its own.
    for (bool domains : {true, false}) {
        qob_object *o = nullptr;
        int err = 0;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_USER, "many", &o, &err));
        auto *u = reinterpret_cast<qus_user *>(o);
        for (int i = 0; i < QUS_PACKED_LIST_MAX; i++) {
            if (domains)
                tx__add_to_text_list(&u->domains, "d", 0, &err);
            else
                add_preauth(u, nullptr, "*", "*", QUS_PREAUTH_CMDLINE);
        }
        std::vector<unsigned char> buf(65536);
        int used = 0;
        // A list of exactly QUS_PACKED_LIST_MAX entries still goes through, and unpacking it shows
        // that the count was not cut.
        EXPECT_TRUE(qob__pack(o, buf.data(), static_cast<int>(buf.size()), &used,
                              QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
        qob_object *back = nullptr;
        int pv = 0, fv = 0;
        ASSERT_TRUE(qob__unpack(&back, buf.data(), used, &pv, &fv, &err)) << std::hex << err;
        qob__free(back);
        if (domains)
            tx__add_to_text_list(&u->domains, "d", 0, &err);
        else
            add_preauth(u, nullptr, "*", "*", QUS_PREAUTH_CMDLINE);
        // One entry more no longer fits the count. The error is the one for a short buffer,
        // although this buffer has just held the list with one entry less.
        EXPECT_FALSE(qob__pack(o, buf.data(), static_cast<int>(buf.size()), &used,
                               QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
        EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
        int size = 0;
        // The size is refused in the same way, so a caller that asks for it before allocating
        // finds out there.
        EXPECT_FALSE(qob__get_size(o, &size, QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
        EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
        qob__free(o);
    }
}

TEST_F(Users, DefaultAndGivenNames)
{
    ASSERT_NE(create_user("New-User"), nullptr);
    // The default name is "New-User", which the user above has taken, so a number is added and the
    // result is "New-User-1".
    qus_user *made = create_user("");
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->header.name, "New-User-1");
    EXPECT_NE(read_admin(user_path("New-User-1")), "<missing>");
    // A name may not start with a hyphen or an underscore, nor contain a space. Inside a name the
    // hyphen, the dot and the underscore are allowed, and a digit may come first.
    struct Case {
        const char *name;
        int err;
    } cases[] = {{"-x", QUS_ERR_INVALID_NAME},
                 {"_x", QUS_ERR_INVALID_NAME},
                 {"a b", QUS_ERR_INVALID_NAME},
                 {"a-b.c_d", 0},
                 {"9lives", 0}};
    for (const Case &c : cases) {
        // Starts at -1, so a success is recognised by an error code that was really set to 0.
        int err = -1;
        qus_user *u = create_user(c.name, nullptr, &err);
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(u != nullptr, c.err == 0) << c.name;
    }
}

TEST_F(Users, Selections)
{
    qob_object *c = create_class("C");
    qob_object *d = create_class("D");
    // The fill callbacks take the class uuids from these copies and so do not depend on the cached
    // class objects while users are being added.
    uu_uuid cu = c->uuid, du = d->uuid;
    create_user("u1", [&](qus_user *u) {
        u->class_uuid = cu;
        u->flags = QUS_FLAG_NDMP | QUS_FLAG_PASSWORD;
    });
    create_user("u2", [&](qus_user *u) { u->class_uuid = cu; });
    create_user("u3", [&](qus_user *u) {
        u->class_uuid = du;
        u->flags = QUS_FLAG_NDMP;
        add_preauth(u, kUserHost, "root", "*", QUS_PREAUTH_CMDLINE);
    });
    // This user has no class and a preauthorisation without a host. It must turn up for the empty
    // selection but not for a host's uuid: the nil host does not stand for every host when
    // selecting.
    create_user("u4", [&](qus_user *u) { add_preauth(u, nullptr, "*", "*", 1); });
    // Enumerates with sorting, so the names can be compared with a list in alphabetical order. A
    // null list counts as no names.
    auto names = [](const std::string &selection) {
        qob_object_list *list = nullptr;
        int err = 0;
        std::vector<std::string> v;
        EXPECT_TRUE(qob__enum(QOB_TYPE_USER, selection.c_str(), QOB_ENUM_SORT, &list, &err))
            << selection << " " << std::hex << err;
        for (int i = 0; list != nullptr && i < list->count; i++) {
            v.emplace_back(list->entries[i].name);
            EXPECT_EQ(list->entries[i].code, 0);
        }
        qob__free_object_list(list);
        return v;
    };
    using V = std::vector<std::string>;
    // Two conditions narrow each other: u1 and u2 are in class C, u1 and u3 have the NDMP flag,
    // and u1 alone has both.
    EXPECT_EQ(names("ndmp class C"), V{"u1"});
    EXPECT_EQ(names("class C"), (V{"u1", "u2"}));
    EXPECT_EQ(names("ndmp"), (V{"u1", "u3"}));
    EXPECT_EQ(names("classuuid " + uuid_text(du)), V{"u3"});
    EXPECT_EQ(names(std::string("preauth_huuid ") + kUserHost), V{"u3"});
    EXPECT_EQ(names(""), (V{"u1", "u2", "u3", "u4"}));

    // A keyword without its value, an unknown word and a value that is not a uuid are errors of
    // the selection itself. A well-formed selection with a class that does not exist gives the
    // error of the name lookup instead.
    struct Bad {
        const char *selection;
        int err;
    } bad[] = {{"ndmp bogus", QUS_ERR_BAD_SELECTION},    {"class", QUS_ERR_BAD_SELECTION},
               {"classuuid", QUS_ERR_BAD_SELECTION},     {"classuuid C", QUS_ERR_BAD_SELECTION},
               {"preauth_huuid", QUS_ERR_BAD_SELECTION}, {"class Nosuch", QOB_ERR_NAME_NOT_FOUND}};
    for (const Bad &b : bad) {
        qob_object_list *list = nullptr;
        int err = 0;
        EXPECT_FALSE(qob__enum(QOB_TYPE_USER, b.selection, 0, &list, &err)) << b.selection;
        EXPECT_EQ(err, b.err) << b.selection;
    }
}

// The stored form is the SHA-1 digest of the password directly followed by the salt, as 40
// upper-case hexadecimal digits.
TEST(UserPasswords, HashIsTheDigestOfPasswordThenSalt)
{
    ASSERT_EQ(qus__init(), QUS_VERSION);
    char hash[QUS_HASH_SIZE], other[QUS_HASH_SIZE];
    int err = -1;
    ASSERT_TRUE(qus__hash_password("secret", "0A1B2C3D", hash, &err));
    EXPECT_EQ(err, 0);
    // printf %s adds no line break, which would change the digest. sha1sum prints 40 lower-case
    // digits and then a file name, so the output is cut at 40 and put in upper case.
    std::string expected = run("printf %s secret0A1B2C3D | sha1sum").substr(0, 40);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    EXPECT_EQ(std::string(hash), expected);
    // The salts differ in their last digit alone, which is enough to give the same password
    // another hash.
    ASSERT_TRUE(qus__hash_password("secret", "0A1B2C3E", other, &err));
    EXPECT_STRNE(hash, other);
    // An empty password is allowed and gives the digest of the salt alone.
    ASSERT_TRUE(qus__hash_password("", "0A1B2C3D", other, &err));
    expected = run("printf %s 0A1B2C3D | sha1sum").substr(0, 40);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    EXPECT_EQ(std::string(other), expected);

    // Sixteen characters are the longest password accepted; the seventeenth is refused and not
    // silently cut off.
    EXPECT_TRUE(qus__hash_password("0123456789abcdef", "0A1B2C3D", other, &err));
    EXPECT_FALSE(qus__hash_password("0123456789abcdefg", "0A1B2C3D", other, &err));
    EXPECT_EQ(err, QUS_ERR_PASSWORD_TOO_LONG);
    qus__term();
}

// The legacy form: a published block of the platform cipher under its key
// setting.
TEST(UserPasswords, LegacyFormDecodesWithThePlatformCipher)
{
    // The key setting is in place before the module starts and is removed after it ends, so that
    // later tests in the process do not run with it.
    setenv("KDCIPHERKEY", "915F4619BE41B2516355A50110A9CE91", 1);
    ASSERT_EQ(qus__init(), QUS_VERSION);
    char clear[QUS_PASSWORD_SIZE];
    int err = -1;
    ASSERT_TRUE(qus__decode_cry_password("33F7AB10CC3BF293AAA4E21A655012AA", clear, &err))
        << std::hex << err;
    // Unsigned, as several of these values do not fit a signed char. None of the bytes is zero, so
    // the decoded text has the full length of 16 and the terminator comes after it.
    const unsigned char plain[] = {0x21, 0xA5, 0xDB, 0xEE, 0x15, 0x4B, 0x8F, 0x6D,
                                   0x6F, 0xF3, 0x3B, 0x98, 0xF4, 0x48, 0xE9, 0x5A};
    EXPECT_EQ(std::strlen(clear), 16u);
    EXPECT_EQ(std::memcmp(clear, plain, 16), 0);
    // With one digit missing the text is no longer a whole block, and it is refused as an
    // incorrect password.
    EXPECT_FALSE(qus__decode_cry_password("335158DEC47A630E67CF28EB97AA32D", clear, &err));
    EXPECT_EQ(err, QUS_ERR_INCORRECT_PASSWORD);
    qus__term();
    unsetenv("KDCIPHERKEY");
}

// Passwords encoded under a key kept in a wallet. The wallet is made inside the scratch
// installation, so that has to be set up first, and the process claims the administrative server's
// role so that the key is taken from this host.
class WalletPasswords : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(qus__init(), QUS_VERSION);
        int err = 0;
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    }
    void TearDown() override
    {
        // The role is a setting of the whole process and would otherwise last into the next test.
        // Clearing it again after a test that has already done so changes nothing.
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        qus__term();
        Installation::TearDown();
    }
};

TEST_F(WalletPasswords, EncodeThenDecodeReturnsThePassword)
{
    // Lengths 0, 1, 6 and 16 cover an empty password and one that fills the block. Each gives 32
    // digits, so the encoded form does not show how long the password is.
    for (std::string password : {"", "a", "secret", "0123456789abcdef"}) {
        char hex[QUS_ENCODED_PASSWORD_SIZE], clear[QUS_PASSWORD_SIZE];
        int err = -1;
        ASSERT_TRUE(qus__encode_password(password.c_str(), hex, &err)) << std::hex << err;
        EXPECT_EQ(std::strlen(hex), 32u);
        EXPECT_EQ(std::string(hex).find_first_not_of("0123456789ABCDEF"), std::string::npos);
        ASSERT_TRUE(qus__decode_password(hex, clear, &err)) << std::hex << err;
        EXPECT_EQ(std::string(clear), password);
    }
    char hex[QUS_ENCODED_PASSWORD_SIZE], clear[QUS_PASSWORD_SIZE];
    int err = 0;
    EXPECT_FALSE(qus__encode_password("0123456789abcdefg", hex, &err));
    EXPECT_EQ(err, QUS_ERR_PASSWORD_TOO_LONG);
    // A wrong digit is tried in the first and in the second place of a pair, then too few digits
    // and none at all. The empty text is an error too, since even an empty password encodes to 32
    // digits.
    for (const char *bad : {"ZZ000000000000000000000000000000", "0Z000000000000000000000000000000",
                            "00000000000000000000000000000", ""}) {
        EXPECT_FALSE(qus__decode_password(bad, clear, &err)) << bad;
        EXPECT_EQ(err, QUS_ERR_INCORRECT_PASSWORD) << bad;
    }
    // Without the administrative server's role the key is the server's, and
    // this host knows of no server to ask.
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
    EXPECT_FALSE(qus__encode_password("secret", hex, &err));
    EXPECT_EQ(err, CVU_ERR_NO_ADMIN_CONTACT);
}

TEST(UserSetup, RemoteAndLocalExcludeEachOther)
{
    ASSERT_EQ(qus__init(), QUS_VERSION);
    int err = 0;
    // Remote setups are counted: the second call succeeds as well, and the type stays registered
    // until as many teardowns have followed. Until then a local setup is refused as already
    // registered.
    ASSERT_TRUE(qus__rpc_setup(&err));
    ASSERT_TRUE(qus__rpc_setup(&err));
    EXPECT_FALSE(qus__local_setup(&err));
    EXPECT_EQ(err, QOB_ERR_ALREADY_REGISTERED);
    ASSERT_TRUE(qus__rpc_teardown(&err));
    EXPECT_FALSE(qus__local_setup(&err)); // one remote setup is still in force
    ASSERT_TRUE(qus__rpc_teardown(&err));
    EXPECT_TRUE(qus__local_setup(&err)) << std::hex << err;
    qus__term(); // ends the setup still in force
}

} // namespace
