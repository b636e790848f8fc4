// The catalog's record of a database backup piece, made from the label of
// the piece's first section when its image is indexed.
#include <cstdint>
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"
#include "core/messaging/connection_manager.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

// Offsets of the piece record beyond the two the catalog names.
constexpr int kCopy = 517, kDbName = 518, kContent = 527, kHost = 532, kImage = 548, kSection = 564;

// The label's uuid field at into 16 bytes of network order (zeros when
// it holds none).
void put_uuid(unsigned char *to, const char *label, int at)
{
    char text[QVL_LW_UUID + 1];
    qvl__label_text(label, at, QVL_LW_UUID, text, sizeof text);
    uu_uuid id{}, net{};
    int err = 0;
    if (text[0] == 0 || !uu__from_string(&id, text, &err)) id = uu__nil;
    uu__to_network(&id, &net);
    std::memcpy(to, &net, sizeof net);
}

} // namespace

extern "C" void qtar__piece_record(const char *label, int32_t section_oid, unsigned char *record)
{
    std::memset(record, 0, QDB_QMTPIECE_LEN);
    char name[513];
    qvl__label_text(label, QVL_LB_DB_PIECE, 513, name, sizeof name);
    std::memcpy(record + QDB_QMT_PIECE_NAME, name, std::strlen(name));
    record[kCopy] = static_cast<unsigned char>(label[QVL_LB_DB_COPY]);
    char db[9];
    qvl__label_text(label, QVL_LB_DB_NAME, 9, db, sizeof db);
    std::memcpy(record + kDbName, db, std::strlen(db));
    record[kContent] = static_cast<unsigned char>(label[QVL_LB_DB_CONTENT]);
    const int32_t id = qvl__label_number(label, QVL_LB_DB_ID, QVL_LW_NUMBER);
    std::memcpy(record + QDB_QMT_DB_ID, &id, sizeof id);
    put_uuid(record + kHost, label, QVL_LB_CLIENT_UUID);
    put_uuid(record + kImage, label, QVL_LB_IMAGE_UUID);
    std::memcpy(record + kSection, &section_oid, sizeof section_oid);
}

extern "C" int qtar__update_piece_catalog(const char *label, int32_t section_oid, int *err)
{
    *err = 0;
    if (qvl__label_number(label, QVL_LB_SECTION, QVL_LW_NUMBER) > 1) {
        cvdebugnt("    SUC:  piece catalog only needs a record for first section of backup "
                  "image\n");
        return 1;
    }
    unsigned char record[QDB_QMTPIECE_LEN];
    qtar__piece_record(label, section_oid, record);
    qdb_rhandle *h = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_QMTPIECE, nullptr, &h, err)) return 0;
    const int ok = qdb__add_qmt_piece(h, record, err);
    int e = 0;
    if (!qdb__disconnect_db_host(h, &e) && ok)
        cvdebugnt("    SUC: cannot disconnect to piece database host - %s\n", er__get_error(e));
    return ok;
}
