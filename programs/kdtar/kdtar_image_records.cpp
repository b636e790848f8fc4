// The catalog's backup image record of the image being written.
#include <cstring>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/kdtar_device_ops.h"

// Returns 1 when the flag is set or was set already, and 0 after an error has been reported.
extern "C" int qtar__mark_image_encrypted(int32_t oid)
{
    qdb_rhandle *h = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &h, &err)) {
        cverror("can't read archive record for oid %d - %s\n", oid, er__get_error(err));
        return 0;
    }
    std::vector<unsigned char> record(QDB_ARCHIVE_LEN);
    int len = 0, ok = 1;
    // A record that ends before the whole flags word counts as a failed read, so flags are never
    // built from bytes that weren't delivered.
    if (!qdb__read_object(h, QDB_ARCHIVE, oid, record.data(), QDB_ARCHIVE_LEN, &len, &err) ||
        len < QDB_ARC_FLAGS + 4) {
        cverror("can't read archive record for oid %d - %s\n", oid, er__get_error(err));
        ok = 0;
    } else {
        int32_t flags = 0;
        std::memcpy(&flags, record.data() + QDB_ARC_FLAGS, sizeof flags);
        // The update is skipped when the bit is already there, so repeated calls don't write
        // again. Otherwise the bit is added to the flags just read, which keeps the others.
        if (!(flags & QDB__QMTENCRYPTED_AF)) {
            qdb_item_value value{};
            value.words[0] = flags | QDB__QMTENCRYPTED_AF;
            if (!qdb__update_object(h, QDB_ARCHIVE, oid, QDB_ITEM_FLAGS, &value, 0, &err)) {
                cverror("can't update archive record for oid %d - %s\n", oid, er__get_error(err));
                ok = 0;
            }
        }
    }
    // The disconnect has its own error variable and doesn't change ok: the result speaks of the
    // record only.
    int err2 = 0;
    qdb__disconnect_db_host(h, &err2);
    return ok;
}
