// Before a backup of another maker's data service: the environment data
// container (EDCF) that goes to tape after the image, and the position file
// when the data service reports where each file lies.
#include <cstdio>
#include <ctime>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/objects/object_repository.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

// Readies what a backup through an NDMP data service needs before data flow: an EDCF file, and a
// position file when an index is kept and the backup type is known to have the direct attribute.
// Names are settled first, then each file is opened under its name; names and open files stay in
// the shared session. A restart reuses the names already there and fills the files from checkpoint
// copies, while a fresh run makes new names and writes the first lines itself.
constexpr int kEdcfObject = 1, kPositionObject = 2, kStaticPositionObject = 18;
constexpr char kStaticPositionName[] = "a0000000-0000-0000-0000-000000000000";

// Puts the text form of a fresh UUID in out, which must have room for it. Each failure string is a
// format with one %s for the error text.
int new_name(char *out, const char *create_failure, const char *convert_failure)
{
    uu_uuid id{};
    int err = 0;
    if (!uu__create(&id, &err)) {
        cverror(create_failure, er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    if (!uu__to_string(&id, out)) {
        cverror(convert_failure, er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    return 0;
}

// The name is parsed back into a UUID here, so a name that does not parse ends with the same
// message as a file that cannot be made.
int open_object(int type, const char *name, FILE **file, const char *failure)
{
    uu_uuid id{};
    int err = 0;
    if (!uu__from_string(&id, name, &err) || !qor__make_stdio(type, &id, file, &err)) {
        cverror(failure, er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    return 0;
}

} // namespace

extern "C" int qtarndmp__prepare_backup(void)
{
    qtarndmp_session &s = *qtarndmp__session();
    if (int st = qtarndmp__check_block_size(s.block_size, 1); st != 0) return st;
    // For this server type no names or files are made, and save_positions keeps its earlier value.
    if (s.data_id.server_type == QNP_SERVER_KELDRIN) return 0;
    // Only a type list tells it; a version 2 server's attributes do not.
    s.save_positions =
        s.butypes != nullptr && s.butype_known && (s.butype_attrs & QTARNDMP_B_DIRECT) != 0;
    cvdebugnt("    PNPB: %ssaving position data based on data service-reported capability\n",
              s.save_positions ? "" : "not ");
    if (!s.restart)
        if (int st = new_name(s.edcf_name, "can't create UUID for EDCF name - %s\n",
                              "can't convert UUID to EDCF name - %s\n");
            st != 0)
            return st;
    const bool positions = s.index && s.save_positions;
    bool static_file = false;
    if (positions) {
        void *rec = nullptr;
        int err = 0;
        // The fixed name applies only when the testing class can be read and turns it on.
        static_file = cvcf__get_class(CVCF_CLASS_TESTING, 0, &rec, &err) &&
                      static_cast<const cvcf_testing_record *>(rec)->static_position_file != 0;
        if (!s.restart) {
            if (static_file)
                std::snprintf(s.pos_name, sizeof s.pos_name, "%s", kStaticPositionName);
            else if (int st =
                         new_name(s.pos_name, "can't create UUID for NDMP position file - %s\n",
                                  "can't convert UUID to NDMP pos name - %s\n");
                     st != 0)
                return st;
        }
    }
    if (int st =
            open_object(kEdcfObject, s.edcf_name, &s.edcf, "can't create EDCF temp file - %s\n");
        st != 0)
        return st;
    if (s.restart) {
        if (int st = qtarndmp__copy_checkpoint_file(QTARNDMP_FILE_EDCF, s.edcf); st != 0) return st;
    } else {
        const time_t now = std::time(nullptr);
        struct tm t {
        };
        // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as 2024/01/05.
        gmtime_r(&now, &t);
        std::fprintf(
            s.edcf, "%cNDMP environment data container created %04d/%02d/%02d.%02d:%02d:%02d UTC\n",
            '#', t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    }
    if (!positions) return 0;
    if (int st = open_object(static_file ? kStaticPositionObject : kPositionObject, s.pos_name,
                             &s.pos, "can't create NDMP position file - %s\n");
        st != 0)
        return st;
    // A restart adds no p line of its own: the EDCF was copied, not begun anew.
    if (s.restart) return qtarndmp__copy_checkpoint_file(QTARNDMP_FILE_POS, s.pos);
    std::fprintf(s.edcf, "%c%s\n", 'p', s.pos_name);
    return 0;
}
