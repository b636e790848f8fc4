/*
 * Exercises media family objects: their names, volume-id files, written form, packed form and
 * selection. The Families fixture starts the family type on the shared TypedObjects fixture and
 * can register a made-up shared connection, whose system code decides whether a volume-id
 * specification counts as a path. Tests fill objects through the callback of create and set the
 * specification with set_vidf, which manages its memory. Stored and packed objects are read back
 * and compared, and tables of bad input name the error expected. The connection must be
 * unregistered before the fixture goes away.
 */
#include "core/config/configuration.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

const char kRotation[] = "0a0b0c0d-0000-0000-0000-000000000013";
const char kDuplication[] = "0a0b0c0d-0000-0000-0000-000000000014";

// A null list counts as 0 entries, so callers need no check of their own.
int family_entries(const tx_text_list *l)
{
    return l != nullptr ? l->count : 0;
}

class Families : public kd_test::TypedObjects
{
  protected:
    void SetUp() override
    {
        TypedObjects::SetUp();
        type_dir = "family";
        type = QOB_TYPE_FAMILY;
        start_types({{qmf__init, QMF_VERSION, qmf__local_setup, qmf__local_teardown, qmf__term}});
    }
    void TearDown() override
    {
        // The registered handle can point at the fixture's own member shared, which is destroyed
        // with the fixture. Clearing it here keeps a later test from reaching a dead object.
        cvu__register_shared_conn(nullptr);
        TypedObjects::TearDown();
    }

    static qmf_family *fam(qob_object *o) { return reinterpret_cast<qmf_family *>(o); }

    static qmf_family *create(const std::string &name,
                              const std::function<void(qmf_family *)> &fill = nullptr,
                              int *err = nullptr)
    {
        return create_object<qmf_family>(QOB_TYPE_FAMILY, name, fill, err);
    }

    // The family owns its specification, so the old text is freed and a fresh copy made under the
    // same memory tag. Null clears it. The old text goes first, so text must not point into
    // f->vidf.
    static void set_vidf(qmf_family *f, const char *text)
    {
        if (f->vidf != nullptr) mm__free("QMF/vidf", f->vidf);
        f->vidf = text != nullptr ? tx__malloc_and_copy("QMF/vidf", text) : nullptr;
    }

    // The administrative server as the shared connection shows it: only
    // its system code matters to where a volume-id file is.
    cvd_connection server{};
    // Kept as a member beside server, because registration stores addresses that must stay valid
    // after administrative_server_os returns.
    cvd_bhandle shared{};
    void administrative_server_os(int os)
    {
        server.peer_os = os;
        shared.conn = &server;
        cvu__register_shared_conn(&shared);
    }
};

TEST_F(Families, NamesAndVersion)
{
    // This direct call of qmf__init is paired with its own qmf__term. The creations that follow
    // still succeed, so the pair leaves the type started by the fixture usable.
    EXPECT_EQ(qmf__init(), 20000);
    qmf__term();
    EXPECT_STREQ(create("")->header.name, "New-Family");
    EXPECT_STREQ(create("")->header.name, "New-Family-1");
    // A refused name yields both a null object and the error; either one alone would not satisfy
    // the test.
    for (const char *bad : {"ALL", "all", "-x", "a b"}) {
        int err = 0;
        EXPECT_EQ(create(bad, nullptr, &err), nullptr);
        EXPECT_EQ(err, QMF_ERR_INVALID_NAME) << bad;
    }
}

TEST_F(Families, VolumeIdFiles)
{
    qmf_family *f = create("Weekly");
    // Null and empty specifications lead to the family's own sequence file, "-default" to the
    // general one, and "-link Other" to that of Other, which need not exist as a family here.
    // "-link" with no name after it is an ordinary file name. The same text can change kind with
    // the system: "/x/vids" is a path under code 1 but an administrative file under code 7, where
    // the drive letter form is the path.
    struct Case {
        const char *text;
        int os;
        int kind;
        const char *name;
        const char *path; // below the administrative directory, or null
    } cases[] = {
        {nullptr, 0, CVCF_NK_VOL_SEQUENCE, "Weekly", "state/family/Weekly/vol-sequence"},
        {"", 0, CVCF_NK_VOL_SEQUENCE, "Weekly", "state/family/Weekly/vol-sequence"},
        {"-default", 0, CVCF_NK_VOL_SEQUENCE, "", "state/general/vol-sequence"},
        {"-link Other", 0, CVCF_NK_VOL_SEQUENCE, "Other", "state/family/Other/vol-sequence"},
        {"-link", 1, CVCF_NK_ADMIN_FILE, "-link", "-link"},
        {"-link ", 1, CVCF_NK_ADMIN_FILE, "-link ", nullptr},
        {"/x/vids", 1, CVCF_NK_PATH, "/x/vids", nullptr},
        {"/x/vids", 7, CVCF_NK_ADMIN_FILE, "/x/vids", nullptr},
        {"C:\\x\\vids", 7, CVCF_NK_PATH, "C:\\x\\vids", nullptr},
        {"vids/weekly", 1, CVCF_NK_ADMIN_FILE, "vids/weekly", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        set_vidf(f, c.text);
        // Cleared on each pass so that no connection is left from the row before. Rows with os 0
        // thereby show that their specification is resolved without asking the administrative
        // server.
        cvu__register_shared_conn(nullptr);
        if (c.os != 0) administrative_server_os(c.os);
        int kind = 0, err = 0;
        const char *name = nullptr;
        ASSERT_TRUE(qmf__vidf_name(f, &kind, &name, &err)) << std::hex << err;
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(name, c.name);
        // Rows without a path check the kind and name alone.
        if (c.path == nullptr) continue;
        char path[CVCF_PATH_MAX];
        ASSERT_TRUE(cvcf__build_name(kind, name, path, sizeof path, CVCF_NO_CREATE, &err));
        EXPECT_EQ(std::string(path), admin + "/" + c.path);
    }

    // A path needs the administrative server's word on its system.
    cvu__register_shared_conn(nullptr);
    // The leading slash alone does not settle the kind, so with no shared connection the call has
    // to fail instead of guessing.
    set_vidf(f, "/x/vids");
    int kind = 0, err = 0;
    const char *name = nullptr;
    EXPECT_FALSE(qmf__vidf_name(f, &kind, &name, &err));
    EXPECT_EQ(err, CVU_ERR_NO_SHARED_CONN);
    // ... which "-default" never asks for.
    set_vidf(f, "-default");
    EXPECT_TRUE(qmf__validate_vidf_name(f, &err)) << std::hex << err;

    administrative_server_os(1);
    // The specification is now an absolute path to a file that does not exist, and code 1 makes it
    // count as a path.
    set_vidf(f, (admin + "/missing-vids").c_str());
    EXPECT_FALSE(qmf__validate_vidf_name(f, &err));
    // The same file is asked for directly to learn which error its absence gives. Validation must
    // hand on that very error, so the code is compared and not written out here.
    int exists_err = 0;
    EXPECT_FALSE(cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_EXISTS, CVCF_NK_PATH,
                              (admin + "/missing-vids").c_str(), 0, &exists_err));
    EXPECT_EQ(err, exists_err);
    // An empty file is enough for validation, which looks for "vids" below the administrative
    // directory. It has to be written before the check.
    write_admin(admin + "/vids", "");
    set_vidf(f, "vids");
    EXPECT_TRUE(qmf__validate_vidf_name(f, &err)) << std::hex << err;
}

TEST_F(Families, FileRoundTrip)
{
    int err = 0;
    create("Weekly", [](qmf_family *f) {
        f->append = 1;
        f->retain_count = 3;
        f->retain_unit = CVU_UNIT_MONTH;
        f->window_count = 12;
        f->window_unit = CVU_UNIT_HOUR;
        f->scratch_pool = 4;
        set_vidf(f, "vids/two words");
        int e = 0;
        tx__add_to_text_list(&f->comments, "first comment", 0, &e);
        tx__add_to_text_list(&f->shares, "teamA", 0, &e);
        tx__add_to_text_list(&f->shares, "teamB", 0, &e);
        uu__from_string(&f->rotation, kRotation, &e);
    });
    // Both the order and the spacing count: short labels are padded to a common column, longer
    // ones are followed by a single space. The specification is quoted because it contains a
    // space. The duplication policy was never set and is still written, as the nil UUID.
    EXPECT_EQ(
        body_lines("Weekly"),
        (std::vector<std::string>{
            "append:         1", "volume retain time: 3 months", "write window time: 12 hours",
            "volume id file: \"vids/two words\"", "scratch pool id: 4",
            "comment:        \"first comment\"", "share:          teamA", "share:          teamB",
            std::string("rotation policy: ") + kRotation,
            "duplication policy: 00000000-0000-0000-0000-000000000000"}));
    // The cache is flushed and loaded again, so that what follows tests the reader and not the
    // object just created.
    qob__local_flush(QOB_TYPE_FAMILY);
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_FAMILY, &err)) << std::hex << err;
    qmf_family *f = fam(cached("Weekly"));
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->vidf, "vids/two words");
    EXPECT_EQ(f->retain_unit, uint32_t(CVU_UNIT_MONTH));
    EXPECT_EQ(f->window_count, 12u);
    EXPECT_EQ(family_entries(f->shares), 2);
    EXPECT_EQ(uuid_text(f->rotation), kRotation);

    // Values that cannot be used are mostly passed over: "yes" leaves append at 0 and the next
    // line is still read, and a specification of QMF_VIDF_SPEC_SIZE characters is dropped whole.
    // When a specification appears twice the later one wins. A repeated share or a malformed UUID
    // does fail the read.
    const std::vector<kd_test::ReadCase<qmf_family>> cases = {
        {"share:          a\nshare:          a\n", TX_ERR_DUPLICATE, nullptr},
        {"append:         yes\nscratch pool id: 7\n", 0,
         [](const qmf_family *m) {
             EXPECT_EQ(m->append, 0);
             EXPECT_EQ(m->scratch_pool, 7);
         }},
        {"volume id file: " + std::string(QMF_VIDF_SPEC_SIZE, 'v') + "\n", 0,
         [](const qmf_family *m) { EXPECT_EQ(m->vidf, nullptr); }},
        {"volume id file: a\nvolume id file: b\n", 0,
         [](const qmf_family *m) { EXPECT_STREQ(m->vidf, "b"); }},
        {"duplication policy: nonsense\n", UU_ERR_INVALID_STRING, nullptr},
    };
    expect_reads(cases, "f", 1, 40);
}

TEST_F(Families, Packing)
{
    qmf_family *plain = create("plain", [](qmf_family *f) {
        int e = 0;
        tx__add_to_text_list(&f->comments, "c", 0, &e);
    });
    std::vector<unsigned char> f = fields_of(&plain->header);
    // Even a family with no specification packs a NUL for it, which is the 1 here; the 2 is "c"
    // with its NUL. Byte 72 is that lone NUL, so the comment starts at byte 73.
    ASSERT_EQ(f.size(), size_t(QMF_PACKED_FIXED + 1 + 2));
    EXPECT_EQ(f[72], 0);
    EXPECT_EQ(f[73], 'c');
    EXPECT_EQ(f[2], 1);

    // Chosen to strain the packing: 100000 does not fit in 16 bits, and -1 shows that the sign of
    // the scratch pool survives.
    qmf_family *full = create("full", [](qmf_family *m) {
        m->append = 1;
        m->retain_count = 100000;
        m->retain_unit = CVU_UNIT_DAY;
        m->window_count = 2;
        m->window_unit = CVU_UNIT_WEEK;
        m->scratch_pool = -1;
        set_vidf(m, "-link plain");
        int e = 0;
        tx__add_to_text_list(&m->comments, "one", 0, &e);
        tx__add_to_text_list(&m->shares, "s1", 0, &e);
        tx__add_to_text_list(&m->shares, "s2", 0, &e);
        uu__from_string(&m->rotation, kRotation, &e);
        uu__from_string(&m->duplication, kDuplication, &e);
    });
    std::vector<unsigned char> g = fields_of(&full->header);
    qob_object *back = nullptr;
    ASSERT_EQ(unpack_fields(g, &back), 0);
    qmf_family *b = fam(back);
    EXPECT_STREQ(b->vidf, "-link plain");
    EXPECT_EQ(b->retain_count, 100000u);
    EXPECT_EQ(b->window_unit, uint32_t(CVU_UNIT_WEEK));
    EXPECT_EQ(b->scratch_pool, -1);
    EXPECT_EQ(b->append, 1);
    EXPECT_TRUE(tx__equiv_text_list(b->comments, full->comments));
    EXPECT_TRUE(tx__equiv_text_list(b->shares, full->shares));
    EXPECT_EQ(uuid_text(b->duplication), kDuplication);
    qob__free(back);
    back = nullptr;
    ASSERT_EQ(unpack_fields(f, &back), 0);
    // The lone NUL comes back as a null pointer, not as an empty string, so a family without a
    // specification stays that way.
    EXPECT_EQ(fam(back)->vidf, nullptr);
    qob__free(back);

    // Raising byte 3 asks for three shares where two are packed. Cutting down to the fixed part
    // removes even the NUL that an absent specification needs. In the last row the data ends in
    // "s2" and a NUL, so the second byte from the end is the digit 2; making it 1 gives "s1" twice
    // with the length unchanged.
    const std::vector<kd_test::UnpackCase> cases = {
        {"one byte more", [](auto &v) { v.push_back(0); }, QOB_ERR_TOO_MANY_BYTES},
        {"shares raised", [](auto &v) { v[3]++; }, QOB_ERR_TOO_FEW_BYTES},
        {"last share without its NUL", [](auto &v) { v.pop_back(); }, QOB_ERR_TOO_FEW_BYTES},
        {"no specification", [](auto &v) { v.resize(QMF_PACKED_FIXED); }, QOB_ERR_TOO_FEW_BYTES},
        {"cut into the fixed part", [](auto &v) { v.resize(60); }, QOB_ERR_TOO_FEW_BYTES},
        {"version 0", [](auto &v) { v[0] = 0; }, QOB_ERR_BAD_VERSION},
        {"a share twice", [](auto &v) { v[v.size() - 2] = '1'; }, TX_ERR_DUPLICATE},
    };
    expect_unpacks(g, cases);

    int err = 0;
    // With "one" already there, 255 more comments make 256, one beyond what a count byte can
    // carry, so packing must report an error instead of wrapping the count to 0.
    for (int i = 0; i < 255; i++)
        ASSERT_TRUE(tx__add_to_text_list(&full->comments, std::to_string(i).c_str(), 0, &err));
    fields_of(&full->header, &err);
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Families, Selection)
{
    // The three families cover no policy, rotation alone, and both policies, so a condition that
    // was ignored would show up as an extra name.
    create("plain");
    create("rotated", [](qmf_family *f) {
        int e = 0;
        uu__from_string(&f->rotation, kRotation, &e);
    });
    create("both", [](qmf_family *f) {
        int e = 0;
        uu__from_string(&f->rotation, kRotation, &e);
        uu__from_string(&f->duplication, kDuplication, &e);
    });
    // Two conditions must both hold, which leaves "both" alone in the third row. The nil UUID is a
    // real value to match: it picks the families whose duplication policy is unset. A malformed
    // UUID gives the error of the UUID parser, while an unknown keyword or an unknown part after
    // the dot gives the family's own selection error.
    const std::vector<kd_test::SelectionCase> cases = {
        {"", {"both", "plain", "rotated"}, 0},
        {std::string("rotation.uuid ") + kRotation, {"both", "rotated"}, 0},
        {std::string("ROTATION.UUID ") + kRotation + " duplication.uuid " + kDuplication,
         {"both"},
         0},
        {"duplication.uuid 00000000-0000-0000-0000-000000000000", {"plain", "rotated"}, 0},
        {"rotation.uuid bogus", {}, UU_ERR_INVALID_STRING},
        // No rotation policy can be fetched here: its type is not set up.
        {"rotation.name Monthly", {}, QOB_ERR_NOT_REGISTERED},
        {"rotation.colour red", {}, QMF_ERR_BAD_SELECTION},
        {"family all", {}, QMF_ERR_BAD_SELECTION},
    };
    expect_selections(cases);
}

} // namespace
