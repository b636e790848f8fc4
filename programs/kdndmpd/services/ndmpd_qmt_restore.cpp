// The restore of a database piece: the piece's blocks read from the
// archive stream into the blocks the client offers, in order, each handed
// back once it is full.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"

namespace
{

using kd::ndmpd::qmt_byte;
using kd::ndmpd::qmt_session;

// Restores one database piece through an area shared with a client. An archive of another type or
// name is refused first. After that each turn of the loop looks at the area's state, takes a block
// from the client, fills it from the archive stream through the caller's pass callback and gives
// it back. With a cipher the data lands in a private work buffer and is converted into the
// client's block. The loop ends well when the client closes the file or the archive ends; other
// exits are failures.
constexpr size_t kPage = 4096;
constexpr int kZeroBytes = 48;
constexpr int kTypeOffset = 156;
constexpr uint32_t kLabelWithEnd = 10;

// Memory from posix_memalign has to go back through free, not delete, so the work buffer's
// unique_ptr needs this deleter.
struct FreeAligned {
    void operator()(unsigned char *p) const { std::free(p); }
};

// The text is passed as an argument of "%s", so a percent sign in it is not taken as a conversion.
// err stays local: a message that cannot be sent does not stop the restore.
void say(int level, uint32_t code, const char *text)
{
    int err = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, level, code, &err, "%s", text);
}

// The area's error for a piece that cannot be restored, told the client.
void piece_error(uint32_t code, const char *text)
{
    // Used without a null check, so callers must have made sure that the session has an area.
    unsigned char *a = qmt_session().area;
    kd::ndmpd::qmt_bits(a, QMT_ERROR_FLAGS, QMT_FLAG_SERVICE_ERROR, 0);
    kd::ndmpd::qmt_put<int32_t>(a, QMT_ERROR_CODE, QMT_SERVICE_ERROR_CODE);
    std::snprintf(reinterpret_cast<char *>(a + QMT_ERROR_TEXT), QMT_ERROR_TEXT_SIZE, "%s", text);
    int err = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_ERROR, code, &err,
                  "[SETERROR] setting error (flag=0x%x,code=%d,text='%s').", a[QMT_ERROR_FLAGS],
                  QMT_SERVICE_ERROR_CODE, text);
}

// Whether the block read is the end of the piece.
bool end_of_piece(const unsigned char *block, uint32_t label_version)
{
    // From label version 10 on, an 'a' in the type byte at offset 156 marks the end. Version 9 and
    // older are judged by their first 48 bytes all being zero.
    if (label_version >= kLabelWithEnd) return block[kTypeOffset] == 'a';
    static const unsigned char zeros[kZeroBytes] = {};
    return std::memcmp(block, zeros, kZeroBytes) == 0;
}

} // namespace

int shmem_extract_archive(const qmt_archive_io *io, const char *name, char type,
                          uint32_t label_version, int *status)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *status = QMT_STATUS_FAILED;
    // The status already says failed here, so the early returns below need not set it again.
    if (s.area == nullptr) return 0;
    tio__printf(3, "shmem_extract_archive: entered\n");
    say(QMT_LEVEL_TRACE, 0, "[shmem_extract_archive]  entered.");
    char text[QMT_MSG_TEXT];
    const char *piece = reinterpret_cast<const char *>(s.area + QMT_PIECE);
    if (type != 'Y' && type != '[') {
        std::snprintf(text, sizeof text, "Backup image '%s' is not QMT backup image. ", name);
        piece_error(QMT_ERR_NOT_QMT_IMAGE, text);
        return 0;
    }
    // Only the first QMT_PIECE_COMPARED characters count; names that differ after them are taken
    // as equal.
    if (std::strncmp(name, piece, QMT_PIECE_COMPARED) != 0) {
        std::snprintf(text, sizeof text, "Piece on tape '%.99s' does not match requested piece '%.99s'.",
                      name, piece);
        piece_error(QMT_ERR_WRONG_PIECE, text);
        return 0;
    }
    bool cipher = io->cipher != nullptr;
    std::unique_ptr<unsigned char, FreeAligned> work;
    if (cipher) {
        void *p = nullptr;
        // Allocated before it is known whether the cipher stays on. If it is switched off below,
        // the buffer lies unused until the unique_ptr frees it on return.
        if (posix_memalign(&p, kPage, s.block_size + kPage) != 0) {
            tio__printf(7, "could not allocate buffer_address_tmp, size %u\n", s.block_size);
            return 0;
        }
        work.reset(static_cast<unsigned char *>(p));
    }
    bool settled = false, done = false, failed = false;
    s.blocks_restored = 0;
    int err = 0;
    while (!done && !failed) {
        int st;
        // The state is read afresh on each turn. Both breaks leave st at setup, which the test for
        // the transfer state below turns into a failure without a message of its own.
        while ((st = *qmt_byte(s.area, QMT_STATE)) == QMT_STATE_SETUP) {
            pr__msleep(50);
            qmt_message m;
            int r;
            if (!shmem_check_state(0, &err)) break;
            while ((r = recv_msg(QMT_MSG_NO_WAIT, &m, &err)) == 1) handle_msg(&m);
            if (r != QMT_RING_BUSY) break;
        }
        // The client closing the file is an orderly end, so it counts as done although the
        // archive's end was not reached.
        if (st == QMT_STATE_FILE_CLOSE) {
            say(QMT_LEVEL_TRACE, 0, "[shmem_extract_archive]  STATE is now FILE_CLOSE.");
            done = true;
            break;
        }
        if (st != QMT_STATE_TRANSFER) {
            if (st == QMT_STATE_CLIENT_ENDED) {
                say(QMT_LEVEL_ERROR, QMT_ERR_SESSION_ENDED, "Error: QMT session ended prematurely.");
            } else if (st == QMT_STATE_SERVICE_LEFT || st == QMT_STATE_SERVICE_DONE) {
                std::snprintf(text, sizeof text, "Error: illegal QMT state (%d)", st);
                shmem_set_error(QMT_ERR_SESSION_ENDED, text);
            } else if (st != QMT_STATE_SETUP) {
                std::snprintf(text, sizeof text, "[shmem_extract_archive] unknown state (%d)", st);
                say(QMT_LEVEL_ERROR, QMT_ERR_INVALID_STATE, text);
                shmem_set_error(QMT_ERR_INVALID_STATE, "[shmem_extract_archive]  unknown state");
            }
            kd::ndmpd::qmt_set_state(QMT_STATE_SERVICE_LEFT);
            failed = true;
            break;
        }
        // Decided once, on the first turn in the transfer state, and kept for the whole piece. A
        // set QUIL byte or type 'Y' turns the cipher off, and records then go straight into the
        // client's block.
        if (!settled) {
            settled = true;
            s.quil = *qmt_byte(s.area, QMT_QUIL) != 0;
            if (s.quil || type == 'Y') cipher = false;
            int e = 0;
            shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &e,
                          "[shmem_extract_archive] QUIL encryption flag is set to %d", s.quil);
        }
        int index = QMT_NO_BLOCK, timed_out = 0;
        if (!shmem_take_block(&index, &timed_out, &err)) {
            failed = true;
            break;
        }
        // Nothing has been read from the archive yet, so starting over loses no data, and the top
        // of the loop sees any change of state.
        if (timed_out) {
            if (!shmem_check_state(0, &err)) failed = true;
            continue;
        }
        unsigned char *block = shmem_block(index);
        unsigned char *into = cipher ? work.get() : block;
        // The end of the piece is seen in its first record, so that
        // nothing past it is asked of the data connection.
        const uint32_t first = s.block_size < 512 ? s.block_size : 512;
        // A block of 32768 bytes is read as 512 and then 32256. The end test sees the bytes as
        // pass delivered them, before the cipher runs.
        const bool read_first = io->pass(io->cookie, into, first) != 0;
        if (read_first && end_of_piece(into, label_version)) {
            say(QMT_LEVEL_TRACE, 0, "[shmem_extract_archive] EOF detected");
            done = true;
            break;
        }
        if (!read_first || !io->pass(io->cookie, into + first, s.block_size - first)) {
            // The archive's end: the piece is whole as far as it goes.
            say(QMT_LEVEL_TRACE, 0,
                cipher ? "[shmem_extract_archive] flush of encrypted archive failed - EOF detected"
                       : "[shmem_extract_archive] flush archive failed - EOF detected");
            done = true;
            break;
        }
        // Must succeed before the block is given back, since until then the client's block does
        // not hold the converted data.
        if (cipher && !io->cipher(io->cookie, into, block, s.block_size, &err)) {
            char etext[256];
            std::snprintf(text, sizeof text,
                          "Error: Failure during decryption of data during backup - %s.",
                          kd::ndmpd::error_text(err, etext, sizeof etext));
            say(QMT_LEVEL_ERROR, 0, text);
            failed = true;
            break;
        }
        if (!shmem_give_block(index, &err)) {
            failed = true;
            break;
        }
        // Counted only after the hand-over, so the end record and failed blocks are left out.
        ++s.blocks_restored;
    }
    if (done) *status = 0;
    int e = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &e,
                  "[shmem_extract_archive]  exited (rval=%d).", *status);
    return done ? 1 : 0;
}
