/* Printing a tree as dataset text, datasets made from templates, and the
 * backup priority of a tree. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/config/configuration.h"

using kd::qds::fail;

namespace
{

// Caps the blanks before a statement, since depth has no bound: from base 0, depth 19 gives 76 and
// depth 20 would give 80, so it and deeper levels start at 79.
constexpr int kMaxIndent = 79;

// Kinds whose statement requires a block: printed with one even when it is
// empty, so that the text parses back.
bool block_required(int kind)
{
    return kind == QDS_DATASET || kind == QDS_DEFINE_DATABASE;
}

// Kinds whose text is already the joined, quoted words of a line.
bool text_is_words(int kind)
{
    // The range test relies on the order of the kind constants: a kind placed between these two
    // prints its text unquoted.
    return kind == QDS_INCLUDE_DATABASE || (kind >= QDS_SETENV && kind <= QDS_DROP_ARGUMENTS);
}

// Prints first and its siblings with their subtrees, depth first without
// recursion: a tree made item by item may be of any depth.
bool print(const qds_item *first, qds_line_writer out, void *data, int base, int *err)
{
    // The walk ends on climbing back to this parent, which is null for a top-level list. The
    // parent itself is never printed, so a caller can pass a first child to get just a block's
    // contents.
    const qds_item *stop = first != nullptr ? first->parent : nullptr;
    auto indent = [&](int depth) {
        return static_cast<size_t>(std::min(base + 4 * depth, kMaxIndent));
    };
    int depth = 0;
    const qds_item *i = first;
    while (i != nullptr) {
        const char *words = kd::qds::kind_words(i->kind, i->optional != 0);
        // Lines before the bad item have already gone to out, so a failure can leave partial text
        // with the receiver.
        if (words == nullptr) return fail(err, QDS_ERR_BAD_ITEM_TYPE);
        std::string line(indent(depth), ' ');
        line += words;
        if (i->text[0] != '\0') {
            line += ' ';
            // Quoting joined words again would make them read back as a single token.
            line += text_is_words(i->kind) ? i->text : kd::qds::quote(i->text);
        }
        const bool empty_block = i->first_child == nullptr && block_required(i->kind);
        if (i->first_child != nullptr || empty_block) line += " {";
        if (!out(data, line.c_str(), err)) return false;
        if (empty_block) {
            std::string close(indent(depth), ' ');
            // The brace sits four blanks in from its statement, level with the block's children: a
            // statement at column 0 closes at column 4.
            close += "    }";
            if (!out(data, close.c_str(), err)) return false;
        }
        if (i->first_child != nullptr) {
            i = i->first_child;
            depth++;
            continue;
        }
        // Up to the next sibling, closing each block left.
        while (i != nullptr && i->next == nullptr) {
            i = i->parent;
            // This test must come before the closing brace is written, because the opening line of
            // stop was not printed by this walk.
            if (i == stop) return true;
            depth--;
            std::string close(indent(depth), ' ');
            close += "    }";
            if (!out(data, close.c_str(), err)) return false;
        }
        i = i->next;
    }
    return true;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains the searched word
    // is not expanded again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

bool kd::qds::has_control(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string kd::qds::quote(const char *text)
{
    if (text == nullptr || !has_control(text)) return tx__tokenize(text);
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20 || c == 0x7f) {
            out += '\\';
            // Three digits are written even for small values, so a digit that follows in the text
            // cannot be read as part of the escape: 0x1b gives 033 and 0x7f gives 177.
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

int qds__to_text(const qds_item *items, int flags, qds_line_writer out, void *data,
                 int indentation, int *err)
{
    *err = 0;
    // A negative indent would become a huge count in print's cast to size_t.
    if (indentation < 0) indentation = 0;
    if (indentation > kMaxIndent) indentation = kMaxIndent;
    // Only a lone root dataset loses its wrapper; one with a sibling or a parent prints whole. A
    // dataset without children then prints nothing and still succeeds.
    if ((flags & QDS_TEXT_CHILDREN_ONLY) != 0 && items != nullptr && items->kind == QDS_DATASET &&
        items->next == nullptr && items->prev == nullptr && items->parent == nullptr)
        return print(items->first_child, out, data, indentation, err);
    return print(items, out, data, indentation, err);
}

int qds__new_dataset(const cvd_cdesc *host, const char *path, int choice, cvcf_cached_file **file,
                     int *err)
{
    *err = 0;
    if (file != nullptr) *file = nullptr;
    const char *tmpl = choice == QDS_TEMPLATE_CLIENT   ? ".TEMPLATES/new_client"
                       : choice == QDS_TEMPLATE_BUTTON ? ".TEMPLATES/new_button"
                                                       : nullptr;
    if (tmpl == nullptr) return fail(err, QDS_ERR_BAD_DEFAULT);
    if (!qds__valid_name(path, err)) return 0;
    cvcf_cached_file *f = nullptr;
    if (!cvcf__new_file(host, CVCF_NK_DATASET, path, tmpl, &f, err)) return 0;
    // The part after the last slash of either sort: "a/b/c" gives "c", and a path without slashes
    // stays whole.
    std::string leaf = path;
    size_t slash = leaf.find_last_of("/\\");
    if (slash != std::string::npos) leaf.erase(0, slash + 1);
    std::string text(f->data != nullptr ? f->data : "", static_cast<size_t>(f->length));
    replace_all(text, "$DSNAME", path);
    replace_all(text, "$DSLEAF", leaf);
    int ignored = 0;
    bool ok = text.empty() ||
              cvcf__replace_text(f, text.data(), static_cast<int>(text.size()), err) != 0;
    ok = ok && cvcf__update(f, err) != 0;
    // The file is released on failure or when the caller wants no handle; otherwise the caller
    // takes it over. The release reports into ignored, so the code of the step that failed
    // survives in *err.
    if (!ok || file == nullptr) cvcf__free_cached_file(f, 0, &ignored);
    else *file = f;
    return ok ? 1 : 0;
}

int qds__make_datasets(const cvd_cdesc *host, const tx_text_list *names, int *err)
{
    *err = 0;
    int ignored = 0;
    // The probe's code is dropped because a missing directory is no failure here: it only leads to
    // the attempt to make it.
    if (!cvcf__fileop(host, CVCF_FILEOP_IS_DIR, CVCF_NK_DATASET, "NEW_CLIENTS", 0, &ignored) &&
        !cvcf__fileop(host, CVCF_FILEOP_MKDIR, CVCF_NK_DATASET, "NEW_CLIENTS", 0, err))
        return 0;
    for (int i = 0; names != nullptr && i < names->count; ++i) {
        std::string path = std::string("NEW_CLIENTS/") + names->entries[i];
        // The first failure ends the loop, and datasets made before it are left in place.
        if (!qds__new_dataset(host, path.c_str(), QDS_TEMPLATE_CLIENT, nullptr, err)) return 0;
    }
    return 1;
}

int qds__find_backup_priority(const qds_item *items)
{
    const qds_item *stop = items != nullptr ? items->parent : nullptr;
    for (const qds_item *i = items; i != nullptr; i = kd::qds::next_preorder(i, stop)) {
        int value = 0;
        // The first priority in depth-first order that decodes wins; an empty or undecodable one
        // is passed over. A result of 0 means either none found or a stated 0.
        if (i->kind == QDS_BACKUP_PRIORITY && i->text[0] != '\0' && cvu__decode_dec(i->text, &value))
            return value;
    }
    return 0;
}
