// Watching the two movers of an NDMP copy: the waits for their
// notifications, the monitor of one backup image, stopping a mover and
// aborting both after a failure.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <chrono>
#include <cstdio>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"

namespace
{

// Follows the two movers through one backup image by means of a state and reason tracked in each
// drive's session. Notifications change the tracked values while dupvol__await_ndmp_event waits,
// and when none come it asks the servers itself. dupvol__monitor_copy acts on the tracked pair: it
// closes the source at the end of the data, waits for the destination to halt, and stops both,
// which brings them back to idle. dupvol__abort_ndmp brings unfinished movers to the same end when
// the process is leaving with an error. Because a notification can arrive during a call, code here
// reads the tracked state again after each wait.
constexpr int kHaltWait = 20;
// Seconds of waiting for a notification after which the movers are asked.
constexpr int kStateLook = 5;

// Buffers for the text forms of a state and a reason. They are separate so that both can appear in
// one print, and two Texts are needed to show two states together.
struct Texts {
    char state[64] = "", reason[64] = "";
};

const char *state_text(int state, char *buf)
{
    return np__state_to_text(state, buf);
}

const char *reason_text(int reason, char *buf)
{
    return np__reason_to_text(reason, buf);
}

int tracked_state(const dupvol_device *dev)
{
    // A drive without a session counts as idle, so the waits and the abort below have nothing to
    // do for it.
    return dev->session != nullptr ? dev->session->mover.state : NP_STATE_IDLE;
}

int tracked_reason(const dupvol_device *dev)
{
    return dev->session != nullptr ? dev->session->mover.reason : NP_REASON_NOT_IN_PROGRESS;
}

// Whether dev's mover halted for a cause of its own, not for its
// connection or an abort.
bool halted_by_itself(const dupvol_device *dev)
{
    // This tells the side that caused a failure from the side that merely lost its partner: a
    // medium error qualifies, a closed connection does not.
    const int r = tracked_reason(dev);
    return tracked_state(dev) == NP_STATE_HALTED && r != NP_REASON_CLOSED &&
           r != NP_REASON_CONNECT_ERROR && r != NP_REASON_ABORTED;
}

void track(dupvol_device *dev, int state, int reason)
{
    if (dev->session == nullptr) return;
    dev->session->mover.state = state;
    dev->session->mover.reason = reason;
}

const char *which(const dupvol_run *run, const dupvol_device *dev)
{
    return dev == &run->in ? "source" : "destination";
}

std::string hex64(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

// The mover's text of its last notification, when it gave one.
void report_text(const dupvol_device *dev, const char *side)
{
    if (dev->session != nullptr && dev->session->mover_text != nullptr &&
        dev->session->mover_text[0] != '\0')
        cvprintf("Info: %s NDMP mover reported \"%s\"\n", side, dev->session->mover_text);
}

// Reads dev's mover state: 1, or 0 with err.
bool read_state(dupvol_device *dev, np_mover_state *st, int *err)
{
    // The state is read into a local first, so on failure the caller's copy is unchanged. The
    // address that came with it is released here, and callers have none to free.
    np_mover_state fresh{};
    if (!np__mover_get_state(dev->session->np, &fresh, err)) return false;
    np__free_addr(&fresh.address);
    *st = fresh;
    return true;
}

// A mover still tracked as working is asked for its state: a pause or a
// halt it reports is taken as its notification would have been. Its
// notifications sent before the answer reach this process first, so none
// of them can come after and undo it.
void look_at(dupvol_device *dev)
{
    const int tracked = tracked_state(dev);
    if (dev->session == nullptr || (tracked != NP_STATE_ACTIVE && tracked != NP_STATE_PAUSED))
        return;
    np_mover_state st{};
    int err = 0;
    if (!read_state(dev, &st, &err)) return;
    if (tracked_state(dev) != tracked) return; // a notification came with the answer
    // Other answers are ignored: a mover reported as idle or active keeps the tracked state it
    // had.
    const int state = int(st.state);
    if (state == NP_STATE_HALTED) {
        track(dev, state, int(st.halt_reason));
    } else if (state == NP_STATE_PAUSED && tracked == NP_STATE_ACTIVE) {
        const int reason = int(st.pause_reason);
        track(dev, state, reason);
        // The monitor checks the wanted position against the window, so it is stored just as a
        // pause notification would have supplied it.
        if (reason == NP_REASON_SEEK) dev->session->seek_value = st.seek_position;
    }
}

} // namespace

extern "C" void dupvol__await_ndmp_event(dupvol_run *run, int bits, int limit)
{
    // The bits are alternatives, and the first condition met ends the wait, at once if it already
    // holds. The limit is in seconds, and a negative one waits without end. Nothing is returned,
    // so a caller has to read the tracked states to tell success from a timeout.
    const auto start = std::chrono::steady_clock::now();
    // With a limit of 20 the servers are asked after about 5, 10 and 15 seconds, and the wait
    // gives up at 20.
    auto look = start + std::chrono::seconds(kStateLook);
    for (;;) {
        const int s = tracked_state(&run->in), d = tracked_state(&run->out);
        if (((bits & DUPVOL_AWAIT_SOURCE_NOT_ACTIVE) && s != NP_STATE_ACTIVE) ||
            ((bits & DUPVOL_AWAIT_SOURCE_HALTED) && s == NP_STATE_HALTED) ||
            ((bits & DUPVOL_AWAIT_DEST_NOT_ACTIVE) && d != NP_STATE_ACTIVE) ||
            ((bits & DUPVOL_AWAIT_DEST_HALTED) && d == NP_STATE_HALTED))
            return;
        if (limit >= 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit)) {
            cvprintf("await_ndmp_event timed out waiting for a service to halt, flag is 0x%x\n",
                     bits);
            return;
        }
        // Rounds of at most a second, so that a stop asked for by a signal
        // is seen while the movers work.
        dupvol__check_signal();
        // A notification the movers' servers never sent, or lost, must not
        // hold the copy for ever.
        if (std::chrono::steady_clock::now() >= look) {
            look_at(&run->in);
            look_at(&run->out);
            look = std::chrono::steady_clock::now() + std::chrono::seconds(kStateLook);
            // The conditions are tested again before the next wait, since the answers may just
            // have met one of them.
            continue;
        }
        int err = 0;
        // Notifications are taken in during this call, and that is what changes the tracked states
        // tested at the top of the loop.
        if (!ev__check(&err))
            dupvol__fatal(DUPVOL_SYSTEM, "failure while waiting for NDMP activity - %s\n",
                          er__get_error(err));
    }
}

extern "C" void dupvol__mover_stop(dupvol_run *run, dupvol_device *dev, int read_first)
{
    int err = 0;
    if (read_first) {
        np_mover_state st{};
        // The counters are read while the mover still holds the finished transfer. Its byte count
        // goes into the run's total and into the comparison at the end of copy_image.
        if (!read_state(dev, &st, &err))
            dupvol__fatal(DUPVOL_MOVER, "can't get mover state for %s - %s\n", dev->name,
                          er__get_error(err));
        dev->stopped = st;
        if (run->debug)
            cvprintf("    MGS:  ms.record_size %d, ms.record_num 0x%X, ms.bytes_moved %s\n",
                     int(st.record_size), st.record_number, hex64(st.bytes_moved).c_str());
    }
    if (run->debug) cvprintf("    SNPM: stopping %s NDMP mover\n", which(run, dev));
    if (!np__mover_stop(dev->session->np, &err))
        dupvol__fatal(DUPVOL_SYSTEM, "can't direct %s NDMP mover to stop - %s\n", which(run, dev),
                      er__get_error(err));
    // The final state and reason are kept before tracking goes back to idle; otherwise the cause
    // of a failure would be lost to the reports that read them later.
    dev->last_state = tracked_state(dev);
    dev->last_reason = tracked_reason(dev);
    track(dev, NP_STATE_IDLE, NP_REASON_NOT_IN_PROGRESS);
}

extern "C" int dupvol__monitor_copy(dupvol_run *run)
{
    dupvol_device *src = &run->in, *dst = &run->out;
    Texts t;
    // Results of the image before must not decide this one. source_reason becomes successful at
    // one place below, after both movers have been stopped.
    src->last_reason = dst->last_reason = NP_REASON_NOT_IN_PROGRESS;
    src->last_state = dst->last_state = 0;
    run->source_reason = NP_REASON_NOT_IN_PROGRESS;
    int err = 0;
    for (;;) {
        dupvol__check_signal();
        const int s = tracked_state(src), d = tracked_state(dst);
        // Both idle is the way out of the loop, on success reached by the two dupvol__mover_stop
        // calls. Whether the copy worked is decided after the loop.
        if (s == NP_STATE_IDLE && d == NP_STATE_IDLE) break;
        if (s == NP_STATE_ACTIVE && d == NP_STATE_ACTIVE) {
            // While both movers work there is no time limit, as an image may take any length of
            // time. The wait ends when either side leaves the active state.
            dupvol__await_ndmp_event(run,
                                     DUPVOL_AWAIT_SOURCE_NOT_ACTIVE | DUPVOL_AWAIT_DEST_NOT_ACTIVE,
                                     -1);
            continue;
        }
        if (s == NP_STATE_PAUSED) {
            const int r = tracked_reason(src);
            if (run->debug) cvprintf("    MNPC: source mover paused, reason %s\n", reason_text(r, t.reason));
            // Both reasons count as the normal end of the image. The filemark that the source
            // mover has met is counted here because dupvol__copy_ndmp does not see it as a block.
            if (r == NP_REASON_END_OF_FILE || r == NP_REASON_END_OF_MEDIUM) {
                run->filemarks++;
                // Closing the source ends its side of the data connection, and that is how the
                // destination learns that no more data will come. The source has to reach the
                // halted state before it can be stopped.
                if (!np__mover_close(src->session->np, &err)) {
                    cverror("can't send mover close to source mover - %s\n", er__get_error(err));
                    return DUPVOL_MOVER;
                }
                dupvol__await_ndmp_event(run, DUPVOL_AWAIT_SOURCE_HALTED, kHaltWait);
                if (tracked_state(src) != NP_STATE_HALTED) {
                    cverror("source mover did not transition to halted state\n");
                    return DUPVOL_MOVER;
                }
                // Over these two connection types the destination is told explicitly that the
                // source has closed. The result is not tested; a destination that does not halt is
                // caught by the checks below.
                if (run->ndmp_addr_type == NP_ADDR_RDS || run->ndmp_addr_type == NP_ADDR_RDMA)
                    np__kdn_rdssock_closed(dst->session->np, &err);
                dupvol__mover_stop(run, src, 1);
                // A destination that paused (its tape full) will not halt
                // by itself: no use waiting for it.
                dupvol__await_ndmp_event(run, DUPVOL_AWAIT_DEST_NOT_ACTIVE, kHaltWait);
                if (tracked_state(dst) == NP_STATE_PAUSED) {
                    cverror("    MNPC: unexpected destination mover pause reason %s\n",
                            reason_text(tracked_reason(dst), t.reason));
                    return DUPVOL_MEDIA_SIZE;
                }
                if (tracked_state(dst) != NP_STATE_HALTED) {
                    cverror("destination mover did not transition to halted state\n");
                    return DUPVOL_MOVER;
                }
                // A source that sent all its image before the destination's
                // failure was heard of: the image is not on the output.
                if (halted_by_itself(dst)) {
                    cverror("    MNPC: unexpected destination mover halt reason %s\n",
                            reason_text(tracked_reason(dst), t.reason));
                    return DUPVOL_DEVICE;
                }
                dupvol__mover_stop(run, dst, 1);
                // The destination's count is added, so the total reflects what its mover handled
                // rather than what the source sent.
                run->ndmp_bytes += dst->stopped.bytes_moved;
                run->source_reason = NP_REASON_SUCCESSFUL;
                // Both movers are now tracked as idle, so the next round leaves the loop and the
                // function returns 0.
                continue;
            }
            if (r == NP_REASON_SEEK) {
                const uint64_t at = src->session->seek_value;
                const uint64_t off = src->session->np->window_offset;
                const uint64_t len = src->session->np->window_length;
                // The distance from the offset is compared, since off + len could overflow. With
                // offset 1000 and length 500, position 1499 is inside (499 < 500) and 1500 is not.
                // A length of UINT64_MAX has no end.
                const bool inside = at >= off && (len == UINT64_MAX || at - off < len);
                if (!inside) {
                    cverror("    MNPC: unexpected source mover seek notification\n");
                    return DUPVOL_DEVICE;
                }
                if (run->debug) {
                    cvprintf("    MNPC: spurious source mover seek to %s (window already set)\n",
                             hex64(at).c_str());
                    cvprintf("    MNPC: telling source mover to continue\n");
                }
                // The state is read again because a notification may have arrived since the round
                // began. A source that has halted meanwhile must not be marked active or told to
                // continue.
                if (tracked_state(src) == NP_STATE_PAUSED) {
                    // Marked active before the request is sent, so that a new pause or halt
                    // notified during the call is not overwritten afterwards.
                    track(src, NP_STATE_ACTIVE, NP_REASON_NOT_IN_PROGRESS);
                    if (!np__mover_continue(src->session->np, &err))
                        dupvol__fatal(DUPVOL_MOVER, "can't tell source mover to continue - %s\n",
                                      er__get_error(err));
                } else if (run->debug) {
                    Texts now;
                    cvprintf("    TSQS: %s mover state just changed (via NOTIFY message) from %s "
                             "to %s, reason %s\n",
                             "source", state_text(NP_STATE_PAUSED, t.state),
                             state_text(tracked_state(src), now.state),
                             reason_text(tracked_reason(src), now.reason));
                }
                continue;
            }
            cverror("    MNPC: unexpected source mover pause reason %s\n", t.reason);
            return DUPVOL_DEVICE;
        }
        if (s == NP_STATE_HALTED) {
            // A source whose connection closed has most often lost a
            // destination that failed: its halt, on its way, names the
            // cause (a medium error) where the source's would not.
            const int r = tracked_reason(src);
            if ((r == NP_REASON_CLOSED || r == NP_REASON_CONNECT_ERROR) && d == NP_STATE_ACTIVE)
                dupvol__await_ndmp_event(run, DUPVOL_AWAIT_DEST_NOT_ACTIVE, kHaltWait);
            // If the destination halted for its own reason, control falls through to the
            // destination checks. With the source closed and the destination halted on a media
            // error, the message then names the media error.
            if (!halted_by_itself(dst)) {
                cverror("    MNPC: unexpected source mover halt reason %s\n",
                        reason_text(r, t.reason));
                return DUPVOL_DEVICE;
            }
        }
        // A paused destination is reported as a media size problem, because the mover will not go
        // on by itself and this copy has no second tape to give it.
        if (tracked_state(dst) == NP_STATE_PAUSED) {
            cverror("    MNPC: unexpected destination mover pause reason %s\n",
                    reason_text(tracked_reason(dst), t.reason));
            return DUPVOL_MEDIA_SIZE;
        }
        if (tracked_state(dst) == NP_STATE_HALTED) {
            cverror("    MNPC: unexpected destination mover halt reason %s\n",
                    reason_text(tracked_reason(dst), t.reason));
            return DUPVOL_DEVICE;
        }
        dupvol__await_ndmp_event(run, DUPVOL_AWAIT_SOURCE_NOT_ACTIVE | DUPVOL_AWAIT_DEST_NOT_ACTIVE,
                                 1);
    }
    if (run->source_reason == NP_REASON_SUCCESSFUL) {
        if (run->debug) cvprintf("    MNPC: operation successful\n");
        return 0;
    }
    // Reached when both movers are idle without the success mark. The servers' own texts come
    // first, and the later messages refer back to them.
    report_text(src, "source");
    report_text(dst, "destination");
    auto either = [&](int reason) {
        return src->last_reason == reason || dst->last_reason == reason;
    };
    // The order sets the priority: a media error on either side is reported ahead of a connect
    // error that it may have caused on the other. copy_image tests the result for zero and does
    // not use the exact value.
    if (either(NP_REASON_MEDIA_ERROR)) {
        cverror("    MNPC: NDMP operation failed due to media error\n");
        return DUPVOL_MEDIA_SIZE;
    }
    if (either(NP_REASON_INTERNAL_ERROR)) {
        cverror("    MNPC: NDMP operation failed: unspecified error reported (see above)\n");
        return 97;
    }
    if (src->last_reason == NP_REASON_CONNECT_ERROR) {
        cverror("    MNPC: NDMP operation failed: source mover reported connect error\n");
        return 21;
    }
    if (dst->last_reason == NP_REASON_CONNECT_ERROR) {
        cverror("    MNPC: NDMP operation failed: destination mover reported connect error\n");
        return DUPVOL_MOVER;
    }
    if (either(NP_REASON_ABORTED)) {
        cverror("    MNPC: NDMP operation aborted\n");
        return DUPVOL_KILLED;
    }
    return 98;
}

extern "C" void dupvol__abort_ndmp(dupvol_run *run)
{
    // Called by dupvol__exit when the final status is not zero. A nested dupvol__exit returns at
    // once there, so an error during the waits does not end the process; each wait here therefore
    // needs its time limit, and failed calls are noted and passed over.
    dupvol_device *src = &run->in, *dst = &run->out;
    Texts t, u;
    bool aborted = false, source_aborted = false;
    int err = 0;
    // Anything between idle and halted counts as busy, so a mover still listening or paused is
    // aborted as well as an active one.
    auto busy = [](const dupvol_device *d) {
        const int s = tracked_state(d);
        return d->session != nullptr && s != NP_STATE_IDLE && s != NP_STATE_HALTED;
    };
    if (busy(src)) {
        if (run->debug) cvprintf("    ANPO: we think we must abort source mover service; getting state\n");
        np_mover_state st{};
        if (!read_state(src, &st, &err)) {
            cvwarn("unable to get mover service state - %s\n", er__get_error(err));
            // A server that can't be asked is taken as idle: no abort is sent to it and no stop
            // follows.
            st.state = NP_STATE_IDLE;
        }
        if (run->debug)
            cvprintf("    ANPO: MGS says state %s, reason %s\n", state_text(int(st.state), t.state),
                     reason_text(int(st.halt_reason), t.reason));
        if (st.state == NP_STATE_IDLE || st.state == NP_STATE_HALTED) {
            if (run->debug) cvprintf("    ANPO: no abort is required\n");
            // The server's answer replaces the tracked state. If the mover had already halted, the
            // stop further down still takes place.
            track(src, int(st.state), int(st.halt_reason));
        } else {
            if (run->debug) cvprintf("    ANPO: aborting source mover service\n");
            aborted = source_aborted = true;
            if (!np__mover_abort(src->session->np, &err) && run->debug)
                cvprintf("    ANPO: failed attempting to abort source mover - %s\n",
                         er__get_error(err));
            // The abort may have taken effect already; reading the state at once saves a wait of
            // up to 20 seconds for a notification.
            if (!read_state(src, &st, &err)) {
                if (run->debug)
                    cvprintf("    ANPO: failed retrieving source mover state - %s\n",
                             er__get_error(err));
            } else if (st.state == NP_STATE_HALTED) {
                track(src, NP_STATE_HALTED, int(st.halt_reason));
                if (run->debug)
                    cvprintf("    ANPO: source mover transitioned immediately to %s state after "
                             "abort\n",
                             state_text(NP_STATE_HALTED, t.state));
            } else {
                dupvol__await_ndmp_event(run, DUPVOL_AWAIT_SOURCE_HALTED, kHaltWait);
                if (tracked_state(src) != NP_STATE_HALTED && run->debug)
                    cvprintf("    ANPO: warning: source mover never halted after abort\n");
            }
        }
    }
    // A halted mover still has to be stopped before it is idle, whether it halted by itself or
    // through the abort above.
    if (tracked_state(src) == NP_STATE_HALTED) {
        if (run->debug) cvprintf("    ANPO: warning: Stopping source mover\n");
        if (np__mover_stop(src->session->np, &err)) {
            src->last_state = NP_STATE_HALTED;
            // The halted state and its reason are saved before tracking returns to idle, for the
            // summary at the end.
            src->last_reason = tracked_reason(src);
            track(src, NP_STATE_IDLE, NP_REASON_NOT_IN_PROGRESS);
        }
    } else if (src->session != nullptr) {
        src->last_state = tracked_state(src);
        src->last_reason = tracked_reason(src);
    }
    if (busy(dst)) {
        // The source's end reaches an active destination as the end of
        // its data; a paused one waits for nothing.
        if (source_aborted && tracked_state(dst) == NP_STATE_ACTIVE)
            dupvol__await_ndmp_event(run, DUPVOL_AWAIT_DEST_NOT_ACTIVE, kHaltWait);
        // The destination may have halted during the wait, once the source's end reached it. It
        // then needs no abort, only the stop below.
        if (tracked_state(dst) != NP_STATE_HALTED) {
            if (run->debug) cvprintf("    ANPO: aborting destination mover\n");
            aborted = true;
            if (!np__mover_abort(dst->session->np, &err) && run->debug)
                cvprintf("    ANPO: failed attempting to abort destination mover - %s\n",
                         er__get_error(err));
            dupvol__await_ndmp_event(run, DUPVOL_AWAIT_DEST_HALTED, kHaltWait);
            // The state is read once more after the wait, so that a halt whose notification did
            // not arrive still leads to the stop below.
            np_mover_state st{};
            if (!read_state(dst, &st, &err)) {
                if (run->debug)
                    cvprintf("    ANPO: failed retrieving data state - %s\n", er__get_error(err));
            } else if (st.state == NP_STATE_HALTED) {
                track(dst, NP_STATE_HALTED, int(st.halt_reason));
            }
            if (tracked_state(dst) != NP_STATE_HALTED && run->debug)
                cvprintf("    ANPO: destination mover never halted after abort\n");
        }
    }
    if (tracked_state(dst) == NP_STATE_HALTED) {
        if (np__mover_stop(dst->session->np, &err)) {
            dst->last_state = NP_STATE_HALTED;
            dst->last_reason = tracked_reason(dst);
            track(dst, NP_STATE_IDLE, NP_REASON_NOT_IN_PROGRESS);
        }
    } else if (dst->session != nullptr) {
        // A destination that did not halt is not stopped; its last tracked state is kept as it is
        // for the summary.
        dst->last_state = tracked_state(dst);
        dst->last_reason = tracked_reason(dst);
    }
    if (aborted && run->debug) {
        cvprintf("    ANPO: NDMP states after abort:\n");
        cvprintf("    ANPO:           source mover state %s reason %s\n",
                 state_text(src->last_state, t.state), reason_text(src->last_reason, t.reason));
        cvprintf("    ANPO:           destination mover state %s reason %s\n",
                 state_text(dst->last_state, u.state), reason_text(dst->last_reason, u.reason));
    }
}
