// What the type-data tests share: a type's operations driven through its
// table entry (encode, decode, text, read lines) and a mutation run of its
// decoder.
#ifndef KD_CORE_JOBS_TESTS_TYPE_DATA_H
#define KD_CORE_JOBS_TESTS_TYPE_DATA_H

#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kd_test
{

class TypeData : public Jobs
{
  protected:
    int type = 0;
    std::vector<void *> data;

    const rj_type_ops *ops() const { return rj__type_ops(type); }
    void TearDown() override
    {
        for (void *d : data)
            ops()->free(&d);
        Jobs::TearDown();
    }
    void *keep(void *d)
    {
        data.push_back(d);
        return d;
    }

    // A text list of entries (the record that takes it frees it), and the
    // entries of one.
    static tx_text_list *list(std::vector<const char *> entries)
    {
        tx_text_list *l = nullptr;
        int err = 0;
        for (const char *e : entries)
            tx__add_to_text_list(&l, e, 0, &err);
        return l;
    }
    static std::vector<std::string> entries(const tx_text_list *l)
    {
        std::vector<std::string> out;
        for (int i = 0; l != nullptr && i < l->count; i++)
            out.push_back(l->entries[i]);
        return out;
    }

    std::vector<unsigned char> encode(void *d, int version)
    {
        int err = 0;
        int n = ops()->len(d, version, &err);
        EXPECT_EQ(err, 0);
        std::vector<unsigned char> out(n);
        unsigned char *cursor = out.data();
        EXPECT_TRUE(ops()->hton(n, d, &cursor, version, &err)) << std::hex << err;
        EXPECT_EQ(cursor, out.data() + n);
        return out;
    }

    // A decoded record (kept), or null with *err.
    void *decode(const std::vector<unsigned char> &bytes, int *err)
    {
        const unsigned char *cursor = bytes.data();
        int remaining = (int)bytes.size();
        void *d = nullptr;
        if (!ops()->ntoh(&cursor, &remaining, &d, err)) {
            EXPECT_EQ(cursor, bytes.data());
            EXPECT_EQ(d, nullptr);
            return nullptr;
        }
        EXPECT_EQ(remaining, 0);
        return keep(d);
    }

    std::string text(void *d)
    {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        int err = 0;
        EXPECT_TRUE(ops()->write(d, f, &err));
        fclose(f);
        std::string out(buf, size);
        free(buf);
        return out;
    }

    // Reads text line by line (newlines dropped) into a new kept record.
    void *read(const std::string &lines)
    {
        void *d = nullptr, *cxt = nullptr;
        std::istringstream in(lines);
        std::string line;
        int err = 0;
        while (std::getline(in, line))
            EXPECT_TRUE(ops()->read(&d, &cxt, line.c_str(), &err)) << line;
        ops()->free_cxt(&cxt);
        return d != nullptr ? keep(d) : nullptr;
    }

    // Feeds mutations of a good form to the decoder, each in a buffer of
    // exactly its size (the sanitizer sees any read past it): bytes flipped,
    // the total changed, strings unterminated, cuts. Every outcome must be a
    // record or one of the allowed codes.
    void mutate(const std::vector<unsigned char> &good, int own_code)
    {
        std::mt19937 rng(51);
        for (int round = 0; round < 3000; round++) {
            std::vector<unsigned char> w = good;
            switch (round % 4) {
            case 0:
                for (int k = 0; k < 1 + (int)(rng() % 4); k++)
                    w[rng() % w.size()] ^= (unsigned char)(1u << (rng() % 8));
                break;
            case 1:
                w[4 + rng() % 4] = (unsigned char)rng();
                break;
            case 2:
                for (auto &b : w)
                    if (b == 0 && rng() % 3 == 0) b = 'x';
                break;
            case 3:
                w.resize(rng() % w.size());
                break;
            }
            auto *heap = static_cast<unsigned char *>(std::malloc(w.empty() ? 1 : w.size()));
            std::copy(w.begin(), w.end(), heap);
            const unsigned char *cursor = heap;
            int remaining = (int)w.size(), err = 0;
            void *d = nullptr;
            if (ops()->ntoh(&cursor, &remaining, &d, &err))
                ops()->free(&d);
            else
                EXPECT_TRUE(err == own_code || err == RJ_ERR_BAD_VERSION || err == RJ_ERR_NO_MEMORY)
                    << std::hex << err << " round " << std::dec << round;
            std::free(heap);
        }
    }
};

} // namespace kd_test

#endif
