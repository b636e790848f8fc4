// A test fixture that owns one text list of the calling thread's text module.
#ifndef KD_PLATFORM_TESTS_TEXT_LIST_FIXTURE_H
#define KD_PLATFORM_TESTS_TEXT_LIST_FIXTURE_H

#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd_test
{

// Tests share one list pointer that starts null; the first add creates the list. TearDown frees it
// before tx__term ends the module for the thread.
class TextListFixture : public ::testing::Test
{
  protected:
    void SetUp() override { tx__init(); }
    void TearDown() override
    {
        tx__free_text_list(&list_);
        tx__term();
    }

    void fill(const std::vector<std::string> &entries)
    {
        // A failed ASSERT leaves only this helper, not the calling test. Starting err at -1 shows
        // that a successful add writes 0.
        for (const auto &e : entries) {
            int err = -1;
            ASSERT_EQ(tx__add_to_text_list(&list_, e.c_str(), 0, &err), 1);
            ASSERT_EQ(err, 0);
        }
    }

    static std::vector<std::string> entries(const tx_text_list *l)
    {
        std::vector<std::string> out;
        // A null list gives an empty vector, just as an emptied list does.
        for (int i = 0; l != nullptr && i < l->count; i++)
            out.emplace_back(l->entries[i]);
        return out;
    }

    std::vector<std::string> entries() const { return entries(list_); }

    tx_text_list *list_ = nullptr;
};

} // namespace kd_test

#endif
