// Background I/O: reading a transcript back for display.
#include <cstring>
#include <string>

#include "core/messaging/background_io.h"
#include "core/messaging/internal/background_io_internal.h"
#include "platform/memory/memory.h"

namespace
{

constexpr const char *kTagReadHandle = "CVqbio/handle";
// A line longer than this without its newline ends the reading.
constexpr size_t kReadLineMax = 1031;

// Returns 0, the failure result of the functions here, so a caller can store the code and leave in
// one statement; a null err drops the code.
int fail(int *err, int code)
{
    if (err != nullptr) *err = code;
    return 0;
}

// One accepted transcript line: its parsed header, and its text without header and newline.
struct Line {
    qbio_line_header h;
    std::string text;
};

} // namespace

// Works in two passes: it first collects the lines with a valid header, then looks at the last one
// to decide where the output stops, and joins the lines before that point. It can be repeated on
// the same handle, since the results of an earlier parse are reset first.
int qbio__parse(qbio_read_handle *handle, int min_level, int flags, int *err)
{
    if (err != nullptr) *err = 0;
    if (handle == nullptr || handle->transcript == nullptr) return fail(err, QBIO_ERR_NOT_SETUP);
    if (handle->output == nullptr && !cvcf__create_inmem_file(&handle->output, err)) return 0;
    tx__free_text_list(&handle->prompt_lines);
    handle->prompt_type = 0;
    handle->prompting = 0;
    cvcf__rewind(handle->transcript);
    cvcf__rewind(handle->output);

    // The complete headed lines, in order.
    std::vector<Line> lines;
    const char *data = handle->transcript->data;
    size_t length = data != nullptr ? static_cast<size_t>(handle->transcript->length) : 0;
    for (size_t at = 0; at < length;) {
        const void *nl = memchr(data + at, '\n', std::min(length - at, kReadLineMax + 1));
        if (nl == nullptr) break;
        size_t end = static_cast<size_t>(static_cast<const char *>(nl) - data);
        std::string line(data + at, end - at);
        at = end + 1;
        Line l{};
        if (qbio__parse_line_header(line.c_str(), &l.h) == 0 || l.h.kind == QBIO_LINE_SKIP)
            continue;
        // Cannot run past the end: a nonzero parse result means the line holds a whole header.
        l.text = line.substr(QBIO_HEADER_LEN);
        lines.push_back(std::move(l));
    }

    // A prompt as the last line: its message is the one that asks.
    size_t prompt_message_at = lines.size();
    if (!lines.empty() && lines.back().h.kind == QBIO_LINE_PROMPT) {
        handle->prompting = 1;
        handle->prompt_type = lines.back().h.prompt_type;
        unsigned number = lines.back().h.number;
        prompt_message_at = lines.size() - 1;
        while (prompt_message_at > 0 && lines[prompt_message_at - 1].h.number == number)
            --prompt_message_at;
        for (size_t i = prompt_message_at; i + 1 < lines.size(); ++i) {
            if (lines[i].h.kind != QBIO_LINE_OUTPUT) continue;
            std::string piece = lines[i].text + (lines[i].h.end ? "\n" : "");
            if (!tx__add_to_text_list(&handle->prompt_lines, piece.c_str(), 0, err)) return 0;
        }
        // Puts the message back into the output; the prompt line itself is still dropped by the
        // kind test below.
        if ((flags & QBIO_PARSE_KEEP_PROMPT) != 0) prompt_message_at = lines.size();
    }

    std::string out;
    bool joined = false; // the previous output line had end flag 0
    for (size_t i = 0; i < prompt_message_at; ++i) {
        const Line &l = lines[i];
        if (l.h.kind != QBIO_LINE_OUTPUT || l.h.level < min_level) continue;
        // Every appended line gets a newline, so a continuation first removes the previous one:
        // "ab" with end flag 0, then "cd" with 1, gives "ab\n", then "abcd\n".
        if (joined && !out.empty() && out.back() == '\n') out.pop_back();
        out += l.text + "\n";
        joined = !l.h.end;
    }
    if (!out.empty() &&
        !cvcf__replace_text(handle->output, out.data(), static_cast<int>(out.size()), err))
        return 0;
    if (out.empty()) cvcf__inv_file_data(handle->output);
    return 1;
}

int qbio__load_xcript(const cvd_cdesc *where, int name_kind, const char *name, int min_level,
                      int flags, qbio_read_handle **out, int *err)
{
    if (err != nullptr) *err = 0;
    if (out == nullptr) return fail(err, CVD_ERR_NULL_ARGUMENT);
    *out = nullptr;
    unsigned char is_local = 1;
    if (where != nullptr && !cvd__is_local_ref(where, &is_local, err)) return 0;
    // Zeroed memory matters: the parse creates the output only when it is null, and the cleanup
    // tests both files for null.
    auto *h =
        static_cast<qbio_read_handle *>(mm__calloc(kTagReadHandle, 1, sizeof(qbio_read_handle)));
    if (h == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    if (!cvcf__cache_file(is_local ? nullptr : where, name_kind, name, &h->transcript, err) ||
        !qbio__parse(h, min_level, flags, err)) {
        // The cleanup clears the code it is given, so it gets its own variable and *err keeps the
        // reason for the failure.
        int e = 0;
        qbio__free_read_handle(h, &e);
        return 0;
    }
    *out = h;
    return 1;
}

int qbio__free_read_handle(qbio_read_handle *handle, int *err)
{
    if (err != nullptr) *err = 0;
    if (handle == nullptr) return 1;
    int e = 0;
    if (handle->transcript != nullptr) cvcf__free_cached_file(handle->transcript, 0, &e);
    if (handle->output != nullptr) cvcf__free_cached_file(handle->output, 0, &e);
    tx__free_text_list(&handle->prompt_lines);
    mm__free(kTagReadHandle, handle);
    return 1;
}
