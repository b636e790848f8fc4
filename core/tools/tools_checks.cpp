/* Version compatibility of peers and the classification of a backup
 * engine run's end. */
#include "core/tools/tools.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/util/utilities.h"

namespace
{

// How the exit codes of the backup engine are classified.
struct ExitRow {
    // The codes of the rows do not overlap, so the order of the rows has no effect; a code entered
    // in two rows would take the values of the first.
    std::initializer_list<int> codes;
    // Rows are filled by position, so moving or inserting a field here shifts the numbers of the
    // table without a type error.
    uint8_t fail, data_err, dev_err, fresh_vs, need_op, partial;
    int32_t dev_delay, data_delay;
};

// clang-format off
const ExitRow kExitRows[] = {
    {{2, 15, 16, 17, 18, 19, 89, 90, 91, 92, 93, 94, 95, 115}, 1, 0, 0, 0, 0, 0, 0, -1},
    {{3, 30, 32, 33, 34},          1, 0, 0, 0, 3, 0, 0, 0},
    {{4},                          1, 0, 0, 0, 0, 0, 20, 0},
    {{5, 10, 86, 96},              1, 0, 0, 0, 0, 0, -2, 0},
    {{6, 40, 41},                  1, 0, 0, 0, 0, 0, 60, 0},
    {{7, 12, 38},                  1, 0, 0, 0, 0, 0, 120, 120},
    {{8, 82},                      1, 0, 0, 0, 0, 0, 60, 60},
    {{9},                          1, 0, 0, 0, 0, 0, 60, -1},
    {{11, 31, 35, 36, 97, 98},     1, 1, 0, 0, 0, 0, 0, -1},
    {{13},                         1, 0, 0, 0, 0, 0, 120, -1},
    {{14, 20, 21},                 1, 1, 0, 0, 0, 0, 0, 900},
    {{22, 23},                     1, 0, 0, 0, 0, 0, 600, 0},
    // The administrative server, the host of the BDF or of the index files
    // failed, not the drive: the job waits, and the drive serves others.
    {{25, 26, 27, 28, 29},         1, 1, 0, 0, 0, 0, 0, 600},
    {{24},                         1, 1, 0, 0, 0, 0, 30, 900},
    {{37},                         1, 1, 0, 0, 0, 0, 0, 0},
    {{39},                         1, 0, 0, 2, 1, 0, 60, 0},
    {{42},                         1, 0, 1, 0, 1, 0, 60, 0},
    {{43},                         1, 0, 1, 1, 0, 0, 30, 0},
    {{44},                         1, 0, 0, 2, 1, 0, 180, 0},
    {{45},                         1, 0, 1, 0, 1, 0, 180, 0},
    {{46, 47, 48, 50, 70, 81},     1, 0, 0, 0, 0, 0, -1, 0},
    {{51, 52, 53},                 1, 0, 0, 2, 1, 0, 120, 0},
    {{54},                         1, 0, 0, 2, 0, 0, -1, 0},
    {{55},                         1, 0, 0, 2, 0, 0, 0, 0},
    {{56, 57, 58},                 1, 0, 0, 2, 1, 0, -1, 0},
    {{59},                         1, 0, 0, 2, 1, 0, 30, 0},
    {{60, 61, 62, 68, 69, 85},     1, 0, 0, 0, 0, 0, 0, 0},
    {{71, 72, 73, 74},             1, 0, 0, 0, 2, 0, -1, 0},
    {{75},                         1, 0, 1, 1, 1, 0, 30, 0},
    {{76},                         1, 0, 0, 0, 0, 0, 0, 30},
    {{80},                         1, 0, 0, 0, 0, 0, 180, 0},
    {{84},                         1, 0, 0, 2, 0, 0, 120, 0},
    {{99},                         1, 0, 1, 0, 0, 0, -1, 0},
    {{100},                        0, 0, 0, 0, 0, 1, 0, -1},
    {{101, 102},                   0, 0, 0, 0, 0, 1, 0, 0},
    {{103, 110, 111, 113},         0, 0, 0, 0, 0, 0, 0, 0},
    {{112},                        0, 1, 0, 0, 0, 1, 0, -1},
    {{114},                        0, 0, 0, 0, 0, 0, 0, -1},
};
// clang-format on

constexpr int kCommandLineError = 1;
constexpr int kRetryDelay = 120;

// Gives null for a code without a row, such as 49, and the caller must then supply defaults.
const ExitRow *find_row(int exit_code)
{
    for (const ExitRow &row : kExitRows)
        for (int code : row.codes)
            if (code == exit_code) return &row;
    return nullptr;
}

void set_text(qtl_exit_class *out, const char *text)
{
    std::snprintf(out->text, sizeof out->text, "%s", text);
}

} // namespace

// Returns 1 when the peer's version is accepted, else 0 with the reason in *err.
int qtl__check_ver_compat(int version, int *err)
{
    *err = 0;
    // A newer peer is refused here just on the administrative host; elsewhere it goes on to the
    // window test, where its difference is negative.
    if (version > QTL_RELEASE && cvu__is_admin_host()) {
        *err = QTL_ERR_CLIENT_TOO_NEW;
        return 0;
    }
    // The integer division lets 120000 and above pass whatever the window is (120000 / 10000 =
    // 12), while 119999 gives 11 and must lie within the window. A difference equal to the window
    // is already too old.
    if (version / 10000 > 11 || QTL_RELEASE - version < QTL_VERSION_WINDOW) return 1;
    *err = QTL_ERR_CLIENT_TOO_OLD;
    return 0;
}

// Returns 1 when the run counts as a success and 0 otherwise. The class is built in layers: zeros,
// then the text and failure mark of the error, then values chosen by the exit code.
int qtl__classify_error(const qtl_job_ref *job, int error, int exit_code, qtl_exit_class *out)
{
    std::memset(out, 0, sizeof *out);
    if (error == 0) return 1;
    er__text(error, out->text, sizeof out->text);
    out->fail = 1;
    if (error == QTL_NO_DATA_TO_BACKUP) {
        out->data_delay = -1;
        return 0;
    }
    // For this error exit_code carries the signal number, so it must not reach the table lookup.
    if (error == QTL_INVOKED_SIGNALLED) {
        out->dev_delay = kRetryDelay;
        std::snprintf(out->text, sizeof out->text, "backup aborted with signal %d", exit_code);
        return 0;
    }
    // The exit code has a meaning just for QTL_INVOKED_FAILED; other errors are settled here
    // without looking at it.
    if (error != QTL_INVOKED_FAILED) {
        out->dev_delay = -1;
        out->data_delay = kRetryDelay;
        return 0;
    }
    const char *text = nullptr;
    cvu__qtar_error_text(exit_code, &text);
    // Without a text for the exit code, the one er__text wrote above stays.
    if (text != nullptr) set_text(out, text);
    // Exit code 0 overrides the error: the failure mark and text set above are taken back. Unlike
    // the early return for error 0, data_delay becomes -1.
    if (exit_code == 0) {
        out->text[0] = '\0';
        out->fail = 0;
        out->data_delay = -1;
        return 1;
    }
    // Code 1 has no row in the table, so it must be caught before the lookup or it would end as an
    // unknown error.
    if (exit_code == kCommandLineError) {
        // A job of a chain (its id holds a "/") is never retried; a lone
        // command needs the operator.
        if (job != nullptr && job->id != nullptr && std::strchr(job->id, '/') != nullptr)
            out->data_delay = -1;
        else
            out->need_op = 3;
        return 0;
    }
    const ExitRow *row = find_row(exit_code);
    if (row == nullptr) {
        set_text(out, "unknown error exit_code");
        out->dev_delay = kRetryDelay;
        out->data_delay = kRetryDelay;
        return 0;
    }
    // The row replaces the failure mark set above. Exit code 24 gives fail 1, data_err 1,
    // dev_delay 30 and data_delay 900; code 112 gives fail 0, data_err 1, partial 1 and data_delay
    // -1.
    out->fail = row->fail;
    out->data_err = row->data_err;
    out->dev_err = row->dev_err;
    out->fresh_vs = row->fresh_vs;
    out->need_op = row->need_op;
    out->partial = row->partial;
    out->dev_delay = row->dev_delay;
    out->data_delay = row->data_delay;
    // Rows with fail 0, such as that of code 100, return 0 too, so a caller must read out->fail to
    // tell a partial run from a failed one.
    return 0;
}
