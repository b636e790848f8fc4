// The backup of a database piece: the piece's archive header, then each
// block the client offers goes into the archive stream as it lies in the
// area, and back to the client once it has been passed on.
#include <cstdarg>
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

// Both the alignment of the work buffer and the spare length added behind its block.
constexpr size_t kPage = 4096;
constexpr char kTypeV1 = 'Y', kTypeV2 = '[';

// Memory from posix_memalign has to go back through free; the default deleter of unique_ptr would
// call delete on it.
struct FreeAligned {
    void operator()(unsigned char *p) const { std::free(p); }
};

void say(int level, uint32_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The text is formatted here, cut to 511 characters, and handed on through "%s", so a percent sign
// in a piece name is not read as a format again. A full ring loses its oldest message instead of
// holding up the backup, and a failed send is ignored.
void say(int level, uint32_t code, const char *format, ...)
{
    char text[QMT_MSG_TEXT];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    int err = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, level, code, &err, "%s", text);
}

std::string piece_name()
{
    // The client may leave out the NUL, so the scan stops after QMT_PIECE_COMPARED bytes. The
    // result is a copy, which later writes to the area cannot change.
    const char *p = reinterpret_cast<const char *>(qmt_session().area + QMT_PIECE);
    return std::string(p, strnlen(p, QMT_PIECE_COMPARED));
}

// The client's messages logged, without waiting.
bool drain_messages(int *err)
{
    qmt_message m;
    int r;
    while ((r = recv_msg(QMT_MSG_NO_WAIT, &m, err)) == 1) handle_msg(&m);
    // An empty ring is the normal way out. Any other answer is a failure, and its own code is
    // replaced by QMT_ERR_RECEIVE.
    if (r == QMT_RING_BUSY) return true;
    *err = QMT_ERR_RECEIVE;
    return false;
}

// The session's state once the client is past set-up; 0 on a failed check.
int transfer_state(int *err)
{
    int st;
    // The state is read afresh every 50 ms. The check ends the wait when the client dies, and
    // draining keeps the client's ring from filling up meanwhile.
    while ((st = *qmt_byte(qmt_session().area, QMT_STATE)) == QMT_STATE_SETUP) {
        pr__msleep(50);
        if (!shmem_check_state(0, err) || !drain_messages(err)) return 0;
    }
    return st;
}

// The state that ends the backup: what the client is told and what the
// area keeps.
void end_on_state(int st, const char *loop)
{
    // In each branch the reason goes out before the state becomes 3, so a client that sees the
    // service gone can already find out why.
    char text[QMT_MSG_TEXT];
    if (st == QMT_STATE_CLIENT_ENDED) {
        say(QMT_LEVEL_ERROR, QMT_ERR_SESSION_ENDED, "Error: QMT session ended prematurely.");
        kd::ndmpd::qmt_set_state(QMT_STATE_SERVICE_LEFT);
    } else if (st == QMT_STATE_SERVICE_LEFT || st == QMT_STATE_SERVICE_DONE) {
        std::snprintf(text, sizeof text, "Error: illegal QMT state (%d)", st);
        shmem_set_error(QMT_ERR_SESSION_ENDED, text);
        kd::ndmpd::qmt_set_state(QMT_STATE_SERVICE_LEFT);
    } else {
        std::snprintf(text, sizeof text, "[%s] unknown state (%d)", loop, st);
        say(QMT_LEVEL_ERROR, QMT_ERR_INVALID_STATE, "%s", text);
        // The number goes only into the message: state 9 is sent as "unknown state (9)", while the
        // text kept in the area has no number.
        std::snprintf(text, sizeof text, "[%s]  unknown state", loop);
        shmem_set_error(QMT_ERR_INVALID_STATE, text);
        kd::ndmpd::qmt_set_state(QMT_STATE_SERVICE_LEFT);
    }
}

bool backup_preproc(const qmt_archive_io *io)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    say(QMT_LEVEL_TRACE, 0, "[shmem_backup_preproc]  entered.");
    const std::string piece = piece_name();
    say(QMT_LEVEL_TRACE, 0, "[shmem_backup_preproc] Writing header for piece %s to tape.",
        piece.c_str());
    const char type = s.area[QMT_FORMAT] == 1 ? kTypeV1 : kTypeV2;
    const bool ok = io->piece_header(io->cookie, piece.c_str(),
                                     static_cast<int32_t>(s.block_size) - 512, type) != 0;
    tio__printf(3, ok ? "shmem_backup_preproc: finished writing the header for %s\n"
                      : "shmem_backup_preproc: failed writing the header for %s\n",
                piece.c_str());
    say(QMT_LEVEL_TRACE, 0, "[shmem_backup_preproc] exited.");
    // Stays false after a failure. Once true, the loop does not write the header a second time.
    s.header_written = ok;
    return ok;
}

} // namespace

// Each round looks at the state, writes the header if it is still due, logs the client's messages,
// then takes, passes on and returns one block. The status starts as failed, so every early exit
// reports a failure.
int shmem_backup_loop(const qmt_archive_io *io, int *status)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *status = QMT_STATUS_FAILED;
    if (s.area == nullptr) return 0;
    say(QMT_LEVEL_TRACE, 0, "[shmem_backup_loop]  entered.");
    const bool old_format = s.area[QMT_FORMAT] == 1;
    const std::string piece = piece_name();
    bool cipher = io->cipher != nullptr;
    std::unique_ptr<unsigned char, FreeAligned> work;
    // The buffer is made before any block is taken, so a failed allocation leaves no block held.
    if (cipher) {
        void *p = nullptr;
        if (posix_memalign(&p, kPage, s.block_size + kPage) != 0) {
            tio__printf(7, "could not allocate buffer_address_tmp, size %u\n", s.block_size);
            return 0;
        }
        work.reset(static_cast<unsigned char *>(p));
    }
    bool settled = false, done = false, failed = false;
    s.blocks_backed_up = 0;
    int err = 0;
    while (!done && !failed) {
        const int st = transfer_state(&err);
        if (st == 0) {
            failed = true;
            break;
        }
        // State 5 goes on as well, because blocks offered before the client's end may still be in
        // the list.
        if (st != QMT_STATE_TRANSFER && st != QMT_STATE_FILE_CLOSE) {
            end_on_state(st, "shmem_backup_loop");
            failed = true;
            break;
        }
        // This comes before the first block is taken, so the header leads the archive and is
        // written even for a piece without blocks.
        if (!s.header_written && !backup_preproc(io)) {
            failed = true;
            break;
        }
        if (!drain_messages(&err)) {
            failed = true;
            break;
        }
        int index = QMT_NO_BLOCK, timed_out = 0;
        if (!shmem_take_block(&index, &timed_out, &err)) {
            failed = true;
            break;
        }
        if (timed_out) {
            // Set after a real time-out, but also at once for state 5 with an empty list. The
            // state is read before the list head: a block offered before the client set state 5 is
            // then still seen. A plain time-out with the session intact starts another round.
            if (*qmt_byte(s.area, QMT_STATE) == QMT_STATE_FILE_CLOSE &&
                *qmt_byte(s.area, QMT_OFF_HEAD) == QMT_NO_BLOCK)
                done = true;
            else if (!shmem_check_state(0, &err))
                failed = true;
            continue;
        }
        // The flag is read once, only after a block has been offered, and holds for the rest of
        // the piece.
        if (!settled) {
            settled = true;
            s.quil = *qmt_byte(s.area, QMT_QUIL) != 0;
            // The database enciphered the piece itself, or its blocks carry
            // headers a cipher would hide from the reader.
            if (s.quil || old_format) cipher = false;
            say(QMT_LEVEL_TRACE, 0, "[shmem_backup_loop] QUIL encryption flag is set to %d",
                s.quil);
        }
        unsigned char *block = shmem_block(index);
        // The header is written into the client's block in place, so it must be there before the
        // block is passed on. With a block size of 10240 and 512 header bytes, the size given is
        // 9728.
        if (old_format &&
            !io->block_header(io->cookie, block, piece.c_str(),
                              static_cast<int32_t>(s.block_size - s.header_bytes))) {
            say(QMT_LEVEL_ERROR, QMT_ERR_HEADER_PLACE,
                "[shmem_backup_loop] convert to old failed (blkptr=0x%X)", index);
            failed = true;
            break;
        }
        // The archive reads straight from the shared block here, so the block may go back only
        // after the pass; the client could refill it before that.
        if (!cipher) {
            if (!io->pass(io->cookie, block, s.block_size) || !shmem_give_block(index, &err)) {
                failed = true;
                break;
            }
        } else {
            char text[256];
            if (!io->cipher(io->cookie, block, work.get(), s.block_size, &err)) {
                say(QMT_LEVEL_ERROR, 0,
                    "Error: Failure during encryption of data during backup - %s.",
                    kd::ndmpd::error_text(err, text, sizeof text));
                failed = true;
                break;
            }
            // The enciphered copy lies in the work buffer, so the client gets its block back first
            // and can refill it during the pass.
            if (!shmem_give_block(index, &err) || !io->pass(io->cookie, work.get(), s.block_size)) {
                failed = true;
                break;
            }
        }
        ++s.blocks_backed_up;
        // Ends right after the last block. Another round would read the state again, and a client
        // that had moved on to state 2 by then would turn a complete backup into a failed one.
        if (*qmt_byte(s.area, QMT_STATE) == QMT_STATE_FILE_CLOSE &&
            *qmt_byte(s.area, QMT_OFF_HEAD) == QMT_NO_BLOCK)
            done = true;
    }
    if (done) *status = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &err,
                  "[shmem_backup_loop]  exited (rval=%d, blk_cnt=%u).", *status,
                  s.blocks_backed_up);
    return done ? 1 : 0;
}
