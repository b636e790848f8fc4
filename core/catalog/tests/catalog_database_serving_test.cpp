// Who may change the catalog: the rights a connection's logged-in user
// brings, from the class objects of a local store.
#include "core/catalog/catalog_database.h"
#include "core/objects/class_objects.h"
#include "core/objects/tests/user_objects_fixture.h"

#include <gtest/gtest.h>

namespace
{

class PeerRights : public kd_test::UserObjects
{
};

TEST_F(PeerRights, TheLoggedInUsersClassGrantsModcatalog)
{
    qob_object *catalogers = create_class("catalogers", QCL_RIGHT_MODCATALOG | QCL_RIGHT_MODCONFIG);
    qob_object *config = create_class("config", QCL_RIGHT_MODCONFIG);
    uu_uuid may = add_user("may", catalogers)->header.uuid;
    uu_uuid may_not = add_user("maynot", config)->header.uuid;
    uu_uuid unknown{};
    unknown.time_low = 77;
    EXPECT_EQ(qdb__local_peer_rights(nullptr, &may), QDB_PEER_MODCATALOG);
    EXPECT_EQ(qdb__local_peer_rights(nullptr, &may_not), 0);
    EXPECT_EQ(qdb__local_peer_rights(nullptr, &unknown), 0);
    EXPECT_EQ(qdb__local_peer_rights(nullptr, &uu__nil), 0);
    EXPECT_EQ(qdb__local_peer_rights(nullptr, nullptr), 0);
}

} // namespace
