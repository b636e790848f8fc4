// The database buffer: a data source that makes a stream of bytes writes
// one entry straight into the archive block.
#include <cstdio>
#include <cstring>

#include "programs/kdndmpd/engine/qtar_engine.h"

namespace
{

// Lets a data source write one archive entry in place: qtar__db_buffer_get puts a header in the
// block and lends out the bytes behind it, and qtar__db_buffer_release fills in the final size and
// uses the records. Between the two, the count may be lowered and the entry renamed. The one
// process-wide DbBuffer holds the open entry, so a second get fails until the first is released.
constexpr const char kPadName[] = "###PAD";

struct DbBuffer {
    bool assigned = false;
    qtar_entry entry{};
    // Points into the archive block itself, so the block must not be exchanged while the entry is
    // open.
    char *header = nullptr;
    int granted = 0;
};

DbBuffer &db()
{
    static DbBuffer d;
    return d;
}

bool name_ok(const char *name)
{
    // A null name counts as length 0 and is refused like an empty one.
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    return n >= 1 && n <= QTAR_DB_NAME_MAX;
}

int fail(int *err, int code)
{
    // The message texts are registered at the first failure on each thread, before its code is
    // handed out.
    static thread_local bool registered = false;
    if (!registered) {
        static const er_table_row rows[] = {QTAR_ENGINE_ERRORS(ER_TABLE_ROW){0, nullptr}};
        er__register("qtar", "KD archive engine", rows);
        registered = true;
    }
    *err = code;
    return 0;
}

} // namespace

extern "C" int qtar__db_buffer_get(const char *name, int count, char **buffer, int *granted,
                                   int *err)
{
    *err = 0;
    if (count < 0) return fail(err, QTAR_ERR_DB_BAD_COUNT);
    if (!name_ok(name)) return fail(err, QTAR_ERR_DB_BAD_NAME);
    DbBuffer &d = db();
    if (d.assigned) return fail(err, QTAR_ERR_DB_ASSIGNED);
    d.entry = qtar_entry{};
    std::snprintf(d.entry.path, sizeof d.entry.path, "%s", name);
    d.entry.mode = QTAR_MODE_REG | 0644;
    d.entry.mtime = qtar__engine_settings()->session_time;
    // A header alone in the last record of a block would leave its entry
    // no room: that record is padding instead.
    if (qtar__records_left() == 1)
        qtar__write_typed_record(nullptr, 0, kPadName, LF_PAD, nullptr, 0);
    char *header = qtar__start_header(&d.entry, name, nullptr);
    char *data = header != nullptr ? header + QTAR_RECORD : nullptr;
    // Covers both a missing header and a header with no data room behind it in this block.
    if (data == nullptr || qtar__block_end() - data <= 0) {
        qtar__fail(QTAR_EXIT_SYSTEM, "internal consistency error allocation record\n");
        return fail(err, QTAR_ERR_ENGINE_LEFT);
    }
    const long left = qtar__block_end() - data;
    d.header = header;
    // An entry cannot run over the block's end: with four records left, the header takes one and a
    // larger count is cut to the other three.
    d.granted = count < left ? count : static_cast<int>(left);
    d.assigned = true;
    *buffer = data;
    *granted = d.granted;
    return 1;
}

extern "C" int qtar__db_buffer_set_count(int n, int *err)
{
    *err = 0;
    DbBuffer &d = db();
    if (!d.assigned) return fail(err, QTAR_ERR_DB_NOT_ASSIGNED);
    if (n < 0 || n > d.granted) return fail(err, QTAR_ERR_DB_BAD_COUNT);
    // The grant only shrinks: after 100 is lowered to 40, a later 60 is refused. The header learns
    // the count at release.
    d.granted = n;
    return 1;
}

extern "C" int qtar__db_buffer_set_name(const char *name, int *err)
{
    *err = 0;
    DbBuffer &d = db();
    if (!d.assigned) return fail(err, QTAR_ERR_DB_NOT_ASSIGNED);
    if (!name_ok(name)) return fail(err, QTAR_ERR_DB_BAD_NAME);
    // Clearing the whole field first keeps the tail of a longer old name from showing behind a
    // shorter new one.
    std::memset(d.header + QTAR_OFF_NAME, 0, QTAR_LEN_NAME);
    std::memcpy(d.header + QTAR_OFF_NAME, name, std::strlen(name));
    std::snprintf(d.entry.path, sizeof d.entry.path, "%s", name);
    // The checksum covers the name, so it has to follow the change.
    qtar__set_checksum(d.header);
    return 1;
}

extern "C" int qtar__db_buffer_release(int *err)
{
    *err = 0;
    DbBuffer &d = db();
    if (!d.assigned) return fail(err, QTAR_ERR_DB_NOT_ASSIGNED);
    char size[12];
    // Eleven octal digits and the terminator fill the 12 bytes: 1000 becomes 00000001750.
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(d.granted));
    std::memcpy(d.header + QTAR_OFF_SIZE, size, sizeof size);
    d.entry.size = d.granted;
    qtar__finish_header(&d.entry, d.header);
    // The address is that of the last data byte, so a partly filled record is used whole. With a
    // count of 0 it would fall back into the header record, hence the test.
    if (d.granted > 0) qtar__use_records(d.header + QTAR_RECORD + d.granted - 1);
    d.assigned = false;
    d.header = nullptr;
    d.granted = 0;
    return 1;
}
