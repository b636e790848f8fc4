// The backup driver's part of a checkpoint: what a checkpoint taken while
// an image is being written keeps of it (labels, history, the image's file
// number and time, each entry's status and volumes), read back as a
// restarted session does, in a scratch administrative directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/objects/tests/objects_fixture.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_backup_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

const char kRestartUuid[] = "5a1d0c3e-7777-4888-9999-aaaabbbbcccc";

std::vector<std::string> texts(const tx_text_list *l)
{
    std::vector<std::string> out;
    for (int i = 0; l != nullptr && i < l->count; ++i)
        out.emplace_back(l->entries[i]);
    return out;
}

class BackupRestart : public kd_test::Objects
{
  protected:
    qtar_bdf bdf{};

    void SetUp() override
    {
        Objects::SetUp();
        qtarndmp__reset_session();
        qtarndmp__reset_backup();
        qtarndmp_session *s = qtarndmp__session();
        ASSERT_EQ(qtarndmp__temp_dir(s->temp_dir, sizeof s->temp_dir), 0);
        std::snprintf(s->restart_uuid, sizeof s->restart_uuid, "%s", kRestartUuid);
        // No drive stands behind these labels: a drive record an earlier
        // test left with positioning on would have the label ask a closed
        // device for its position and end the process.
        *qtar__drive() = qtar_drive{};
        qtar__label_reset();
        qtar__set_label_device(&uu__nil, nullptr, 0, 0);
        ASSERT_EQ(qtar__parse_bdf_text("b.bdf", "+/a\n+/b\n+/c\n", QTAR_NAMETYPE_UNIX, 0, &bdf), 3);
        kd::qtar::session().bdf = &bdf;
    }
    void TearDown() override
    {
        kd::qtar::free_checkpoint_data(kd::qtar::backup_state());
        kd::qtar::backup_state() = kd::qtar::BackupState{};
        kd::qtar::session().bdf = nullptr;
        qtar__free_bdf(&bdf);
        qtar__label_reset();
        *qtar__drive() = qtar_drive{};
        // The job's restart context outlives an entry, so the reset keeps it;
        // left bound, the next test's exit would delete its files.
        qtarndmp__backup()->job_context = rre_context{};
        qtarndmp__backup()->has_restart_uuid = 0;
        qtarndmp__reset_backup();
        qtarndmp__reset_session();
        Objects::TearDown();
    }
    qtar_bdf_entry *entry(int n)
    {
        qtar_bdf_entry *e = bdf.entries;
        while (n-- > 0)
            e = e->next;
        return e;
    }
};

TEST_F(BackupRestart, ACheckpointBringsBackTheImageAndItsEntries)
{
    kd::qtar::BackupState &b = kd::qtar::backup_state();
    // An image of level 3 on its fourth file, two volumes into its history.
    qtar_label_source *src = qtar__label_source();
    std::strcpy(src->volume_id, "VOL001");
    std::strcpy(src->owner, "oper");
    std::strcpy(src->client, "filer");
    std::strcpy(src->image_uuid, "0b8c3f4e-1111-4222-8333-944455556666");
    src->create_time = 1700000000;
    src->level = 3;
    qtar__label_session()->file_number = 4;
    char *label = volume_label_make(QTAR_LABEL_MAKE_BACKUP);
    std::memcpy(b.first_label, label, QVL_LABEL_SIZE);
    qvl__label_set_text(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT, "VOL002");
    qtar__set_volume_id("VOL002");
    const std::string current(label, QVL_LABEL_SIZE);
    b.create_time = 1700000000;
    b.dates_level = 3;
    // Mid-loop the driver's own value is not combined yet: the entries done
    // (0, then 2) give it.
    b.combined = -1;
    int err = 0;
    for (const char *id : {"VOL001", "VOL002"}) {
        qtar_history_entry h{};
        std::strcpy(h.volume_id, id);
        std::strcpy(h.owner, "oper");
        std::strcpy(h.description, "/etc/b.bdf");
        std::strcpy(h.tag, id[5] == '1' ? "T1" : "T2");
        ASSERT_TRUE(qtar__history_add(&h, "test/history", &err));
    }
    const int statuses[] = {0, 2, -1};
    const int completion[] = {QTAR_PATH_STARTED | QTAR_PATH_COMPLETED,
                              QTAR_PATH_STARTED | QTAR_PATH_COMPLETED, QTAR_PATH_STARTED};
    for (int i = 0; i < 3; ++i) {
        entry(i)->status = statuses[i];
        entry(i)->completion = completion[i];
    }
    ASSERT_TRUE(tx__add_to_text_list(&entry(0)->volumes, "VOL001", 0, &err));
    ASSERT_TRUE(tx__add_to_text_list(&entry(0)->volumes, "T1", 0, &err));
    ASSERT_TRUE(tx__add_to_text_list(&entry(1)->volumes, "VOL002", 0, &err));

    // The image's section on VOL001 ended at 448 KB; VOL002's is being
    // written.
    kd::qtar::Session &ks = kd::qtar::session();
    ks.sections = {{11, 21, 0}, {12, 22, 0}};
    ks.section_kb = {448};

    kd::qtar::install_checkpoint_hook();
    np_mover_state state{};
    state.bytes_moved = 655360;
    state.record_number = 10;
    ASSERT_EQ(qtarndmp__backup()->take_checkpoint(&state), 0);

    // A new session knows nothing of it until the checkpoint is read.
    kd::qtar::free_checkpoint_data(b);
    b = kd::qtar::BackupState{};
    qtar__label_reset();
    qtar__set_label_device(&uu__nil, nullptr, 0, 0);
    qtar__label_session()->file_number = 0;
    for (int i = 0; i < 3; ++i) {
        entry(i)->status = -1;
        entry(i)->completion = 0;
        tx__free_text_list(&entry(i)->volumes);
    }
    ks.sections.clear();
    ks.section_kb.clear();
    qtarndmp__reset_backup();
    rre_context context{};
    ASSERT_TRUE(uu__from_string(&context.uuid, kRestartUuid, &err));
    qtarndmp__backup()->driver = &b.checkpoint;
    ASSERT_EQ(qtarndmp__read_checkpoint(&context, 3), 0);
    kd::qtar::apply_checkpoint(b);

    EXPECT_EQ(qtar__label_session()->file_number, 4);
    EXPECT_EQ(b.create_time, 1700000000);
    EXPECT_EQ(b.dates_level, 3);
    EXPECT_EQ(b.combined, 100);
    EXPECT_STREQ(qtar__volume_id(), "VOL002");
    ASSERT_NE(qtar__current_label(), nullptr);
    EXPECT_EQ(std::string(qtar__current_label(), QVL_LABEL_SIZE), current);
    // Later labels of the image are made from the first one.
    EXPECT_STREQ(qtar__label_source()->volume_id, "VOL001");
    EXPECT_STREQ(qtar__label_source()->image_uuid, "0b8c3f4e-1111-4222-8333-944455556666");
    EXPECT_EQ(qtar__label_source()->level, 3);
    std::vector<std::string> history;
    for (const qtar_history_entry *h = qtar__history_list(); h != nullptr; h = h->next)
        history.push_back(std::string(h->volume_id) + "/" + h->tag + "/" + h->description);
    EXPECT_EQ(history, (std::vector<std::string>{"VOL001/T1//etc/b.bdf", "VOL002/T2//etc/b.bdf"}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry(i)->status, statuses[i]);
        EXPECT_EQ(entry(i)->completion, completion[i]);
    }
    EXPECT_EQ(texts(entry(0)->volumes), (std::vector<std::string>{"VOL001", "T1"}));
    EXPECT_EQ(texts(entry(1)->volumes), (std::vector<std::string>{"VOL002"}));
    EXPECT_TRUE(texts(entry(2)->volumes).empty());
    // The exit closes and sizes the earlier volume's section too (the
    // current one joins with the label event, which this catalog-less
    // session does not record).
    std::vector<std::pair<int32_t, int32_t>> sections;
    for (const kd::qtar::SectionRecord &r : ks.sections)
        sections.emplace_back(r.volume_oid, r.section_oid);
    EXPECT_EQ(sections, (std::vector<std::pair<int32_t, int32_t>>{{11, 21}}));
    EXPECT_EQ(ks.section_kb, std::vector<uint64_t>{448});
}

} // namespace
