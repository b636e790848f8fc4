// Mutated job data and labels (a fixed seed): every job's kddupvol ends
// with a status of its table, never by a signal or a sanitizer's report.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

#include <random>

namespace
{

bool in_table(int status)
{
    for (int s : {0, 1, 7, 9, 12, 13, 23, 38, 41, 43, 45, 46, 53, 55, 89, 91, 93})
        if (s == status) return true;
    return false;
}

class KddupvolMutation : public kd_test::KddupvolJob
{
  protected:
    KddupvolMutation()
    {
        // A few bytes of every label changed, among them the fields the
        // copy reads (marker, version, encryption state, key fields).
        mutate_label = [this](int, kd_test::VolumeLabel &l) {
            static const int fields[] = {QVL_LB_MARKER,          QVL_LB_VERSION + 5,
                                         QVL_LB_ENC_STATE,       QVL_LB_ENC_ALGORITHM,
                                         QVL_LB_ENC_HASH + 3,    QVL_LB_PREVIOUS,
                                         QVL_LB_CONTENT_MANAGED, QVL_LB_VOLUME_ID + 31};
            for (int k = 0; k < 3; ++k) {
                const int at = fields[rng() % (sizeof fields / sizeof fields[0])];
                l.bytes[size_t(at)] = static_cast<unsigned char>(rng());
            }
        };
    }
    std::mt19937 rng{20261215};
};

TEST_F(KddupvolMutation, EveryJobEndsWithAStatusOfTheTable)
{
    mount_both();
    if (HasFatalFailure()) return;
    std::mt19937 r(7);
    for (int n = 0; n < 4; ++n) {
        const std::string id = std::to_string(20 + n);
        send_job(id, [&](rj_dp_data *dp) {
            dp->flags = r() & 3;
            if (r() % 2) dp->volume_oid = int32_t(r());
            if (r() % 2)
                for (char &c : dp->family)
                    c = static_cast<char>(' ' + r() % 95);
            int e = 0;
            if (r() % 3 == 0) uu__create(&dp->inp_dev, &e);
            if (r() % 3 == 0) dp->out_dev = uu_uuid{};
        });
        if (HasFatalFailure()) return;
        const int status = job_status(id);
        EXPECT_TRUE(in_table(status)) << id << ": " << status << "\n" << job_log << transcript(id);
    }
}

} // namespace
