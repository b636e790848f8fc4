// The NDMP copy: the labels pass through this process over the drives'
// NDMP sessions, each backup image's data goes from the source drive's
// mover straight to the destination drive's mover.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"

namespace
{

// Copies a volume between two NDMP drives by alternating two ways of working. dupvol__copy_ndmp
// reads blocks in SCSI mode, rewrites each label and writes it out; when a label announces a
// backup image, both drives switch to tape mode and their movers transfer the data directly,
// watched by dupvol__monitor_copy. Then the drives return to SCSI mode for the next label or
// filemark. dupvol__setup_ndmp has to run before the copy, because it chooses the connection type
// the movers listen with and sets the run that the address callback uses. Most failures leave
// through dupvol__fatal, which stops the movers and removes the label of a partial tape.
constexpr int kMtioForwardFile = 0;
constexpr int kMtioVendor = 8;
// As a window length this means no end; the seek check in dupvol__monitor_copy tests for the same
// value.
constexpr uint64_t kUnbounded = UINT64_MAX;

const char *host_name(const dupvol_device *dev)
{
    // Used in error messages, so it must give a printable name: the host record's, else the
    // device's, else a question mark.
    if (dev->ref.host != nullptr && dev->ref.host->header.name != nullptr)
        return dev->ref.host->header.name;
    return dev->name != nullptr ? dev->name : "?";
}

std::string window_text(uint64_t v)
{
    char b[40];
    // The low half is padded to eight digits when a high half is printed: 0x100000002 splits into
    // 1 and 00000002, and without the padding would read 0x12.
    if (v >> 32)
        std::snprintf(b, sizeof b, "0x%X%08X", unsigned(v >> 32), unsigned(v & 0xFFFFFFFFu));
    else
        std::snprintf(b, sizeof b, "0x%X", unsigned(v));
    return b;
}

bool image_label(const unsigned char *label)
{
    // A blank or NUL marker means that a backup image follows this label; with any other marker
    // dupvol__copy_ndmp goes straight on to the next block.
    const unsigned char m = label[QVL_LB_MARKER];
    return m == ' ' || m == '\0';
}

bool hardware_label(const unsigned char *label)
{
    const unsigned char s = label[QVL_LB_ENC_STATE];
    return s == 'H' || s == 'h';
}

// The announced address of the source server's data connection goes on to
// the destination mover.
dupvol_run *relay_run = nullptr;

void dupvol__relay_conn_info(qnp_connection *, np_addr *addr)
{
    // The callback gets no run argument, so it takes the run from relay_run, set by
    // dupvol__setup_ndmp. It owns addr and frees it on both paths, before dupvol__fatal on the
    // failing one because that call ends the process.
    dupvol_run *run = relay_run;
    int err = 0;
    if (run != nullptr && run->out.session != nullptr &&
        !np__kdn_mover_setconn(run->out.session->np, addr, &err)) {
        cverror("can't send NDMP_KDN_MOVER_SETCONN to %s - %s\n", host_name(&run->out),
                er__get_error(err));
        np__free_addr(&addr);
        dupvol__fatal(DUPVOL_SYSTEM, "can't send conn info to mover - %s\n", er__get_error(err));
    }
    np__free_addr(&addr);
}

void listen_debug(const dupvol_run *run)
{
    if (!run->debug) return;
    const np_addr *a = run->listen_addr;
    char type[64] = "";
    if (a == nullptr || (a->type != NP_ADDR_TCP && a->type != NP_ADDR_TCP6)) {
        cvprintf("    MLIS: mover listen ok for %s connection\n",
                 np__addr_type_to_text(a != nullptr ? int(a->type) : 0, type));
        return;
    }
    char text[128] = "";
    if (a->u.tcp.count == 1) {
        nd__addr_text(&a->u.tcp.entries[0].addr, ND_TEXT_PORT, text, sizeof text);
        cvprintf("    MLIS: mover listen ok for tcp connection at %s\n", text);
        return;
    }
    cvprintf("    MLIS: mover listen ok for tcp connection; these addresses were reported:\n");
    for (int i = 0; i < a->u.tcp.count; ++i) {
        nd__addr_text(&a->u.tcp.entries[i].addr, ND_TEXT_PORT, text, sizeof text);
        cvprintf("    MLIS:     %s\n", text);
    }
}

// One backup image from mover to mover; the label before it is on the
// output already.
void copy_image(dupvol_run *run)
{
    dupvol_device *src = &run->in, *dst = &run->out;
    int err = 0;
    // NDMP movers work on a drive opened as a tape device, whereas the label blocks are read and
    // written in SCSI mode. Both drives therefore change mode here and change back after the
    // image.
    dupvol__set_ndmp_device_mode(run, src, QNP_DEV_TAPE_READ);
    dupvol__set_ndmp_device_mode(run, dst, QNP_DEV_TAPE_WRITE);
    if (run->driver_debug_set) {
        uint32_t resid = 0;
        for (dupvol_device *d : {src, dst})
            if (!np__tape_mtio(d->session->np, kMtioVendor, run->driver_debug, &resid, &err))
                cvwarn("unable to set driver debug flags - %s\n", er__get_error(err));
    }
    const uint32_t size = uint32_t(run->block_size);
    if (!np__mover_set_record_size(src->session->np, size, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't set source mover record size to %d - %s\n",
                      run->block_size, er__get_error(err));
    if (!np__mover_set_record_size(dst->session->np, size, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't set destination mover record size to %d - %s\n",
                      run->block_size, er__get_error(err));
    if (run->debug) cvprintf("    CTNP: set blocksize to %d\n", run->block_size);
    // Offset 0 with no end lets a mover pass the whole image without stopping at a window edge.
    // The monitor therefore treats a seek request inside this window as one to be simply
    // continued.
    if (!np__mover_set_window(src->session->np, 0, kUnbounded, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't set source mover window - %s\n", er__get_error(err));
    if (!np__mover_set_window(dst->session->np, 0, kUnbounded, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't set destination mover window - %s\n",
                      er__get_error(err));
    if (run->debug)
        cvprintf("    CTNP: set window to offset %s, len %s\n", window_text(0).c_str(),
                 window_text(kUnbounded).c_str());
    // Each image gets a new listening address, so the one from the previous image is released
    // first. The last one is released by dupvol__exit.
    np__free_addr(&run->listen_addr);
    // The destination must listen before the source connects, because this call supplies the
    // address that the source is given below.
    if (!np__mover_listen(dst->session->np, NP_MOVER_BACKUP, uint32_t(run->ndmp_addr_type),
                          &run->listen_addr, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't tell NDMP mover on %s to listen - %s\n", host_name(dst),
                      er__get_error(err));
    listen_debug(run);
    dupvol__apply_pni(run);
    if (!np__mover_connect(src->session->np, NP_MOVER_RECOVER, run->listen_addr, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't tell NDMP mover on %s to connect - %s\n",
                      host_name(src), er__get_error(err));
    if (run->debug) cvprintf("    MCON: mover connect ok\n");
    // Both movers are marked active before the read starts. Left idle, they would make
    // dupvol__monitor_copy leave its loop at once and report a failure; marked later, they could
    // overwrite a halt already notified.
    for (dupvol_device *d : {src, dst})
        d->session->mover = {NP_STATE_ACTIVE, NP_REASON_NOT_IN_PROGRESS};
    if (!np__mover_read(src->session->np, 0, kUnbounded, &err))
        dupvol__fatal(DUPVOL_MOVER, "can't start NDMP read operation - %s\n", er__get_error(err));
    cvprintf("Started NDMP copy of backup section data\n");
    const int status = dupvol__monitor_copy(run);
    // A failed copy leaves movers that are not stopped, whose drives refuse
    // to close: the way out stops them first.
    if (status != 0) dupvol__fatal(DUPVOL_DEVICE, "duplication failed\n");
    // The filemark and the next label go through SCSI commands again, so this has to come before
    // them.
    dupvol__set_ndmp_device_mode(run, src, QNP_DEV_SCSI);
    dupvol__set_ndmp_device_mode(run, dst, QNP_DEV_SCSI);
    // Whatever the state was, it ends as DUPVOL_HW_OFF, with each drive that had encryption
    // switched off. This keeps the next label from being written under this image's encryption,
    // and dupvol__exit sees nothing left to disable.
    if (run->hw_state != DUPVOL_HW_OFF) run->hw_state = DUPVOL_HW_SWITCH_OFF;
    if (run->hw_state == DUPVOL_HW_SWITCH_OFF) {
        if (run->in_hw) dupvol__disable_hw_encryption(run, src);
        if (run->out_hw) dupvol__disable_hw_encryption(run, dst);
        run->hw_state = DUPVOL_HW_OFF;
    }
    cvprintf("Completed NDMP copy of backup section data\n");
    // Some NDMP servers write the closing filemark themselves; a second one here would put an
    // extra mark between this image and the next label.
    if (!dst->is_file && !dst->session->id.server_writes_closing_fm) {
        wst_status st{};
        wst__exec(dst->handle, WST_OP_WFM, nullptr, 1, 0, &st);
        // A check condition that reports the media limit and nothing else is accepted as a
        // completed write. The comparison is for equality, so the same flag together with another
        // still reaches dupvol__check_status.
        if (st.code == WST_ERR_CHECK_CONDITION && st.checks == WST_CHK_MEDIA_LIMIT) st = {};
        dupvol__check_status(dst, &st, "write filemark");
    }
    // On such servers the source is still in front of the filemark that ended the image, and the
    // next read would not find a label. A residual count means the mark was not passed, which is a
    // failure even when the call itself succeeded; NP_ERR_IO then supplies the message.
    if (src->session->id.space_past_fm_fence) {
        uint32_t resid = 0;
        if (!np__tape_mtio(src->session->np, kMtioForwardFile, 1, &resid, &err) || resid != 0) {
            cverror("can't space beyond filemark at end of volume to read label;\n");
            cverrornt("       the NDMP server reported %s\n",
                      er__get_error(err != 0 ? err : NP_ERR_IO));
            dupvol__exit(DUPVOL_DEVICE);
        }
        if (run->debug) cvprintf("    CTNP: jumped over filemark fence\n");
    }
    // Both counts were saved by dupvol__mover_stop just before each mover was stopped. A
    // difference is reported but does not fail the copy.
    if (src->stopped.bytes_moved != dst->stopped.bytes_moved)
        cvwarn("discrepancy in mover read/write byte counts: source 0x%llX, destination 0x%llX\n",
               static_cast<unsigned long long>(src->stopped.bytes_moved),
               static_cast<unsigned long long>(dst->stopped.bytes_moved));
}

} // namespace

extern "C" void dupvol__set_ndmp_device_mode(dupvol_run *run, dupvol_device *dev, int kind)
{
    (void)run;
    int err = 0;
    // The device is closed first in every case, even if it is already in the wanted mode. A
    // failure of either step ends the process, so callers can rely on the mode after return.
    if (!qnp__set_device_state(dev->session, QNP_DEV_CLOSED, nullptr, nullptr, &err))
        dupvol__fatal(DUPVOL_OPEN, "can't close NDMP tape device - %s\n", er__get_error(err));
    if (!qnp__set_device_state(dev->session, kind, dev->ref.device, dev->ref.attachment, &err))
        dupvol__fatal(DUPVOL_OPEN,
                      kind == QNP_DEV_SCSI ? "can't re-open NDMP tape device in SCSI mode - %s\n"
                                           : "can't re-open NDMP tape device in TAPE mode - %s\n",
                      er__get_error(err));
}

extern "C" void dupvol__setup_ndmp(dupvol_run *run)
{
    dupvol_device *src = &run->in, *dst = &run->out;
    relay_run = run;
    if (src->session->id.server_type == QNP_SERVER_KELDRIN) {
        // The session's callbacks are copied and one entry is replaced, which keeps the others as
        // they were.
        qnp_callbacks cb = src->session->cb;
        cb.conn_data = dupvol__relay_conn_info;
        qnp__set_cb(src->session, &cb);
    }
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, &err))
        dupvol__fatal(DUPVOL_SYSTEM, "can not cache operations policy - %s\n", er__get_error(err));
    const bool policy_no_rds = static_cast<cvcf_operations_record *>(record)->disablerds != 0;
    // One objection is enough to rule out RDS: the operations policy, a destination below NDMP
    // version 4, or either host's own setting. A missing host record raises no objection.
    const bool no_rds = policy_no_rds || dst->session->version < 4 ||
                        (src->ref.host != nullptr && src->ref.host->disable_rds == QHO_RDS_YES) ||
                        (dst->ref.host != nullptr && dst->ref.host->disable_rds == QHO_RDS_YES);
    // The type chosen here is used again for each image, when the destination listens and when the
    // monitor tells it that the source side has closed.
    run->ndmp_addr_type = qtl__sel_conn_type_via_pni(0, dst->ref.host, src->ref.host, dst->session,
                                                     src->session, no_rds ? QTL_SCT_NO_RDS : 0);
    char text[64] = "";
    if (run->debug) {
        cvprintf("    SNPC:  mover connection type: %s\n",
                 np__addr_type_to_text(run->ndmp_addr_type, text));
        cvprintf("    SNPC:  the NDMP protocol version for source is %d, for destination is %d\n",
                 src->session->version, dst->session->version);
    }
}

extern "C" void dupvol__copy_ndmp(dupvol_run *run)
{
    dupvol_device *src = &run->in, *dst = &run->out;
    run->copying = 1;
    for (;;) {
        // Each round handles one block and starts with both drives in SCSI mode, whatever the
        // round before left. A pending stop signal is looked for here, between blocks.
        dupvol__check_signal();
        run->block_size = 0;
        run->expect_label = 1;
        dupvol__set_ndmp_device_mode(run, src, QNP_DEV_SCSI);
        dupvol__set_ndmp_device_mode(run, dst, QNP_DEV_SCSI);
        int result = 0, size = 0;
        wst_status st{};
        unsigned char *buf = dupvol__next_block(run, &result, &size, &st);
        if (!run->compression_set) dupvol__set_output_compression(run);
        if (result == DUPVOL_BLOCK_LABEL) {
            unsigned char *label = buf + QVL_HEADER_SIZE;
            // From the first label on, a stop with a non-zero status makes dupvol__exit unlabel an
            // output tape, so the count goes up before the write is tried.
            run->labels++;
            const bool image = image_label(label);
            if (image) run->files++;
            const bool hw = hardware_label(label);
            // dupvol__make_label rewrites the buffer in place, so the label as read is saved
            // first; the output's encryption is set up from this copy.
            if (hw) std::memcpy(run->hw_label, label, QVL_LABEL_SIZE);
            if (!dupvol__make_label(run, label))
                dupvol__fatal(DUPVOL_SYSTEM, "can not modify volume label\n");
            wst__exec(dst->handle, WST_OP_WRITE, buf, size, 0, &st);
            if (st.code == WST_ERR_CHECK_CONDITION && st.checks == WST_CHK_MEDIA_LIMIT) st = {};
            dupvol__check_status(dst, &st, "write");
            run->bytes += uint64_t(size);
            // Encryption is switched on after the label has been written, so that it applies to
            // the image data and not to the label block.
            if (hw && run->hw_state == DUPVOL_HW_ON)
                dupvol__enable_hw_encryption(run, dst, run->hw_label);
            if (!image) continue;
            copy_image(run);
            continue;
        }
        if (result == DUPVOL_BLOCK_FILEMARK) {
            run->filemarks++;
            // A file output takes no filemarks, and the first one read from the source ends the
            // copy. A tape output gets each mark repeated and the loop goes on.
            if (dst->is_file) break;
            wst__exec(dst->handle, WST_OP_WFM, nullptr, 1, 0, &st);
            if (st.code == WST_ERR_CHECK_CONDITION && st.checks == WST_CHK_MEDIA_LIMIT) st = {};
            dupvol__check_status(dst, &st, "write filemark");
            continue;
        }
        if (result == DUPVOL_BLOCK_ERROR) dupvol__check_status(src, &st, "read");
        // A data block where a label belongs, or the end: nothing more to
        // copy.
        break;
    }
    // Labels were added to run->bytes as they were written, while the monitor gathers image data
    // in ndmp_bytes. Two labels of 65536 bytes and 1000000 bytes of image give 1131072.
    run->bytes += run->ndmp_bytes;
    run->copying = 0;
}
