// The archive block buffer: the engine's records live in place in the
// data service's exchange buffer, and a used-up block goes on through the
// service block exchange.
#include <cstdlib>
#include <cstring>

#include "core/messaging/message_output.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

struct Block {
    unsigned char *start = nullptr;
    unsigned char *current = nullptr;
    unsigned char *end = nullptr;
};

Block &block()
{
    static Block b;
    return b;
}

const ndmpd_data_record *data_record()
{
    const ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    return cxt != nullptr ? cxt->data : nullptr;
}

int block_bytes()
{
    const ndmpd_data_record *d = data_record();
    return d != nullptr ? static_cast<int>(d->records_per_block) * QTAR_RECORD : 0;
}

bool restoring()
{
    const ndmpd_data_record *d = data_record();
    return d != nullptr && d->restore_mode != 0;
}

} // namespace

extern "C" int qtar__get_block_buffer(int flag)
{
    unsigned char *buf = SvcndmpdGetBuf(flag);
    if (buf == nullptr) return 0;
    Block &b = block();
    b.start = b.current = buf;
    b.end = restoring() ? buf : buf + block_bytes();
    return 1;
}

extern "C" int qtar__next_block(int size)
{
    Block &b = block();
    if (b.start == nullptr || size < 0) return 0;
    // Once the engine has left, no more of the image goes or comes.
    if (qtar__exit_status() != 0) return 0;
    // The exchange writes or reads the block from where it is given: the
    // block's start, whatever was used of it.
    unsigned char *cur = b.start, *start = b.start, *end = b.end;
    if (!SvcndmpdNextBlock(&cur, static_cast<uint32_t>(size), &start, &end)) return 0;
    b.start = start;
    b.current = start;
    b.end = end;
    return 1;
}

extern "C" int qtar__set_block_buffer(unsigned char *area, int size)
{
    if (area == nullptr) return 0;
    Block &b = block();
    b.start = b.current = area;
    b.end = area + block_bytes();
    return qtar__next_block(size);
}

extern "C" char *qtar__current_record(void)
{
    Block &b = block();
    if (b.start == nullptr) return nullptr;
    // Not even what the block still holds: the engine that has left
    // returns, and writes or extracts nothing more on the way.
    if (qtar__exit_status() != 0) return nullptr;
    if (b.current == b.end && !qtar__next_block(block_bytes())) return nullptr;
    return reinterpret_cast<char *>(b.current);
}

extern "C" char *qtar__next_record(void)
{
    return qtar__current_record();
}

extern "C" int qtar__use_records(const char *last)
{
    Block &b = block();
    if (last == nullptr) return 0;
    const char *current = reinterpret_cast<const char *>(b.current);
    if (last < current) return 0;
    // The records up to the one that holds last, counted at once: a file's
    // data takes thousands of records per block.
    const size_t bytes = (static_cast<size_t>(last - current) / QTAR_RECORD + 1) * QTAR_RECORD;
    if (bytes > static_cast<size_t>(b.end - b.current)) {
        cverror("qtar__use_records: record beyond the end of the block\n");
        std::abort();
    }
    b.current += bytes;
    qtar__engine_settings()->bytes_since_position += static_cast<uint32_t>(bytes);
    SvcndmpdCountRecords(static_cast<uint32_t>(bytes / QTAR_RECORD));
    return 0;
}

extern "C" int qtar__records_used(void)
{
    const Block &b = block();
    return static_cast<int>((b.current - b.start) / QTAR_RECORD);
}

extern "C" int qtar__records_left(void)
{
    const Block &b = block();
    return static_cast<int>((b.end - b.current) / QTAR_RECORD);
}

extern "C" char *qtar__block_end(void)
{
    return reinterpret_cast<char *>(block().end);
}

extern "C" unsigned char *qtar__block_start(void)
{
    return block().start;
}

extern "C" void qtar__rewind_block(void)
{
    block().current = block().start;
}

extern "C" void qtar__clear_block_rest(void)
{
    Block &b = block();
    if (b.current != nullptr && b.end > b.current)
        std::memset(b.current, 0, static_cast<size_t>(b.end - b.current));
}
