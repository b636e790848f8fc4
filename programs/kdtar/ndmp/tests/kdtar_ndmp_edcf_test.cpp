// The EDCF: its hexadecimal values, the text read back into path trees
// (also mutated), and its entries written after an image through the test
// NDMP server's tape service, read back by GNU tar.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>

#include "core/messaging/message_output.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Checks the EDCF from both sides: text parsed into a list of path trees with their sections, and
// text written as a tar entry to a tape. The parsing tests need only a temporary file, while the
// last one starts a server whose tape is a plain file, connects the session to it and compares the
// bytes that arrive. The session is global and is reset around each test, and again for each row
// that writes. Warnings are caught in g_out_edcf by a print hook.
std::string g_out_edcf;

void capture_edcf(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_edcf += buf;
}

// The stream is handed over standing at its end and is not rewound here, so its user must not
// count on finding it at the start.
FILE *text_file(const std::string &text)
{
    FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    return f;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Output and exit status of a shell command.
int shell_edcf(const std::string &cmd, std::string *out)
{
    // In a chain joined by && the redirection applies to the last command only, so messages of an
    // earlier cd or mkdir are not collected. The value returned is a wait status, where exit code
    // 1 shows as 256, so callers compare it with 0.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    return pclose(p);
}

class Edcf : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(capture_edcf);
        g_out_edcf.clear();
    }
    void TearDown() override
    {
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(nullptr);
        NdmpInterface::TearDown();
    }
    bool said(const std::string &text) const { return g_out_edcf.find(text) != std::string::npos; }
};

TEST_F(Edcf, HexValuesTakeThePrefixAndAtMostSixteenDigits)
{
    struct Case {
        const char *text;
        int ok;
        uint64_t value;
    } cases[] = {
        {"0x1", 1, 1},
        {"0X1aF", 1, 0x1AF},
        {"0x123456789", 1, 0x123456789ull}, // high word 1
        {"0xFFFFFFFFFFFFFFFF", 1, ~0ull},
        {"0x", 0, 0},
        {"1x10", 0, 0},
        {"0x1G", 0, 0},
        {"0x10000000000000000", 0, 0}, // 19 characters
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The 77 is a marker: a refused text must leave the caller's value as it was.
        uint64_t v = 77;
        EXPECT_EQ(qtarndmp__parse_hex64(c.text, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 77u);
    }
}

TEST_F(Edcf, TextBecomesOneTreePerPath)
{
    // The first path mixes good and bad lines. A variable before any path, one without an equals
    // sign and a section value that is not hexadecimal are dropped without ending the read. The
    // second path has one section more than its first and last numbers allow, and the third has
    // matching numbers, so just one of them warns.
    FILE *f = text_file("#NDMP environment data container created 2026/12/13.03:00:00 UTC\n"
                        "vORPHAN=ignored before any path\n"
                        "i/vol/vol0\n"
                        "vDUMP_DATE=123\n"
                        "vnoequals\n"
                        "vQTAR_EOV_BYTES2=0x30\n"
                        "vQTAR_EOV_BYTES0=0x10\n"
                        "vQTAR_EOV_RECS1=0x2\n"
                        "vQTAR_FIRST_BLOCK=0x1A\n"
                        "vQTAR_VOLUME_ID1=VOL002\n"
                        "vREALPATH=/real\n"
                        "vTYPE=dump\n"
                        "vQTAR_EOV_RECS3=zz\n"
                        "vQTAR_FIRST_SECTION=x\n"
                        "i/vol/vol1\n"
                        "vQTAR_FIRST_SECTION=3\n"
                        "vQTAR_LAST_SECTION=4\n"
                        "vQTAR_EOV_BYTES0=0x1\n"
                        "vQTAR_EOV_BYTES1=0x2\n"
                        "vQTAR_EOV_BYTES2=0x3\n"
                        "vQTAR_VOLUME_ID99999=too many sections\n"
                        "i/vol/vol2\n"
                        "vQTAR_FIRST_SECTION=1\n"
                        "vQTAR_LAST_SECTION=2\n"
                        "vQTAR_EOV_BYTES0=0x1\n"
                        "vQTAR_EOV_BYTES1=0x2\n");
    qtarndmp_edcf_tree *trees = nullptr;
    ASSERT_EQ(qtarndmp__read_edcf(f, &trees), 0);
    std::fclose(f);
    ASSERT_NE(trees, nullptr);

    const qtarndmp_edcf_tree *t = trees;
    EXPECT_STREQ(t->path, "/vol/vol0");
    EXPECT_STREQ(t->real_path, "/real");
    EXPECT_STREQ(t->backup_type, "dump");
    ASSERT_NE(t->env, nullptr);
    // Only DUMP_DATE stays in the environment: REALPATH and TYPE have fields of their own, the
    // QTAR_ values go to the tree and its sections, and the line without an equals sign is gone.
    ASSERT_EQ(t->env->count, 1);
    EXPECT_STREQ(t->env->entries[0], "DUMP_DATE=123");
    EXPECT_EQ(t->first_block, 0x1Au);
    // Index 2 before 0 made sections 0, 1 and 2; unnumbered without a
    // first and last section.
    ASSERT_EQ(t->n_sections, 3);
    const qtarndmp_edcf_section *s0 = t->sections, *s1 = s0->next, *s2 = s1->next;
    EXPECT_EQ(s0->cum_bytes_eos, 0x10u);
    EXPECT_EQ(s1->cum_blocks_eos, 2u);
    EXPECT_STREQ(s1->volume_id, "VOL002");
    EXPECT_EQ(s2->cum_bytes_eos, 0x30u);
    EXPECT_EQ(s2->next, nullptr);
    EXPECT_EQ(s0->number + s1->number + s2->number, 0);

    // Three sections numbered from 3 do not end at 4: a warning.
    t = t->next;
    ASSERT_NE(t, nullptr);
    // The index 99999 neither created sections nor entered the environment, so the three come from
    // the values numbered 0 to 2.
    ASSERT_EQ(t->n_sections, 3);
    EXPECT_EQ(t->sections->number, 3);
    EXPECT_EQ(t->sections->next->next->number, 5);
    EXPECT_EQ(t->env, nullptr);

    t = t->next;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sections->next->number, 2);
    EXPECT_EQ(t->next, nullptr);
    const std::string warning = "NDMP EDCF data skewed, section count wrong\n";
    // Equal first and last finds mean the warning was printed once. They would also be equal if it
    // were absent, so the next check is needed too.
    EXPECT_EQ(g_out_edcf.find(warning), g_out_edcf.rfind(warning)) << g_out_edcf;
    EXPECT_TRUE(said(warning));
    qtarndmp__free_edcf(&trees);
}

TEST_F(Edcf, MutatedTextNeverBreaksTheReader)
{
    const std::string base = "#h\ni/p\nvQTAR_FIRST_SECTION=1\nvQTAR_LAST_SECTION=2\n"
                             "vQTAR_EOV_BYTES0=0x10\nvQTAR_EOV_RECS1=0x2\nvQTAR_VOLUME_ID0=V\n"
                             "vQTAR_FIRST_BLOCK=0x1\nvA=b\ni/q\nvTYPE=dump\n";
    std::mt19937 rng(65);
    // The characters come from the format itself, so many edits hit prefixes, digits and key
    // names. The index leaves out the terminating zero.
    const char alphabet[] = "iv=\n0x9FQTAR_EOV_BYTES_ID";
    for (int round = 0; round < 400; round++) {
        std::string text = base;
        // The limit is drawn anew before each pass, so a round makes one to six edits and short
        // rounds are the more frequent. Drawing it once would change the whole sequence that
        // follows from the seed.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 6); k++) {
            // The position may be the end of the text, which is valid for an insertion but not for
            // an erasure, hence the test in case 1.
            const size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
            case 0:
                text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            case 1:
                if (at < text.size()) text.erase(at, 1);
                break;
            default:
                // Runs of up to 2999 characters make lines far longer than normal ones.
                text.insert(at, std::string(rng() % 3000, 'x'));
                break;
            }
        }
        FILE *f = text_file(text);
        qtarndmp_edcf_tree *trees = nullptr;
        // Damaged lines are no error to the reader: the status stays 0, and the number of sections
        // stays within its limit.
        EXPECT_EQ(qtarndmp__read_edcf(f, &trees), 0);
        for (const qtarndmp_edcf_tree *t = trees; t != nullptr; t = t->next)
            EXPECT_LE(t->n_sections, QTARNDMP_EDCF_SECTIONS_MAX);
        qtarndmp__free_edcf(&trees);
        std::fclose(f);
    }
}

TEST_F(Edcf, EntryTakesItsBlocksAndABackpointerPastOne)
{
    kd_test::ScratchDir dir;
    // A block of 65536 bytes holds the 512-byte header and 65024 bytes of text. One byte more
    // makes 65537 and takes a second block, and an empty text still needs one block for its
    // header.
    struct Case {
        long length;
        int blocks;
    } cases[] = {{0, 1}, {65024, 1}, {65025, 2}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string tape = dir.path() + "/tape" + std::to_string(round);
        start({"tape-mover=" + tape});
        // The counter goes up here, after the tape was named, so the first row writes tape0 but is
        // extracted into x1.
        kd_test::Owned<qho_host> h{ndmp_host("edcf-" + std::to_string(round++))};
        int err = 0;
        ASSERT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
        qtarndmp__reset_session();
        qtarndmp_session *s = qtarndmp__session();
        s->mover = conn;
        s->block_size = 65536;
        std::snprintf(s->edcf_name, sizeof s->edcf_name, "0b8c3f4e-1111-4222-8333-944455556666");
        std::string text = "#NDMP environment data container\n";
        // Whole lines are added until the text is long enough, then it is cut to the exact length.
        // For length 0 even the header line goes.
        while (static_cast<long>(text.size()) < c.length)
            text += "vNAME=value\n";
        text.resize(static_cast<size_t>(c.length));
        s->edcf = text_file(text);

        // The archive buffer has to be opened on some file, but the entry belongs on the mover's
        // tape. The one-block rows check that this file stayed empty.
        const int dummy =
            wst__open(nullptr, (dir.path() + "/unused").c_str(), O_RDWR | O_CREAT, &err);
        ASSERT_GE(dummy, 0);
        qtar_buffer_setup setup{};
        setup.handle = dummy;
        setup.display = "unused";
        // 128 records of 512 bytes make 65536, the same as the session's block size.
        setup.factor = setup.write_factor = 128;
        qtar__buffer_open(&setup);
        EXPECT_EQ(qtarndmp__write_edcf(), 0) << g_out_edcf;
        qtar__buffer_close();
        wst__close(dummy, &err);
        EXPECT_EQ(qtarndmp__edcf_blocks(65536, c.length), c.blocks);
        EXPECT_EQ(s->image_data, 1);

        const std::string bytes = file_text(tape);
        // An entry of more than one block is followed by one block for the backpointer, so the
        // last row gives three blocks, 196608 bytes, and the others one.
        ASSERT_EQ(bytes.size(), 65536u * (c.blocks + (c.blocks > 1 ? 1 : 0)));
        EXPECT_STREQ(bytes.c_str(), "###EDCF-0b8c3f4e-1111-4222-8333-944455556666");
        EXPECT_EQ(bytes.substr(512, text.size()), text);
        if (c.blocks > 1)
            EXPECT_STREQ(bytes.c_str() + 65536 * c.blocks, "###EDCF-BACKPOINTER-2");
        else
            EXPECT_EQ(file_text(dir.path() + "/unused").size(), 0u);

        // GNU tar reads the entry back as the EDCF's text.
        std::string listing;
        EXPECT_EQ(shell_edcf("cd " + dir.path() + " && tar -tvf " + tape, &listing), 0) << listing;
        EXPECT_NE(listing.find("###EDCF-0b8c3f4e-1111-4222-8333-944455556666"), std::string::npos)
            << listing;
        const std::string out = dir.path() + "/x" + std::to_string(round);
        std::string ignored;
        ASSERT_EQ(shell_edcf("mkdir " + out + " && cd " + out + " && tar -xf " + tape, &ignored), 0)
            << ignored;
        EXPECT_EQ(file_text(out + "/###EDCF-0b8c3f4e-1111-4222-8333-944455556666"), text);
        // Tar must extract without a word. With 65024 bytes the entry fills the tape file
        // completely, so no zero blocks follow it, and even that may bring no complaint.
        EXPECT_EQ(ignored, "");
        // Offset 156 of a tar header holds the type, where the character 0 means a regular file.
        EXPECT_EQ(bytes[156], '0');

        std::fclose(s->edcf);
        s->edcf = nullptr;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        // The server is killed and waited for before the next row starts its own with another tape
        // file.
        active->signal(SIGKILL);
        int status = 0;
        active->wait_exit(&status);
    }
}

} // namespace
