/* A QMT client for tests: the database side of a QMT area, built from the
 * area's layout alone. It makes the area, its rings, block area and
 * post/wait context, offers and takes blocks under the list lock and
 * reads and writes messages, as the database's module would. Tests run it
 * in a helper process of its own, or in the test process where only the
 * rings and lists are under test. Hostile tests write the area directly
 * through area(). */
#ifndef KD_PROGRAMS_KDNDMPD_TESTS_SUPPORT_QMT_TEST_CLIENT_H
#define KD_PROGRAMS_KDNDMPD_TESTS_SUPPORT_QMT_TEST_CLIENT_H

#include <cstdint>
#include <string>

#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"

namespace kd_test
{

struct QmtClientLayout {
    uint32_t blocks = 4;
    uint32_t blocking_factor = 16; // the block size the data service will take
    uint8_t mode = 1;
    uint8_t format = 2;
    uint8_t quil = 0;
    int32_t operation = QMT_OP_BACKUP;
    uint8_t to_slots = 8, from_slots = 8;
    int32_t lowest_level = QMT_LEVEL_DEBUG;
    std::string piece = "piece_1";
};

class QmtClient
{
  public:
    QmtClient() = default;
    ~QmtClient();
    QmtClient(const QmtClient &) = delete;
    QmtClient &operator=(const QmtClient &) = delete;

    // Makes the area named name (state 1, not ready) and the post/wait
    // context; false with *err.
    bool create(const std::string &name, const QmtClientLayout &layout, int *err);
    // Opens an area another client process made, without its context.
    bool open(const std::string &name, int *err);
    unsigned char *area() const { return area_; }
    uint32_t size() const { return size_; }
    uint32_t block_size() const { return layout_.blocking_factor * 512u; }
    unsigned char *block(unsigned index) const;

    void set_ready();
    void set_state(int state);
    int state() const;
    // Puts index on the offered list under the lock and posts the data
    // service when it waits.
    void offer(unsigned index);
    // Takes the returned list's head under the lock; -1 when empty.
    int take_returned();
    // Waits up to usec for a post with the client's wait bit set.
    bool wait(unsigned usec);
    // The oldest message of the to-client ring; false when none.
    bool read_message(qmt_message *msg);
    // A message into the from-client ring; false when full.
    bool send_message(uint32_t level, uint32_t code, const char *text);

  private:
    ssm_handle *handle_ = nullptr;
    unsigned char *area_ = nullptr;
    uint32_t size_ = 0;
    QmtClientLayout layout_;
    pw_local_context pw_{};
    bool joined_ = false;
    uint32_t to_ring_ = 0, from_ring_ = 0, blocks_ = 0, sent_ = 0;
    void lock();
    void unlock();
};

// A unique area name for this process.
std::string qmt_area_name();

// Block number of a piece as qmt_send_piece fills it: a letter, the
// number in its first bytes.
void qmt_fill_block(unsigned char *block, uint32_t number, uint32_t size);

// A backup piece from a client whose area holds blocks blocks, as a
// database module sends it: count blocks, each filled with a letter and
// its number and offered as one comes back (offered called after each
// offer), then the end of the piece and, once the data service is done,
// the end of the session. 0 when every block came back, 1 when not; 3
// when the data service left the area before every block was offered.
int qmt_send_piece(QmtClient &c, uint32_t blocks, uint32_t count,
                   void (*offered)(uint32_t number) = nullptr);

} // namespace kd_test

#endif
