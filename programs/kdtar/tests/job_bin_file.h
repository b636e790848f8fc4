// A job's bin file as the scheduler leaves it for the program it runs.
#ifndef KDTAR_TESTS_JOB_BIN_FILE_H
#define KDTAR_TESTS_JOB_BIN_FILE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/security/encryption_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd_test
{

// The job id of type, with a restart context uuid when given (a backup's).
inline void write_job_bin(const char *id, int type, const uu_uuid *restart)
{
    rj_job *j = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__make_shell(type, &j, &err)) << std::hex << err;
    j->id = tx__malloc_and_copy("DVrj/job id", id);
    int user = 0;
    ASSERT_TRUE(rj__decode_jobid(id, &user, j->seq, &err)) << std::hex << err;
    if (type == RJ_TYPE_BACKUP) {
        if (j->type_data == nullptr)
            j->type_data = mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data));
        if (restart != nullptr) static_cast<rj_bu_data *>(j->type_data)->restart_uuid = *restart;
    }
    char path[1024];
    EXPECT_TRUE(dvx__write_job_bin(j, path, sizeof path, &err)) << std::hex << err;
    rj__free(&j);
}

// A Tervane-backup job id for the database piece its fields name, as the
// proxy makes it for the database's module.
struct DatabasePiece {
    const char *piece, *db_name;
    uint32_t db_id, copy;
    int32_t content; // 1 full, 2 incremental, 3 archivelog, 4 autobackup
};
inline void write_database_job_bin(const char *id, const DatabasePiece &p)
{
    rj_job *j = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_DB_BACKUP, &j, &err)) << std::hex << err;
    j->id = tx__malloc_and_copy("DVrj/job id", id);
    int user = 0;
    ASSERT_TRUE(rj__decode_jobid(id, &user, j->seq, &err)) << std::hex << err;
    auto *tb = static_cast<rj_tb_data *>(mm__calloc("DVrj/tb job data", 1, sizeof(rj_tb_data)));
    ASSERT_NE(tb, nullptr);
    std::snprintf(tb->file_name, sizeof tb->file_name, "%s", p.piece);
    std::snprintf(tb->db_name, sizeof tb->db_name, "%s", p.db_name);
    tb->db_id = p.db_id;
    tb->copy_number = p.copy;
    tb->file_type = p.content;
    j->type_data = tb;
    char path[1024];
    EXPECT_TRUE(dvx__write_job_bin(j, path, sizeof path, &err)) << std::hex << err;
    rj__free(&j);
}

// A backup job id whose job encrypts under key (named by its algorithm and
// hash, as the scheduler names the client's current key).
inline void write_encrypting_job_bin(const char *id, const qse_key &key)
{
    rj_job *job = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &job, &err)) << std::hex << err;
    job->id = tx__malloc_and_copy("DVrj/job id", id);
    int user = 0;
    ASSERT_TRUE(rj__decode_jobid(job->id, &user, job->seq, &err)) << std::hex << err;
    job->encryption = QSE_STATE_ON;
    job->algorithm = key.algorithm;
    std::memcpy(job->keyhash, key.hash, sizeof job->keyhash);
    char path[1024];
    EXPECT_TRUE(dvx__write_job_bin(job, path, sizeof path, &err)) << std::hex << err;
    rj__free(&job);
}

} // namespace kd_test

#endif
