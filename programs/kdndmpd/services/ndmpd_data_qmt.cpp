// The data service's QMT session: the attach at KDN ARGS, the backup of a
// piece through the data connection, and the leave at DATA_STOP or
// DATA_ABORT. The archive engine gives the headers and the cipher.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/security/encryption_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/uuid.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_kdn_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"
#include "programs/archive/format/archive.h"

namespace
{

// The QMT block size when the options name none: 64 KiB.
constexpr int kDefaultBlockingFactor = 128;

int32_t g_backup_time = 0;

// The header of the piece or of an old-format block in record, made by the
// engine's codec without taking a record of the engine's own block: the
// piece's blocks do not pass through it.
bool make_header(char *record, const char *name, int32_t size, char type)
{
    const ndmpd_engine *e = ndmpdGetEngine();
    qtar_entry entry{};
    std::snprintf(entry.path, sizeof entry.path, "%.*s", QMT_PIECE_COMPARED, name);
    entry.mode = 0777;
    entry.mtime = g_backup_time;
    entry.size = size;
    if (e->qtar__start_header(&entry, entry.path, record) != record) return false;
    record[QTAR_OFF_TYPEFLAG] = type;
    qtar__set_checksum(record);
    return true;
}

int piece_header(void *cookie, const char *name, int32_t size, char type)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    std::vector<char> block(cxt->data->block_size);
    return make_header(block.data(), name, size, type) &&
           cxt->data->block_write(reinterpret_cast<unsigned char *>(block.data()),
                                  cxt->data->block_size);
}

int block_header(void *, unsigned char *at, const char *name, int32_t size)
{
    char *record = reinterpret_cast<char *>(at);
    if (make_header(record, name, size, LF_TRVQMT_V1)) return 1;
    tio__printf(7, "Error: QMT block header location is incorrect (h = 0x%lX, blk = 0x%lX)\n",
                0ul, reinterpret_cast<unsigned long>(at));
    return 0;
}

int pass_block(void *cookie, unsigned char *block, uint32_t size)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    return cxt->data->block_write != nullptr && cxt->data->block_write(block, size);
}

int cipher_block(void *, const unsigned char *in, unsigned char *out, uint32_t size, int *err)
{
    qse_key key{};
    const unsigned char *record = kd::qtar::settings_key(qtar__engine_settings(), sizeof key);
    if (record == nullptr) {
        *err = QSE_ERR_ENCIPHER;
        return 0;
    }
    std::memcpy(&key, record, sizeof key);
    const int ok = qse__encrypt_block(key, static_cast<int>(size), in, out, err);
    std::memset(&key, 0, sizeof key);
    return ok;
}

// The next size bytes of the archive, record by record; 0 at its end.
int read_records(void *, unsigned char *block, uint32_t size)
{
    for (uint32_t off = 0; off < size; off += QTAR_RECORD) {
        char *r = qtar__current_record();
        if (r == nullptr) return 0;
        std::memcpy(block + off, r, QTAR_RECORD);
        qtar__use_records(r + QTAR_RECORD - 1);
    }
    return 1;
}

int decipher_block(void *, const unsigned char *in, unsigned char *out, uint32_t size, int *err)
{
    qse_key key{};
    const unsigned char *record = kd::qtar::settings_key(qtar__engine_settings(), sizeof key);
    if (record == nullptr) {
        *err = QSE_ERR_DECIPHER;
        return 0;
    }
    std::memcpy(&key, record, sizeof key);
    const int ok = qse__decrypt_block(key, static_cast<int>(size), in, out, err);
    std::memset(&key, 0, sizeof key);
    return ok;
}

// The data service's own check for the QMT side: its session, and while a
// piece's loop runs, an operation that is no longer running (a DATA_ABORT
// or a failed connection served anywhere inside the piece halts it, which
// the piece must see at its next check, not only at the check that served
// it).
int qmt_shmchk(void)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || kd::ndmpd::qmt_session().term_pending) return 0;
    if (!kd::ndmpd::svc_datashmchk()) return 0;
    // After the piece (DATA_STOP's leave) the operation is halted as it
    // should be.
    if (!kd::ndmpd::qmt_session().busy) return 1;
    if (kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE) == NDMPD_DATA_HALTED) return 0;
    // Inside a QMT mover, a mover halted by the DMA (or by a tape error)
    // ends the piece now, not at its next block, which may be long in
    // coming.
    if (kd::ndmpd::mover_qmt_local(cxt) &&
        kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_MOVER_STATE) == NDMPD_MOVER_HALTED) {
        tio__printf(3, "svc_datashmchk:    mover ended session\n");
        return 0;
    }
    return 1;
}

} // namespace

namespace kd::ndmpd
{

int data_qmt_extract(void *entry, int *result)
{
    const auto *e = static_cast<const qtar_read_entry *>(entry);
    // The current format's data starts at the block after its header.
    if (e->typeflag == LF_TRVQMT_V2 && ndmpdGetEngine()->qtar__records_used != nullptr &&
        ndmpdGetEngine()->qtar__records_used() > 0)
        qtar__use_records(qtar__block_end() - 1);
    const bt_settings *bs = ndmpdDataSettings();
    const qtar_engine_settings *s = qtar__engine_settings();
    const bool engine_cipher = bs->encrypt && bs->encrypt_kind == 1 && s->encrypt;
    const qmt_archive_io io{nullptr, nullptr, nullptr, read_records,
                            engine_cipher ? decipher_block : nullptr};
    int status = QMT_STATUS_FAILED;
    QmtSession &q = qmt_session();
    q.busy = true;
    shmem_extract_archive(&io, e->q.path, e->typeflag, bs->label_version, &status);
    data_qmt_unwind(ndmpdSvcGetCxt(0));
    *result = status;
    return status != 0;
}

bool data_qmt_init(uint32_t *value, int *err)
{
    const qtar_engine_settings *s = qtar__engine_settings();
    tio__printf(0, "dsinit:    the QMT shared memory ID is %s\n", s->shm_id);
    const int factor = s->blocking_factor > 0 ? s->blocking_factor : kDefaultBlockingFactor;
    char text[256];
    if (!shmem_init(s->shm_id, factor, s->debug, qmt_shmchk, err)) {
        tio__printf(7, "dsinit: shmem_init failed - %s\n", error_text(*err, text, sizeof text));
        return false;
    }
    int flag = 0, again = 1;
    while (again) {
        if (!shmem_check_encryption(&flag, &again, err)) {
            tio__printf(7, "dsinit: shmem_check_encryption failed - %s\n",
                        error_text(*err, text, sizeof text));
            return false;
        }
    }
    *value = static_cast<uint32_t>(flag);
    return true;
}

int data_qmt_backup(ndmpd_svc_context *cxt, int32_t backup_time)
{
    g_backup_time = backup_time;
    const bt_settings *bs = ndmpdDataSettings();
    uu_uuid u{};
    int err = 0;
    unsigned char uuid[16] = {};
    if (bs->arch_uuid[0] != 0 && uu__from_string(&u, bs->arch_uuid, &err))
        std::memcpy(uuid, &u, sizeof uuid);
    shmem_set_ids(uuid, first_section_oid());
    const qtar_engine_settings *s = qtar__engine_settings();
    const bool engine_cipher = bs->encrypt && bs->encrypt_kind == 1 && s->encrypt;
    const qmt_archive_io io{cxt, piece_header, block_header, pass_block,
                            engine_cipher ? cipher_block : nullptr};
    int status = QMT_STATUS_FAILED;
    QmtSession &q = qmt_session();
    q.busy = true;
    shmem_backup_loop(&io, &status);
    q.busy = false;
    // The piece ends in a block of zeros, which a reader takes as its end
    // without reading past it.
    if (status == 0) {
        std::vector<unsigned char> zeros(cxt->data->block_size);
        if (!cxt->data->block_write(zeros.data(), cxt->data->block_size))
            status = QMT_STATUS_FAILED;
    }
    data_qmt_unwind(cxt);
    return status;
}

void data_qmt_unwind(ndmpd_svc_context *cxt)
{
    QmtSession &q = qmt_session();
    q.busy = false;
    // A DATA_ABORT served inside the piece's loop left the area to here.
    if (q.term_pending) {
        q.term_pending = false;
        data_qmt_leave(cxt, "svc_dataabort");
        // A DATA_STOP served there too.
        data_qmt_end(cxt);
    }
}

void data_qmt_leave(ndmpd_svc_context *cxt, const char *who)
{
    (void)cxt;
    if (!shmem_attached()) return;
    QmtSession &q = qmt_session();
    if (q.busy) {
        q.term_pending = true;
        return;
    }
    if (qmt_get<int32_t>(q.area, QMT_OPERATION) == QMT_OP_BACKUP)
        shmem_set_ids(nullptr, first_section_oid());
    int err = 0;
    if (!shmem_term(&err)) {
        char text[256];
        tio__printf(7, "%s:    can't detach from QMT shared memory area - %s\n", who,
                    error_text(err, text, sizeof text));
    }
}

void data_qmt_end(ndmpd_svc_context *cxt)
{
    if (mover_qmt_local(cxt)) return mover_qmt_end(cxt, false);
    if (cxt == nullptr || cxt->mode != NDMPD_SHM_MODE_DATA || shmem_attached() ||
        field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE) != NDMPD_DATA_IDLE)
        return;
    *byte_at(cxt->area, NDMPD_SA_QMT_SESSION) = 0;
}

} // namespace kd::ndmpd
