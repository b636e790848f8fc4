// The library client's element state text with the volume catalog: what a
// cartridge's catalog record says of its space and expiry, from the
// catalog the real service daemon serves.
#include "core/media/tests/device_manager_fixture.h"

#include "core/media/internal/library_client_internal.h"
#include "core/media/library_manager.h"
#include "platform/memory/memory.h"

#include <ctime>

namespace
{

// Checks how qlm__state_to_text words a cartridge's space and expiry when it is given a catalog
// connection. SetUp starts the catalog and puts a hand-built handle in slot 0, so no library is
// opened. The test stores one volume record per row, points an element state at it by object id
// and compares the text. TearDown closes the handle before qlm__term, which refuses to run while a
// slot is in use.
class StateTextCatalog : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        start_catalog();
        ASSERT_EQ(qlm__init(), QLM_VERSION);
        auto *h = static_cast<qlm_handle *>(mm__calloc("CVqlm/open/handle", 1, sizeof(qlm_handle)));
        h->counts[LM_SE] = 10;
        h->counts_valid = h->info_valid = true;
        kd::qlm::state()->slots[0] = h;
    }
    void TearDown() override
    {
        int err = 0;
        qlm__close(0, &err);
        qlm__term(&err);
        DeviceManager::TearDown();
    }
};

TEST_F(StateTextCatalog, SpaceAndExpiryComeFromTheVolumeRecord)
{
    const int32_t now = int32_t(time(nullptr));
    const int32_t later = now + 86400 * 30;
    char when[96];
    // The expected date is built in local time, so the row holds in whatever time zone the test
    // runs.
    time_t t = later;
    struct tm tm {
    };
    localtime_r(&t, &tm);
    std::snprintf(when, sizeof when, "expires %04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    struct Row {
        uint32_t kb_low, kb_high;
        int32_t expire;
        char content_managed;
        std::string desc;
    };
    // The space is a 64-bit count in two halves: high 1 and low 5 give 4294967296 + 5 =
    // 4294967301. With QDB_KB_UNKNOWN in the high half no figure appears, and an expired volume
    // shows neither space nor date.
    const Row rows[] = {
        {1, QDB_KB_UNKNOWN, later, 0, std::string("volume VOL001, full, ") + when},
        {1234, 0, 2147310847, 0, "volume VOL001, 1234 kb remaining, never expires"},
        {0, QDB_KB_UNKNOWN, now - 60, 0, "volume VOL001, expired"},
        {5, 1, 0, 'C', "volume VOL001, 4294967301 kb remaining, content manages reuse"},
    };
    for (const Row &r : rows) {
        int32_t oid = catalog_volume([&](unsigned char *v) {
            std::strcpy(reinterpret_cast<char *>(v + QDB_VOL_VOLUME_ID), "VOL001");
            put32(v, QDB_VOL_KB_REMAINING, int32_t(r.kb_low));
            put32(v, QDB_VOL_KB_REMAINING + 4, int32_t(r.kb_high));
            put32(v, 104, r.expire);
            v[256] = uint8_t(r.content_managed);
        });
        lm_element_state s{};
        s.flags = LM_ES_VALID;
        std::strcpy(s.volume_id, "VOL001");
        s.u.oid = uint32_t(oid);
        char name[64], desc[LM_STATE_TEXT_SIZE];
        int err = 0;
        ASSERT_TRUE(qlm__state_to_text(0, &s, 0, name, desc, 0, catalog, &err)) << std::hex << err;
        // The std::string on the right makes this compare characters, not addresses.
        EXPECT_EQ(desc, r.desc);
    }
    // A record the catalog does not have adds nothing.
    lm_element_state gone{};
    gone.flags = LM_ES_VALID;
    gone.u.oid = 999999;
    char name[64], desc[LM_STATE_TEXT_SIZE];
    int err = 0;
    // A failed lookup still returns true.
    ASSERT_TRUE(qlm__state_to_text(0, &gone, 0, name, desc, 0, catalog, &err)) << std::hex << err;
    EXPECT_STREQ(desc, "occupied");
}

} // namespace
