// Message files: tag index, and the walk that shows one message with its
// nested blocks and includes.
#include "platform/logs/message_files.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"

namespace
{

// Finds a tagged message in a text file and delivers its lines to the terminal or to a text list.
// The first display or fetch scans the whole file once and records the offset of each start and
// text line under its tags; later calls go straight to the lookup. show then seeks to the offset
// and walks the lines, calling itself for includes. The handle's single file position and its
// stack of offsets being shown are shared by those nested calls, so each must put back what it
// changes.
constexpr int kLineSize = 300; // 299 characters and the terminator
constexpr int kMaxDepth = 11;
constexpr int kTokenFlags = TX_TOK_LINE_START | TX_TOK_QUOTES;
constexpr char kHandleTag[] = "FSPmsg/handle";
constexpr char kTagsTag[] = "FSPmsg/tags";

const er_table_row kMsgErrors[] = {MSG_ERRORS(ER_TABLE_ROW){0, nullptr}};

// The module keeps nothing per thread but its init count.
struct MsgState {
};

using MsgModule = kd::Module<MsgState, TLS_CONSUMER_MSG, MSG_VERSION>;

enum class LineKind { Start, End, Text, Include, Comment, Escaped, Plain };

// Sorts a line by its first characters and points rest at what follows the directive word. A
// backslash before '#' or '!' is dropped, so "\#end" is shown as "#end" and does not close a
// block. A '#' line with an unknown word is plain text.
LineKind classify(const char *line, const char **rest)
{
    *rest = line;
    if (line[0] == '!') return LineKind::Comment;
    if (line[0] == '\\' && (line[1] == '#' || line[1] == '!')) {
        *rest = line + 1;
        return LineKind::Escaped;
    }
    if (line[0] != '#') return LineKind::Plain;
    static const struct {
        const char *word;
        LineKind kind;
    } kDirectives[] = {{"start", LineKind::Start},
                       {"end", LineKind::End},
                       {"text", LineKind::Text},
                       {"include", LineKind::Include}};
    for (const auto &d : kDirectives) {
        size_t n = strlen(d.word);
        if (strncmp(line + 1, d.word, n) != 0) continue;
        // The word must end here: "#end" and "#end x" are directives, "#ending" is plain text. The
        // match above proves that the line reaches this far, so the index is within it.
        char after = line[1 + n];
        if (after == '\0' || strchr(" \t\n\f\r", after) != nullptr) {
            *rest = line + 1 + n;
            return d.kind;
        }
    }
    return LineKind::Plain;
}

// Reads one line of at most 299 characters; a longer line comes in pieces.
// A piece that fills the buffer takes the line feed right after it, so a line
// of exactly 299 characters is one line, not that and an empty one.
bool read_line(FILE *f, char *buf)
{
    if (fgets(buf, kLineSize, f) == nullptr) return false;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
    } else if (len == kLineSize - 1) {
        int next = getc(f);
        if (next != '\n' && next != EOF) ungetc(next, f);
    }
    return true;
}

// An index entry in the tags block: offset of the start or text line, whether
// it is a one-line (text) message, and the tag's text with its terminator.
struct IndexEntry {
    int64_t offset;
    int32_t one_line;
    int32_t size; // bytes of the whole entry, a multiple of 8
    char tag[];
};

} // namespace

struct msg__handle {
    FILE *file;
    int indexed;
    unsigned char *tags; // one block of IndexEntry records, tag "FSPmsg/tags"
    size_t tags_used;
    size_t tags_cap;
    int64_t shown[kMaxDepth];
    int depth;
};

namespace
{

bool add_tag(msg__handle *h, const char *tag, int64_t offset, bool one_line)
{
    // Rounds up to a multiple of 8 so that the next entry's 64-bit offset is aligned. With the tag
    // at byte 16, "help" needs 16 + 4 + 1 = 21 bytes and takes 24.
    size_t size = (offsetof(IndexEntry, tag) + strlen(tag) + 1 + 7) & ~size_t{7};
    if (h->tags_used + size > h->tags_cap) {
        size_t cap = h->tags_cap ? h->tags_cap : 512;
        while (cap < h->tags_used + size)
            cap *= 2;
        // Growing may move the block, so IndexEntry pointers taken earlier do not survive this
        // call.
        void *p = mm__realloc(kTagsTag, h->tags, static_cast<int>(cap));
        if (p == nullptr) return false;
        h->tags = static_cast<unsigned char *>(p);
        h->tags_cap = cap;
    }
    auto *e = reinterpret_cast<IndexEntry *>(h->tags + h->tags_used);
    e->offset = offset;
    e->one_line = one_line ? 1 : 0;
    e->size = static_cast<int32_t>(size);
    memcpy(e->tag, tag, strlen(tag) + 1);
    h->tags_used += size;
    return true;
}

// Entries lie in file order, so when a tag occurs twice the first one wins. The comparison is
// case-sensitive.
const IndexEntry *find_tag(const msg__handle *h, const char *tag)
{
    for (size_t at = 0; at < h->tags_used;) {
        auto *e = reinterpret_cast<const IndexEntry *>(h->tags + at);
        if (strcmp(e->tag, tag) == 0) return e;
        at += static_cast<size_t>(e->size);
    }
    return nullptr;
}

// Tags of a start line, or of a text line up to the one that ends with ':'.
// For a text line, *text receives where the message text begins.
int index_tags(msg__handle *h, const char *rest, int64_t offset, bool text_line, const char **text)
{
    char token[kLineSize];
    tx_token_state ts{};
    ts.cursor = rest;
    ts.flags = kTokenFlags;
    int err = 0;
    // Without a tag ending in ':' the message text is the empty string at the end of the line.
    // *text points into the caller's line and lasts as long as that buffer.
    if (text != nullptr) *text = rest + strlen(rest);
    while (tx__next_token_int(&ts, token, &err)) {
        size_t len = strlen(token);
        bool last = text_line && len > 0 && token[len - 1] == ':';
        if (last) token[len - 1] = '\0';
        // A null h means that the caller wants just the text position, as show does. A lone ':'
        // leaves an empty tag, which ends the list but is not indexed.
        if (token[0] != '\0' && h != nullptr && !add_tag(h, token, offset, text_line))
            return MSG_ERR_NO_MEMORY;
        if (last) {
            const char *p = ts.cursor;
            while (*p == ' ' || *p == '\t')
                ++p;
            if (text != nullptr) *text = p;
            break;
        }
    }
    return 0;
}

int build_index(msg__handle *h)
{
    if (h->indexed) return 0;
    if (fseeko(h->file, 0, SEEK_SET) != 0) return errno;
    char line[kLineSize];
    for (;;) {
        // The offset is taken before the read, so that show, seeking there, reads the start or
        // text line itself again. Blocks nested in others are indexed too and can be shown by
        // their own tags.
        off_t offset = ftello(h->file);
        if (!read_line(h->file, line)) break;
        const char *rest;
        LineKind kind = classify(line, &rest);
        if (kind != LineKind::Start && kind != LineKind::Text) continue;
        int rc = index_tags(h, rest, offset, kind == LineKind::Text, nullptr);
        if (rc != 0) return rc;
    }
    h->indexed = 1;
    return 0;
}

struct Sink {
    int level;
    tx_text_list **list; // null: show through the terminal output
};

int emit(const Sink &sink, const char *text)
{
    if (sink.list == nullptr) {
        // Holds the longest line: 299 characters, the line feed and the terminator make 301.
        char out[kLineSize + 1];
        snprintf(out, sizeof out, "%s\n", text);
        tio__write(sink.level, out);
        return 0;
    }
    int err = 0;
    if (!tx__add_to_text_list(sink.list, text, 0, &err)) return MSG_ERR_NO_MEMORY;
    return 0;
}

int show(msg__handle *h, const char *tag, const Sink &sink)
{
    const IndexEntry *e = find_tag(h, tag);
    if (e == nullptr) return MSG_ERR_NOT_FOUND;
    int64_t offset = e->offset;
    bool one_line = e->one_line != 0;
    // Offsets are compared, not tags, because several tags can name the same message.
    for (int i = 0; i < h->depth; ++i)
        if (h->shown[i] == offset) return 0; // already being shown: an include cycle
    // Includes nested deeper than 11 messages are left out without an error. This also keeps the
    // store into shown within its bounds.
    if (h->depth >= kMaxDepth) return 0;
    h->shown[h->depth++] = offset;

    int rc = 0;
    if (fseeko(h->file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        rc = errno;
    } else {
        char line[kLineSize];
        // Counts open blocks. The walk begins on the start line, which makes it 1; a nested start
        // makes it 2, its end 1 again, and the end that brings it to 0 finishes the message.
        int level = 0;
        bool done = false;
        while (!done && rc == 0 && read_line(h->file, line)) {
            const char *rest;
            switch (classify(line, &rest)) {
            case LineKind::Start:
                ++level;
                break;
            case LineKind::End:
                if (--level <= 0) done = true;
                break;
            case LineKind::Include: {
                char token[kLineSize];
                tx_token_state ts{};
                ts.cursor = rest;
                ts.flags = kTokenFlags;
                int terr = 0;
                // The nested show moves the shared file position, so the place after the include
                // line is saved here and restored below.
                off_t back = ftello(h->file);
                int inc = MSG_ERR_NOT_FOUND;
                if (tx__next_token_int(&ts, token, &terr)) inc = show(h, token, sink);
                // Lack of memory stops the whole walk. After another failure, such as an unknown
                // tag, the include line itself is shown and the walk goes on.
                if (inc == MSG_ERR_NO_MEMORY)
                    rc = inc;
                else if (inc != 0)
                    rc = emit(sink, line);
                if (rc == 0 && fseeko(h->file, back, SEEK_SET) != 0) rc = errno;
                break;
            }
            case LineKind::Text: {
                const char *text;
                rc = index_tags(nullptr, rest, 0, true, &text);
                if (rc == 0) rc = emit(sink, text);
                // A text line inside a block is just one more line of it; it ends the walk when
                // the message was indexed as a text line.
                if (one_line) done = true;
                break;
            }
            case LineKind::Comment:
                break;
            case LineKind::Escaped:
            case LineKind::Plain:
                rc = emit(sink, rest);
                break;
            }
        }
    }
    // Taking the offset off the stack lets the same message be included again later, one after the
    // other.
    --h->depth;
    return rc;
}

int show_top(msg__handle *h, const char *tag, const Sink &sink)
{
    if (h == nullptr || tag == nullptr) return MSG_ERR_NOT_FOUND;
    int rc = build_index(h);
    if (rc != 0) return rc;
    h->depth = 0;
    return show(h, tag, sink);
}

} // namespace

int msg__init(void)
{
    return MsgModule::init([](MsgState &) {
        mm__init();
        er__init();
        er__register("zid.msg", "ZID message file manager", kMsgErrors);
        tx__init();
        tio__init();
    });
}

void msg__term(void)
{
    // Releases the modules in the reverse of the order in which msg__init took them.
    MsgModule::term([](MsgState &) {
        tio__term();
        tx__term();
        er__term();
        mm__term();
    });
}

int msg__open(const char *path, msg__handle **ph, int *err)
{
    int dummy;
    if (err == nullptr) err = &dummy;
    *err = 0;
    if (ph == nullptr || path == nullptr) {
        *err = EINVAL;
        return 0;
    }
    *ph = nullptr;
    FILE *f = fopen(path, "rbe");
    if (f == nullptr) {
        *err = errno;
        return 0;
    }
    auto *h = static_cast<msg__handle *>(mm__malloc(kHandleTag, sizeof(msg__handle)));
    if (h == nullptr) {
        fclose(f);
        *err = MSG_ERR_NO_MEMORY;
        return 0;
    }
    // The zeros matter: indexed at 0 makes the first lookup scan the file, and the null tags with
    // capacity 0 make add_tag start at 512 bytes.
    memset(h, 0, sizeof *h);
    h->file = f;
    *ph = h;
    return 1;
}

int msg__close(msg__handle *h, int *err)
{
    if (err != nullptr) *err = 0;
    if (h == nullptr) return 1;
    if (h->file != nullptr) fclose(h->file);
    if (h->tags != nullptr) mm__free(kTagsTag, h->tags);
    mm__free(kHandleTag, h);
    return 1;
}

int msg__display(msg__handle *h, const char *tag, int level, int *err)
{
    int rc = show_top(h, tag, Sink{level, nullptr});
    if (err != nullptr) *err = rc;
    return rc == 0;
}

int msg__fetch(msg__handle *h, const char *tag, tx_text_list **plist, int *err)
{
    if (plist != nullptr) *plist = nullptr;
    // A null plist must be refused here, because a Sink with a null list means the terminal. A
    // message without lines succeeds and leaves *plist null.
    int rc = plist == nullptr ? EINVAL : show_top(h, tag, Sink{0, plist});
    // Lines added before the failure are dropped, so the caller gets no partial message.
    if (rc != 0 && plist != nullptr) tx__free_text_list(plist);
    if (err != nullptr) *err = rc;
    return rc == 0;
}
