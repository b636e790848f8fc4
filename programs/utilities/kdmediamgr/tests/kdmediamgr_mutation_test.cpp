// Mutated job data (fixed seeds): scan-control jobs of any scan type over
// real, unknown and nil locations and families, media movement jobs of
// unknown places and odd oids, and damaged bin files. kdmediamgr ends with
// a status, never a crash.
#include "programs/utilities/kdmediamgr/tests/kdmediamgr_fixture.h"

#include <fstream>
#include <iterator>
#include <random>

namespace
{

using kd_test::Kdmediamgr;

// Runs kdmediamgr as a separate step over job files that are valid in form but odd in content, and
// over one job file whose bytes are then damaged. The fixture first builds one vault, one library
// location, a policy over both, a family and two volumes, so that random draws can mix real
// identifiers with bad ones. Both tests then loop over sixteen rounds and judge each run by its
// status and output alone.
class KdmediamgrMutation : public Kdmediamgr
{
  protected:
    void SetUp() override
    {
        Kdmediamgr::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the setup would go on over a half-built installation.
        if (HasFatalFailure()) return;
        vault = location("vault");
        libloc = location("libloc", library->header.uuid);
        policy = rotation("out", {{libloc, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_DAY},
                                  {vault, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_DAY}});
        fam = family("F1");
        duplication("twice", fam, 2);
        start_all();
        if (HasFatalFailure()) return;
        oids.push_back(volume("VOL1", "VT0001", libloc, policy, 20));
        oids.push_back(volume("VOL2", "", vault, policy, 20));
    }
    // A uuid drawn from the real ones, nil and unknown ones; with
    // no_library never the library's location, whose moves wait for an
    // operator.
    uu_uuid any_uuid(std::mt19937 &rng, bool no_library = false)
    {
        uu_uuid u{};
        int err = 0;
        // Only the choice comes from rng; uu__create takes no seed, so an unknown uuid can differ
        // between runs of the same round.
        switch (rng() % 5) {
        case 0:
            return uu__nil;
        case 1:
            return vault;
        case 2:
            return no_library ? vault : libloc;
        case 3:
            return library->header.uuid;
        default:
            uu__create(&u, &err);
            return u;
        }
    }
    int32_t any_oid(std::mt19937 &rng)
    {
        // The list must not be empty, since case 0 takes a remainder by its size. The cast in case
        // 2 comes before the minus so that the negation is signed, giving 0 down to -999.
        switch (rng() % 4) {
        case 0:
            return oids[rng() % oids.size()];
        case 1:
            return 0;
        case 2:
            return -static_cast<int32_t>(rng() % 1000);
        default:
            return static_cast<int32_t>(rng() & 0x7fffffff);
        }
    }
    // Whether the run ended on its own with a status, without a report of
    // the sanitizers.
    static bool clean(const Outcome &r)
    {
        // The output is searched as well because the undefined behaviour sanitizer can report an
        // error and let the program carry on to a normal status.
        return r.status >= 0 && !has(r.output, "runtime error") &&
               !has(r.output, "AddressSanitizer") && !has(r.output, "LeakSanitizer");
    }
    uu_uuid vault{}, libloc{}, policy{}, fam{};
    std::vector<int32_t> oids;
};

TEST_F(KdmediamgrMutation, MutatedJobDataEndsWithAStatus)
{
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(109);
    for (int round = 0; round < 16; ++round) {
        const std::string id = "alice/" + std::to_string(100 + round);
        std::string what;
        if (round % 2 == 0) {
            const int type = static_cast<int>(rng() % 4);
            std::vector<uu_uuid> locations, families;
            // The count is drawn once, 0 to 4, so a scan over no location at all can occur.
            for (int n = static_cast<int>(rng() % 5); n > 0; --n)
                locations.push_back(any_uuid(rng));
            for (int n = static_cast<int>(rng() % 3); n > 0; --n)
                families.push_back(rng() % 2 ? fam : any_uuid(rng));
            what = "scan type " + std::to_string(type) + " over " +
                   std::to_string(locations.size()) + " locations";
            scan_job(id, type, locations, families);
        } else {
            std::vector<int32_t> list;
            for (int n = static_cast<int>(rng() % 4); n > 0; --n)
                list.push_back(any_oid(rng));
            what = "move of " + std::to_string(list.size()) + " volumes";
            move_job(id, any_uuid(rng, true), any_uuid(rng), list);
        }
        if (HasFatalFailure()) return;
        // The action follows the same parity that chose the job's kind above, so here the two
        // match.
        const Outcome r = kdmediamgr({"-a", round % 2 ? "move" : "scan", "-j", id});
        EXPECT_TRUE(clean(r)) << "round " << round << " " << what << " status " << r.status << "\n"
                              << r.output << transcript(id);
    }
}

TEST_F(KdmediamgrMutation, DamagedBinFilesEndWithAStatus)
{
    ASSERT_FALSE(HasFatalFailure());
    move_job("alice/200", vault, libloc, oids);
    const std::string path = job_path;
    std::ifstream in(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    // The damage below needs this: a remainder by the size, and writes to indexes 0 to 3.
    ASSERT_GT(good.size(), 8u);
    std::mt19937 rng(1090);
    for (int round = 0; round < 16; ++round) {
        // Each round starts from the intact bytes, so damage does not add up.
        std::string bad = good;
        switch (round % 3) {
        case 0:
            for (int i = 0; i < 4; ++i)
                bad[rng() % bad.size()] = static_cast<char>(rng());
            break;
        case 1:
            // The new length is 0 to size - 1, so the file always gets shorter and may end up
            // empty.
            bad.resize(rng() % bad.size());
            break;
        case 2:
            bad[rng() % 4] = static_cast<char>(rng());
            break;
        }
        kd_test::write_file(path, bad);
        // Actions alternate by two and damage by three, so each damage meets both actions: byte
        // changes run as scan in round 0 and as move in round 3. The scan rounds also read a file
        // written for a move.
        const Outcome r = kdmediamgr({"-a", round % 2 ? "move" : "scan", "-j", "alice/200"});
        EXPECT_TRUE(clean(r)) << "round " << round << " status " << r.status << "\n" << r.output;
    }
}

} // namespace
