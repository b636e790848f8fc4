/* What the index database tests share: a fixture with the module
 * initialised, a scratch directory and a trace collector, and helpers that
 * read and patch the raw bytes of a database file. */
#ifndef KD_CORE_CATALOG_INDEX_TESTS_SUPPORT_H
#define KD_CORE_CATALOG_INDEX_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/logs/terminal_output.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

/* Big-endian word of a byte string at an offset. */
inline uint32_t be32_at(const std::string &bytes, size_t offset)
{
    return kd::qix::get_be32(reinterpret_cast<const unsigned char *>(bytes.data()) + offset);
}

inline void put_be32_at(std::string &bytes, size_t offset, uint32_t value)
{
    kd::qix::put_be32(reinterpret_cast<unsigned char *>(bytes.data()) + offset, value);
}

/* Overwrites bytes of a file in place. */
inline void patch_file(const std::string &path, size_t offset, const std::string &bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    put_be32_at(s, 0, v);
    return s;
}

/* Collected trace messages and standard output lines of the thread. */
struct Captured {
    std::vector<std::string> trace;
    std::string out;
};

inline Captured *&captured()
{
    static Captured *c = nullptr;
    return c;
}

inline void collect_trace(int, void *arg, const char *text)
{
    static_cast<Captured *>(arg)->trace.push_back(text);
}

inline int collect_output(int level, const char *, const char *text)
{
    if (captured() != nullptr && level >= 2 && level <= 5) captured()->out += text;
    return static_cast<int>(std::strlen(text));
}

/* The module initialised, traces and standard output collected, and a
 * scratch directory. */
class IndexTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qix__init();
        qix__set_wt_callback(0, &cap_, collect_trace);
        captured() = &cap_;
        static const tio__callbacks callbacks = {collect_output, nullptr};
        tio__set_callback(&callbacks);
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        captured() = nullptr;
        if (auto *s = kd::qix::state()) s->alloc_fault = nullptr;
        qix__term();
    }

    std::string path(const std::string &leaf = "indices.cur") const { return dir_ / leaf; }

    /* A new database at path() (default block size), closed again. */
    void make_db(const std::string &p)
    {
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__open(p.c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0, &fh, &err)) << err;
        ASSERT_TRUE(qix__close(fh, &err)) << err;
    }

    /* A new database at p, opened again with flags. */
    qix__fh *fresh_db(const std::string &p, int flags)
    {
        make_db(p);
        return open_db(p, flags);
    }

    qix__fh *open_db(const std::string &p, int flags)
    {
        qix__fh *fh = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__open(p.c_str(), flags, 0, &fh, &err)) << std::hex << err;
        return fh;
    }

    /* A new record of type and rx (0: one is given) with length data bytes
     * filled with fill, placed and written. */
    int write_record(qix__fh *fh, int rx, int length, int type = QIX_RT_DIRECTORY,
                     unsigned char fill = 0x5a)
    {
        qix__imrec *rec = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__fabricate_imrec(fh, type, rx, length, &rec, &err));
        std::memset(rec->data, fill, static_cast<size_t>(length));
        EXPECT_TRUE(qix__write_imrec(rec, &err)) << std::hex << err;
        int got = rec->self_rx;
        qix__free_imrec(&rec, nullptr);
        return got;
    }

    /* Releases the record of rx. */
    void release_record(qix__fh *fh, int rx)
    {
        qix__imrec *rec = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__read_imrec(fh, QIX_RT_ANY, rx, &rec, &err)) << std::hex << err;
        ASSERT_TRUE(qix__unassign(rec, &err)) << std::hex << err;
        qix__free_imrec(&rec, nullptr);
    }

    /* The free extents of the table, as {start, length}. */
    static std::vector<std::pair<uint32_t, uint32_t>> free_extents(qix__fh *fh)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        qix__extent e = {};
        while (qix__bat_extent_next(fh, &e))
            if (!e.in_use) out.emplace_back(e.start, e.length);
        return out;
    }

    /* The checksum the table gives and the one the header keeps. */
    static void expect_checksum_kept(qix__fh *fh)
    {
        EXPECT_EQ(kd::qix::reloc_checksum(fh->reloc), kd::qix::hdr_word(fh, QIX_HDR_RELOC_CKSUM));
    }

    Captured cap_;
    ScratchDir dir_;
};

} // namespace kd_test

#endif
