// Environment lists and their pval form.
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Keeps environment variables as a singly linked list and converts it to and from the array of
// pairs used in requests. Adding goes through one insert routine, whose flags choose between
// replacing and keeping duplicates, and between sorted and appended placement. List nodes own
// their texts, while the array only points at them, so a list must outlive any array made from it.
const char kEnvTag[] = "NDMPnp/environment variable";
const char kPvalTag[] = "NDMPnp/pval list";

// Walks the links rather than the nodes, so removing the head needs no special case. Only the
// first match goes; later duplicates stay.
void delete_first(np_env **head, const char *name, bool *found)
{
    *found = false;
    for (np_env **at = head; *at != nullptr; at = &(*at)->next) {
        if (std::strcmp((*at)->name, name) == 0) {
            np_env *gone = *at;
            *at = gone->next;
            mm__free(kEnvTag, gone);
            *found = true;
            return;
        }
    }
}

// The node and its two texts are one block.
int insert(np_env **head, const char *name, const char *value, bool keep_duplicates, bool append)
{
    // The old entry is freed before the new texts are copied, so name and value must not point
    // into it.
    if (!keep_duplicates) {
        bool found;
        delete_first(head, name, &found);
    }
    size_t nl = std::strlen(name), vl = std::strlen(value);
    // The 2 is for both terminators. Name HIST with value y needs 4 + 1 + 2 = 7 bytes after the
    // node, and value starts 5 bytes after name.
    size_t size = sizeof(np_env) + nl + vl + 2;
    if (size > 0x7FFFFFFF) return 0;
    auto *node = static_cast<np_env *>(mm__malloc(kEnvTag, static_cast<int>(size)));
    if (node == nullptr) return 0;
    node->name = reinterpret_cast<char *>(node + 1);
    node->value = node->name + nl + 1;
    std::memcpy(node->name, name, nl + 1);
    std::memcpy(node->value, value, vl + 1);
    np_env **at = head;
    if (append) {
        while (*at != nullptr)
            at = &(*at)->next;
    } else {
        // Stops at the first greater name, so an equal name lands after those already there: B
        // into A, B, C goes between B and C. This gives sorted order only if the list was sorted
        // before.
        while (*at != nullptr && std::strcmp((*at)->name, name) <= 0)
            at = &(*at)->next;
    }
    node->next = *at;
    *at = node;
    return 1;
}

} // namespace

extern "C" {

FSP_API int np__add_env(np_env **head, const char *name, const char *value)
{
    return insert(head, name, value, false, false);
}

FSP_API int np__add_env_dupok(np_env **head, const char *name, const char *value)
{
    return insert(head, name, value, true, true);
}

// The value returned points into the list and is valid only while that entry exists. With
// duplicates the first one wins.
FSP_API int np__find_env(const np_env *head, const char *name, const char **value)
{
    for (; head != nullptr; head = head->next)
        if (std::strcmp(head->name, name) == 0) {
            *value = head->value;
            return 1;
        }
    *value = nullptr;
    return 0;
}

FSP_API int np__delete_env(np_env **head, const char *name)
{
    bool found;
    delete_first(head, name, &found);
    return found ? 1 : 0;
}

// One free per node is enough, as the texts share its block. *head ends up null, so a second call
// does nothing.
FSP_API int np__free_env_list(np_env **head)
{
    while (*head != nullptr) {
        np_env *gone = *head;
        *head = gone->next;
        mm__free(kEnvTag, gone);
    }
    return 1;
}

FSP_API int np__env_to_pval(const np_env *head, ndmp_pval **pvals, uint32_t *count, int *err)
{
    *err = 0;
    *pvals = nullptr;
    *count = 0;
    uint32_t n = 0;
    for (const np_env *e = head; e != nullptr; e = e->next)
        ++n;
    // An empty list is a success with a null array and a count of 0.
    if (n == 0) return 1;
    auto *a =
        static_cast<ndmp_pval *>(mm__malloc(kPvalTag, static_cast<int>(n * sizeof(ndmp_pval))));
    if (a == nullptr) {
        *err = NP_ERR_NO_MEM_SERVER;
        return 0;
    }
    uint32_t i = 0;
    for (const np_env *e = head; e != nullptr; e = e->next, ++i)
        a[i] = ndmp_pval{e->name, e->value};
    *pvals = a;
    *count = n;
    return 1;
}

// Builds a new list, sorted by name, with duplicates kept in array order. On failure the entries
// made so far remain in *head for the caller to free.
FSP_API int np__pval_to_env(const ndmp_pval *pvals, uint32_t count, np_env **head)
{
    *head = nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (insert(head, pvals[i].name != nullptr ? pvals[i].name : "",
                   pvals[i].value != nullptr ? pvals[i].value : "", true, false) == 0)
            return 0;
    return 1;
}

// Frees the array alone, since the texts belong to the list. Null is accepted, and the pointer is
// cleared afterwards.
FSP_API void np__free_pval(ndmp_pval **pvals)
{
    if (*pvals != nullptr) mm__free(kPvalTag, *pvals);
    *pvals = nullptr;
}

} // extern "C"
