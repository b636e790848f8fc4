/* The QMT proxy client: the requests of message group 128 over the proxy's
 * local endpoint. */
#include "core/messaging/qmt_proxy_client.h"
#include "core/messaging/internal/qmt_proxy_client_internal.h"
#include "core/messaging/internal/ipc_connection_manager_internal.h"

#include <cstdint>
#include <cstring>

#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "platform/internal/error_return.h"

namespace
{

using kd::qld::get32;
using kd::qld::put32;

// Turns each call into a fixed-length request built in the caller's connection handle, sends it
// and decodes the reply. The path is the same throughout: start sets the header and clears the
// body, the put helpers fill fields at fixed offsets, and exchange or status_exchange sends and
// checks the answer. Results are then copied out of the handle's reply body before another request
// is made on it. Request functions return 1 on success and 0 with *err set on failure.
const er_table_row qsp_error_table[] = {QSP_ERRORS(ER_TABLE_ROW){0, nullptr}};

// One constant serves both mm__calloc and mm__free, so the tag given at release matches the one
// given at allocation.
const char kSectionTag[] = "QSP/piece sect data";

// Holds nothing, because request data lives in the caller's handle; the type only fills the state
// parameter of kd::Module.
struct QspState {
};
using QspModule = kd::Module<QspState, TLS_CONSUMER_QSP, QSP_VERSION>;

using kd::fail;

// A text into a field of size bytes: at most size - 1 characters and a NUL.
void put_text(unsigned char *at, const char *text, size_t size)
{
    // Null is stored as an empty text. Size must be at least 1: with size 9, "production" is cut
    // to "producti" and its NUL takes the ninth byte.
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0) std::memcpy(at, text, n);
    at[n] = '\0';
}

// Reads at most width bytes, so a field without a NUL cannot lead the scan past its end. With
// width and size both 204 and no NUL, n drops from 204 to 203 to leave room for the terminator.
void get_text(char *to, size_t size, const unsigned char *at, size_t width)
{
    size_t n = strnlen(reinterpret_cast<const char *>(at), width);
    if (n >= size) n = size - 1;
    std::memcpy(to, at, n);
    to[n] = '\0';
}

// A request of body_length bytes in the handle: header set, body cleared.
unsigned char *start(qld_handle *h, int message, int length)
{
    h->request_header = ns_header{
        CVD_MODULE_QSP, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
    // The length counts the header, so only the rest is cleared. This keeps values of an earlier
    // request out of gaps between fields and the tails of short texts.
    std::memset(h->request_body, 0, static_cast<size_t>(length - NS_HEADER_SIZE));
    return h->request_body;
}

// Sends the request in the handle and checks that the reply is (module,
// reply) and no STATUS reporting an error.
int exchange(qld_handle *h, int module, int reply, int *err)
{
    if (!qld__sar(h->connection, &h->request_header, h->request_body, err)) return 0;
    // The error test must precede the type test: a STATUS carrying the proxy's error would
    // otherwise be reported as a message of the wrong type, and its code would be lost.
    if (qld__error_response(h->connection, err)) return 0;
    return qld__right_type(h->connection, module, reply, err);
}

// For requests that have no reply message of their own: a STATUS without an error passes the first
// test in exchange and is then the expected type.
int status_exchange(qld_handle *h, int *err)
{
    return exchange(h, CVD_MODULE_GEN, GEN__STATUS_MT, err);
}

// The name stands at offset 0 of every request body that describes a piece, so callers pass the
// body start unchanged.
void put_piece_name(unsigned char *body, const qsp_piece *piece)
{
    put_text(body, piece->piece_name, QSP_PIECE_NAME_SIZE);
}

} // namespace

int qsp__init(void)
{
    return QspModule::init([](QspState &) {
        mm__init();
        er__init();
        ipc__init();
        pr__init();
        ti__init();
        uu__init();
        qld__init();
        cvcf__init();
        er__register("qsp", "KD QMT proxy manager", qsp_error_table);
    });
}

void qsp__term(void)
{
    QspModule::term([](QspState &) {
        // Exactly the reverse of the order in qsp__init, so a module ends before those started
        // ahead of it. A module added to one list belongs in the other too.
        cvcf__term();
        qld__term();
        uu__term();
        ti__term();
        pr__term();
        ipc__term();
        er__term();
        mm__term();
    });
}

int qsp__connect_to_proxy(qld_handle **handle, int *second, int *err)
{
    *err = 0;
    if (second != nullptr) *second = 0;
    for (int attempt = 1;; ++attempt) {
        if (qld__connect_buffered(QSP_ENDPOINT, handle, err)) return 1;
        // Tested before the pause, so the last failure returns at once: 6 attempts have 5 pauses
        // of 1000 ms, about 5 seconds besides the connecting itself.
        if (attempt == QSP_CONNECT_ATTEMPTS) return 0;
        pr__msleep(QSP_CONNECT_PAUSE_MS);
    }
}

int qsp__disconnect_from_proxy(qld_handle **handle, int *err)
{
    return qld__disconnect_buffered(handle, err);
}

int qsp__create_backup_job(qld_handle *h, const qsp_piece *piece, int argument,
                           const char *media_family, const char *device, const char *attach_point,
                           const char *job_text, qsp_time_span span, int encryption_given,
                           int encryption, int force_encryption, char *job_id, int *err)
{
    *err = 0;
    unsigned char *b = start(h, QSP_CREATE_BACKUP_JOB_MT, QSP_CREATE_BACKUP_JOB_LEN);
    put_piece_name(b, piece);
    put_text(b + kd::qsp::kBackupDatabaseName, piece->database_name,
             kd::qsp::kBackupDatabaseNameSize);
    put32(b + kd::qsp::kBackupDatabaseId, piece->database_id);
    put32(b + kd::qsp::kBackupFlagB, piece->flag_b);
    put32(b + kd::qsp::kBackupFlagA, piece->flag_a);
    put32(b + kd::qsp::kBackupArgument, argument);
    put_text(b + kd::qsp::kBackupFamily, media_family, QSP_FAMILY_SIZE);
    put_text(b + kd::qsp::kBackupDevice, device, QSP_DEVICE_SIZE);
    put_text(b + kd::qsp::kBackupAttachPoint, attach_point, QSP_DEVICE_SIZE);
    put_text(b + kd::qsp::kBackupJobText, job_text, QSP_JOB_TEXT_SIZE);
    put32(b + kd::qsp::kBackupSpanAmount, span.amount);
    put32(b + kd::qsp::kBackupSpanUnit, span.unit);
    // Any nonzero argument is sent as the byte 1. The encryption value below is sent even when
    // encryption_given is 0.
    b[kd::qsp::kBackupEncryptionGiven] = encryption_given ? 1 : 0;
    b[kd::qsp::kBackupForceEncryption] = force_encryption ? 1 : 0;
    put32(b + kd::qsp::kBackupEncryption, encryption);
    if (!exchange(h, CVD_MODULE_QSP, QSP_CREATE_BACKUP_JOB_RES_MT, err)) return 0;
    // Reached only after a valid reply; on failure job_id keeps whatever the caller had in it.
    get_text(job_id, QSP_JOB_ID_SIZE, h->reply_body, QSP_JOB_ID_SIZE);
    return 1;
}

int qsp__create_restore_job(qld_handle *h, const qsp_piece *piece, const char *job_text,
                            const char *device, qsp_time_span span, char *job_id, int *err)
{
    *err = 0;
    unsigned char *b = start(h, QSP_CREATE_RESTORE_JOB_MT, QSP_CREATE_RESTORE_JOB_LEN);
    put_piece_name(b, piece);
    put_text(b + kd::qsp::kRestoreDevice, device, QSP_DEVICE_SIZE);
    put_text(b + kd::qsp::kRestoreJobText, job_text, QSP_JOB_TEXT_SIZE);
    put32(b + kd::qsp::kRestoreSpanAmount, span.amount);
    put32(b + kd::qsp::kRestoreSpanUnit, span.unit);
    if (!exchange(h, CVD_MODULE_QSP, QSP_CREATE_RESTORE_JOB_RES_MT, err)) return 0;
    get_text(job_id, QSP_JOB_ID_SIZE, h->reply_body, QSP_JOB_ID_SIZE);
    return 1;
}

int qsp__get_job_state(qld_handle *h, const char *job_id, int *state, int *word, int *failure,
                       char *text, int *err)
{
    *err = 0;
    unsigned char *b = start(h, QSP_GET_JOB_STATE_MT, QSP_GET_JOB_STATE_LEN);
    put_text(b, job_id, QSP_JOB_ID_SIZE);
    if (!exchange(h, CVD_MODULE_QSP, QSP_GET_JOB_STATE_RES_MT, err)) return 0;
    const unsigned char *r = h->reply_body;
    *state = get32(r + kd::qsp::kStateState);
    *word = get32(r + kd::qsp::kStateWord);
    *failure = get32(r + kd::qsp::kStateFailure);
    get_text(text, QSP_FAILURE_TEXT_SIZE, r + kd::qsp::kStateText, QSP_FAILURE_TEXT_SIZE);
    return 1;
}

int qsp__end_job(qld_handle *h, const char *job_id, int value1, int value2, int value3, int *err)
{
    *err = 0;
    unsigned char *b = start(h, QSP_END_JOB_MT, QSP_END_JOB_LEN);
    put_text(b, job_id, QSP_JOB_ID_SIZE);
    // The three values fill consecutive 4-byte slots, at 0, 4 and 8 from kEndValues.
    put32(b + kd::qsp::kEndValues, value1);
    put32(b + kd::qsp::kEndValues + 4, value2);
    put32(b + kd::qsp::kEndValues + 8, value3);
    return status_exchange(h, err);
}

int qsp__insert_piece(qld_handle *h, const qsp_piece *piece, int *err)
{
    *err = 0;
    unsigned char *b = start(h, QSP_INSERT_PIECE_MT, QSP_INSERT_PIECE_LEN);
    put_piece_name(b, piece);
    // Copied byte for byte, since the piece already holds the uuid in network form.
    std::memcpy(b + kd::qsp::kInsertUuid, piece->archive_uuid, sizeof piece->archive_uuid);
    put32(b + kd::qsp::kInsertFirstOid, piece->first_section_oid);
    return status_exchange(h, err);
}

int qsp__remove_piece(qld_handle *h, const qsp_piece *piece, int *err)
{
    *err = 0;
    put_piece_name(start(h, QSP_REMOVE_PIECE_MT, QSP_REMOVE_PIECE_LEN), piece);
    return status_exchange(h, err);
}

// Works in two phases on one handle: a piece query fills *piece and yields the section count, then
// one request per section builds the list. A failure in the second phase leaves *piece already
// updated.
int qsp__query_catalog(qld_handle *h, qsp_piece *piece, qsp_section **sections, int recall,
                       int *err)
{
    *err = 0;
    // Cleared before anything can fail, so the caller may pass it to qsp__free_piece_section_data
    // after any outcome.
    if (sections != nullptr) *sections = nullptr;
    unsigned char *b = start(h, QSP_QUERY_PIECE_MT, QSP_QUERY_PIECE_LEN);
    put_piece_name(b, piece);
    put32(b + kd::qsp::kQueryExplode, sections != nullptr ? 1 : 0);
    put32(b + kd::qsp::kQueryRecall, recall);
    if (!exchange(h, CVD_MODULE_QSP, QSP_QUERY_PIECE_RES_MT, err)) return 0;
    const unsigned char *r = h->reply_body;
    // From here the caller's fields are overwritten, except piece_name, which the section requests
    // below still need.
    piece->piece_id = get32(r + kd::qsp::kPieceId);
    get_text(piece->database_name, sizeof piece->database_name, r + kd::qsp::kPieceDatabaseName,
             kd::qsp::kPieceDatabaseNameSize);
    piece->database_id = get32(r + kd::qsp::kPieceDatabaseId);
    // Sent as 32 bits but kept as one byte: only the low 8 bits survive, so 260 would become 4.
    piece->flag_b = static_cast<unsigned char>(get32(r + kd::qsp::kPieceFlagB));
    piece->flag_a = static_cast<unsigned char>(get32(r + kd::qsp::kPieceFlagA));
    std::memcpy(piece->identifier, r + kd::qsp::kPieceIdentifier, sizeof piece->identifier);
    std::memcpy(piece->archive_uuid, r + kd::qsp::kPieceUuid, sizeof piece->archive_uuid);
    piece->first_section_oid = get32(r + kd::qsp::kPieceFirstOid);
    int count = get32(r + kd::qsp::kPieceSections);
    if (sections == nullptr) return 1;

    // The tail points at the link to fill next, which keeps the sections in the order of their
    // numbers without walking the list.
    qsp_section *list = nullptr, **tail = &list;
    // Section numbers start at 1. A count of 0 or less skips the loop and succeeds with a null
    // list.
    for (int n = 1; n <= count; ++n) {
        b = start(h, QSP_GET_SECTION_MT, QSP_GET_SECTION_LEN);
        put_piece_name(b, piece);
        put32(b + kd::qsp::kSectionNumber, n);
        auto *s = exchange(h, CVD_MODULE_QSP, QSP_GET_SECTION_RES_MT, err)
                      ? static_cast<qsp_section *>(mm__calloc(kSectionTag, 1, sizeof(qsp_section)))
                      : nullptr;
        if (s == nullptr) {
            // Two failures meet here: a failed exchange has set *err, whereas a failed allocation
            // leaves it 0 and gets its code now.
            if (*err == 0) *err = QSP_ERR_NO_MEMORY;
            qsp__free_piece_section_data(&list);
            return 0;
        }
        r = h->reply_body;
        for (int i = 0; i < 8; ++i)
            s->words[i] = get32(r + kd::qsp::kSectionWords + 4 * i);
        std::memcpy(s->text1, r + kd::qsp::kSectionText1, sizeof s->text1);
        std::memcpy(s->text2, r + kd::qsp::kSectionText2, sizeof s->text2);
        // Copied with memcpy because an offset in a byte buffer need not be aligned for an
        // int16_t.
        std::memcpy(&s->value16, r + kd::qsp::kSectionValue16, sizeof s->value16);
        for (int i = 0; i < 3; ++i)
            s->values[i] = get32(r + kd::qsp::kSectionValues + 4 * i);
        *tail = s;
        // The new section's next is not set here: the end of the list relies on mm__calloc
        // returning zeroed memory, as does the cleanup on failure.
        tail = &s->next;
    }
    *sections = list;
    return 1;
}

void qsp__free_piece_section_data(qsp_section **list)
{
    while (*list != nullptr) {
        // The link is read before its block is freed. An empty list is left alone, and the emptied
        // one can be passed again.
        qsp_section *next = (*list)->next;
        mm__free(kSectionTag, *list);
        *list = next;
    }
}

int qsp__get_extended_status(qld_handle *h, char *error_text, char *context_text, int *err)
{
    *err = 0;
    // Sends nothing and reads the reply still held in the handle, so call it before making another
    // request on h.
    if (h->reply_header->module != CVD_MODULE_GEN || h->reply_header->message != GEN__STATUS_MT)
        return fail(err, QLD_ERR_WRONG_MESSAGE);
    if (error_text != nullptr)
        get_text(error_text, QSP_EXTENDED_TEXT_SIZE, h->reply_body + CVD_STATUS_TEXT_AT,
                 CVD_STATUS_TEXT_LEN);
    if (context_text != nullptr)
        get_text(context_text, QSP_EXTENDED_TEXT_SIZE, h->reply_body + CVD_STATUS_CONTEXT_AT,
                 CVD_STATUS_TEXT_LEN);
    return 1;
}
