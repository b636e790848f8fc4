// The RDMA buffer list.
#include <cstring>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/services/ndmpd_rdma.h"

namespace
{

// Keeps registered buffers in a singly linked list with a tail pointer, so appending needs no walk
// and insertion order is kept. Initialising a list fixes its unit count, which sizes the key array
// of each element made later. Insert and remove find their list through the service context, and
// an element remembers whether the list allocated its data. There is no locking here.
constexpr const char kElementTag[] = "Ndmpd/ibh";
constexpr const char kKeysTag[] = "Ndmpd/rdma_key";
constexpr const char kDataTag[] = "Ndmpd/databfr";
constexpr uint32_t kPreconditionErr = 26;

// A data context without a data record falls through to the mover's list; null means that neither
// record could supply one.
ndmpd_rdma_list *list_of(ndmpd_svc_context *cxt)
{
    void *l = cxt->mode == NDMPD_SHM_MODE_DATA && cxt->data != nullptr ? cxt->data->rdma_buffers
              : cxt->mover != nullptr                                   ? cxt->mover->rdma_buffers
                                                                        : nullptr;
    return static_cast<ndmpd_rdma_list *>(l);
}

// Data handed in by a caller has own_data 0 and is left alone, whatever keep_data says.
void free_element(ndmpd_rdma_buf *e, bool keep_data)
{
    if (!keep_data && e->own_data) mm__free(kDataTag, e->data);
    mm__free(kKeysTag, e->keys);
    mm__free(kElementTag, e);
}

// A new element with its key array (count keys), or null.
ndmpd_rdma_buf *make_element(uint32_t count)
{
    // Zeroed memory matters: append relies on next being null, and insert on own_data being 0.
    auto *e = static_cast<ndmpd_rdma_buf *>(mm__calloc(kElementTag, 1, sizeof(ndmpd_rdma_buf)));
    if (e == nullptr) return nullptr;
    // At least one key is allocated, so a unit count of 0 does not ask for an empty array.
    e->keys = static_cast<uint64_t *>(mm__calloc(kKeysTag, count > 0 ? static_cast<int>(count) : 1, 8));
    if (e->keys == nullptr) {
        mm__free(kElementTag, e);
        return nullptr;
    }
    return e;
}

void append(ndmpd_rdma_list *l, ndmpd_rdma_buf *e)
{
    if (l->tail != nullptr)
        l->tail->next = e;
    else
        l->head = e;
    l->tail = e;
}

} // namespace

extern "C" {

void ndmpdRdmaBufFree(ndmpd_rdma_list *list)
{
    while (list->head != nullptr) {
        ndmpd_rdma_buf *next = list->head->next;
        free_element(list->head, false);
        list->head = next;
    }
    list->tail = nullptr;
}

int ndmpdRdmaBufInit(ndmpd_rdma_list *list, uint32_t size, int no_buffers, int two_buffers,
                     int *err)
{
    *err = 0;
    // Elements still on the list would be lost here, so free them before initialising it again.
    std::memset(list, 0, sizeof *list);
    // A size of 4194304 gives units of 1048576 and a count of 4; 65536 gives one unit of 65536.
    // Size 0 gives count 0 without dividing by zero.
    list->unit_size = size < NDMPD_RDMA_MAX_UNIT ? size : NDMPD_RDMA_MAX_UNIT;
    list->unit_count = list->unit_size > 0 ? size / list->unit_size : 0;
    if (no_buffers) return 1;
    for (int i = 0; i < (two_buffers ? 2 : 1); ++i) {
        ndmpd_rdma_buf *e = make_element(list->unit_count);
        if (e != nullptr) {
            e->data = static_cast<unsigned char *>(mm__malloc(kDataTag, static_cast<int>(size)));
            e->own_data = 1;
        }
        if (e == nullptr || e->data == nullptr) {
            // This element is not on the list yet, so freeing the list would miss it.
            if (e != nullptr) free_element(e, false);
            ndmpdRdmaBufFree(list);
            *err = static_cast<int>(NDMP_NO_MEM_ERR);
            return 0;
        }
        append(list, e);
    }
    return 1;
}

int ndmpdInsertRdmaBuf(ndmpd_svc_context *cxt, unsigned char *data, uint64_t key, int *err)
{
    *err = 0;
    ndmpd_rdma_list *l = list_of(cxt);
    if (l == nullptr) {
        *err = static_cast<int>(kPreconditionErr);
        return 0;
    }
    ndmpd_rdma_buf *e = make_element(l->unit_count);
    if (e == nullptr) {
        *err = static_cast<int>(NDMP_NO_MEM_ERR);
        return 0;
    }
    e->data = data;
    e->key = key;
    append(l, e);
    return 1;
}

int ndmpdRemoveRdmaBuf(ndmpd_svc_context *cxt, uint64_t key, int keep_data, int *err)
{
    *err = 0;
    ndmpd_rdma_list *l = list_of(cxt);
    if (l == nullptr) {
        *err = static_cast<int>(kPreconditionErr);
        return 0;
    }
    ndmpd_rdma_buf *prev = nullptr;
    for (ndmpd_rdma_buf *e = l->head; e != nullptr; prev = e, e = e->next) {
        // Only the first match goes; later duplicates stay. Buffers made at initialisation keep
        // key 0, so key 0 matches them.
        if (e->key != key) continue;
        if (prev != nullptr)
            prev->next = e->next;
        else
            l->head = e->next;
        // Removing the sole element sets tail to null, as prev is null then.
        if (l->tail == e) l->tail = prev;
        free_element(e, keep_data != 0);
        return 1;
    }
    return 1;
}

} // extern "C"
