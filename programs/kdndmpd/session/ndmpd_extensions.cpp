// The extension classes a session offers and their negotiation.
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace kd::ndmpd
{

// Keeps one table of extension classes with their versions, and takes a session from offering it
// to a settled choice. Setup gives each class its first listed version on the connection and marks
// it unselected; the DMA may then read the list and set its own, until a list is accepted or an
// extension message has been seen. A class's position in this table is also its index in the
// session's selected_version and class_entry_length, so the order must stay the same throughout.
// Each class needs at least one version, since setup takes the front one.
const std::vector<ExtensionClass> &extension_classes()
{
    static const std::vector<ExtensionClass> classes = {
        {NDMPD_CLASS_NETAPP, {1}},
        {NDMPD_CLASS_PRODUCT, {1}},
        {NDMPD_CLASS_TEST, {1, 2}},
    };
    return classes;
}

} // namespace kd::ndmpd

namespace
{

constexpr const char kSelectedTag[] = "CVndmpd/selected extension version";
constexpr const char kLengthTag[] = "CVndmpd/class vector entries";
constexpr const char kListTag[] = "CVndmpd/class list";
constexpr const char kVersionsTag[] = "CVndmpd/class version list";
constexpr uint32_t kSecSslListen = 0x20C00200u, kSecSslNoencrypt = 0x20C00205u;

using kd::ndmpd::extension_classes;

// Negotiation is over once a list was set or an extension message used.
bool negotiation_closed(const ndmpd_session *s)
{
    return s->negotiable == 0 || ndmpAnyExtensionMsg(s->connection);
}

// -1 means that no version was chosen for the class; 0 would read as a version number.
void reset_selection(ndmpd_session *s)
{
    for (int i = 0; i < s->class_count; ++i)
        s->selected_version[i] = -1;
}

// The index returned is valid for the session's arrays as well as the table; -1 means the class is
// not offered.
int class_index(uint16_t cls)
{
    const auto &classes = extension_classes();
    for (size_t i = 0; i < classes.size(); ++i)
        if (classes[i].cls == cls) return static_cast<int>(i);
    return -1;
}

} // namespace

extern "C" {

// Must run before a list is negotiated: it sizes the arrays that the later calls index. Returns 1,
// or 0 with *err set.
int ndmpdSetupExtensions(ndmpd_session *s, int *err)
{
    *err = 0;
    const auto &classes = extension_classes();
    s->negotiable = 1;
    s->class_count = static_cast<int>(classes.size());
    s->selected_version = static_cast<int32_t *>(
        mm__calloc(kSelectedTag, s->class_count, static_cast<int>(sizeof(int32_t))));
    s->class_entry_length = static_cast<uint16_t *>(
        mm__calloc(kLengthTag, s->class_count, static_cast<int>(sizeof(uint16_t))));
    if (s->selected_version == nullptr || s->class_entry_length == nullptr) {
        *err = ER_SYSTEM_BASE + 12;
        ndmpdFreeExtensions(s);
        return 0;
    }
    // With the table as it stands, the test class with versions 1 and 2 gets an entry length of 4,
    // and the classes with one version get 3.
    for (int i = 0; i < s->class_count; ++i) {
        if (!ndmpSetClassVersion(s->connection, classes[i].cls, classes[i].versions.front(), err)) {
            *err = ER_SYSTEM_BASE + *err;
            return 0;
        }
        s->selected_version[i] = -1;
        // the class word, its versions and the -1 that ends them
        s->class_entry_length[i] = static_cast<uint16_t>(classes[i].versions.size() + 2);
    }
    // TLS on the control connection is the transport's, not an extension
    // the DMA chose: a DMA secures its login with it and negotiates the
    // extensions after.
    for (uint32_t code : {kSecSslListen, kSecSslNoencrypt})
        ndmpExemptExtensionMsg(s->connection, code);
    return 1;
}

// Clearing the pointers and the count makes a second call harmless, and also a call after setup
// got only one of its two arrays.
void ndmpdFreeExtensions(ndmpd_session *s)
{
    if (s->selected_version != nullptr) mm__free(kSelectedTag, s->selected_version);
    if (s->class_entry_length != nullptr) mm__free(kLengthTag, s->class_entry_length);
    s->selected_version = nullptr;
    s->class_entry_length = nullptr;
    s->class_count = 0;
}

void ndmpdConfigGetExtList(ndmp_connection *conn, void *)
{
    const char *failure = "ndmpdConfigGetExtList: error sending ndmp_config_get_ext_list reply.\n";
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    ndmp_config_get_ext_list_reply reply{};
    // Reading the list does not close negotiation, so a DMA may ask again before it sets its
    // choice.
    if (s == nullptr || negotiation_closed(s)) {
        reply.error = NDMPD_EXT_DANDN_ILLEGAL_ERR;
        kd::ndmpd::reply(conn, &reply, failure);
        return;
    }
    const auto &classes = extension_classes();
    int n = static_cast<int>(classes.size());
    // The zeroed allocation matters for the cleanup: after a failure part way, entries not reached
    // still hold null version pointers, which the freeing loop skips.
    auto *list = static_cast<ndmp_class_list *>(
        mm__calloc(kListTag, n, static_cast<int>(sizeof(ndmp_class_list))));
    bool ok = list != nullptr;
    for (int i = 0; ok && i < n; ++i) {
        int count = static_cast<int>(classes[i].versions.size());
        list[i].ext_class_id = classes[i].cls;
        list[i].ext_version_val = static_cast<uint16_t *>(
            mm__calloc(kVersionsTag, count, static_cast<int>(sizeof(uint16_t))));
        if (list[i].ext_version_val == nullptr) {
            ok = false;
            break;
        }
        list[i].ext_version_len = static_cast<uint32_t>(count);
        for (int v = 0; v < count; ++v)
            list[i].ext_version_val[v] = classes[i].versions[static_cast<size_t>(v)];
    }
    // The list is attached only when complete. After a failed allocation the reply carries the
    // error and a zero length, never a partly filled list.
    if (ok) {
        reply.class_list_len = static_cast<uint32_t>(n);
        reply.class_list_val = list;
    } else {
        reply.error = NDMP_NO_MEM_ERR;
    }
    // The reply points into the list, so nothing is freed until it has been sent.
    kd::ndmpd::reply(conn, &reply, failure);
    if (list != nullptr) {
        for (int i = 0; i < n; ++i)
            if (list[i].ext_version_val != nullptr) mm__free(kVersionsTag, list[i].ext_version_val);
        mm__free(kListTag, list);
    }
}

// Works in two passes: the first checks the whole list and records the choices in the session, the
// second applies them to the connection. A bad entry anywhere thus leaves the connection's class
// versions untouched.
void ndmpdConfigSetExtList(ndmp_connection *conn, void *body)
{
    const char *failure = "ndmpdConfigSetExtList: error sending ndmp_config_set_ext_list reply.\n";
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    auto *request = static_cast<ndmp_config_set_ext_list_request *>(body);
    ndmp_error_reply reply{};
    if (s == nullptr || negotiation_closed(s)) {
        reply.error = NDMPD_EXT_DANDN_ILLEGAL_ERR;
        kd::ndmpd::reply(conn, &reply, failure);
        return;
    }
    // One flag per class, in table order, to catch a class named twice. It is sized from the
    // session but indexed by class_index, so class_count must equal the table's size, as setup
    // makes it.
    std::vector<bool> chosen(static_cast<size_t>(s->class_count), false);
    for (uint32_t i = 0; reply.error == 0 && i < request->ndmp_selected_ext_len; ++i) {
        const ndmp_class_version &pair = request->ndmp_selected_ext_val[i];
        int c = class_index(pair.ext_class_id);
        // The tests run in the order class, duplicate, version: if the test class is listed with 1
        // and then with 9, the second entry is refused as a duplicate, not for its version. The
        // first error ends the loop.
        if (c < 0) {
            reply.error = NDMPD_CLASS_NOT_SUPPORTED_ERR;
        } else if (chosen[static_cast<size_t>(c)]) {
            reply.error = NDMPD_EXT_DUPL_CLASSES_ERR;
        } else {
            const auto &versions = extension_classes()[static_cast<size_t>(c)].versions;
            bool listed = false;
            for (uint16_t v : versions)
                listed = listed || v == pair.ext_version;
            if (!listed) {
                reply.error = NDMPD_VERSION_NOT_SUPPORTED_ERR;
            } else {
                chosen[static_cast<size_t>(c)] = true;
                s->selected_version[c] = pair.ext_version;
            }
        }
    }
    int err = 0;
    if (reply.error != 0) {
        // Choices recorded before the bad entry are dropped too. Negotiation stays open, so the
        // DMA can send a corrected list.
        reset_selection(s);
    } else {
        // An empty list also gets here: it selects nothing, yet ends the negotiation.
        s->negotiable = 0;
        for (uint32_t i = 0; i < request->ndmp_selected_ext_len; ++i) {
            const ndmp_class_version &pair = request->ndmp_selected_ext_val[i];
            // A failure at this point comes after negotiation was closed, and the classes applied
            // before it keep their new versions.
            if (!ndmpSetClassVersion(conn, pair.ext_class_id, pair.ext_version, &err)) {
                err = ER_SYSTEM_BASE + err;
                char text[256];
                tio__printf(7, "ndmpdConfigSetExtList: can't set class version - %s\n",
                            er__text(err, text, sizeof text));
                reply.error = NDMP_IO_ERR;
                break;
            }
            if (pair.ext_class_id == NDMPD_CLASS_PRODUCT) s->product_class_spoken = true;
        }
    }
    kd::ndmpd::reply(conn, &reply, failure);
    // err is set only by the applying pass, so a list refused by the checks gets just its error
    // reply. The DMA's log message follows the reply.
    if (err != 0) {
        char text[256];
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "NDMP_CONFIG_SET_EXT_LIST can't set class version - %s\n",
                    er__text(err, text, sizeof text));
    }
}

} // extern "C"
