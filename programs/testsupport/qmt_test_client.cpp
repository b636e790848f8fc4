// The test QMT client: the database side of the area, from its layout.
#include "programs/testsupport/qmt_test_client.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kd_test
{

namespace
{

// A full barrier: the area is shared with another process, and volatile alone does not order
// accesses as another processor sees them.
void fence()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Volatile makes each use a fresh read or write, which the spin in lock and the loops on state
// depend on.
volatile uint8_t *byte(unsigned char *a, int offset)
{
    return reinterpret_cast<volatile uint8_t *>(a + offset);
}

template <typename T> void put(unsigned char *a, int offset, T v)
{
    std::memcpy(a + offset, &v, sizeof v);
    fence();
}

template <typename T> T get(const unsigned char *a, int offset)
{
    fence();
    T v;
    std::memcpy(&v, a + offset, sizeof v);
    return v;
}

} // namespace

std::string qmt_area_name()
{
    static int counter = 0;
    return "kdqmt_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The wait context lies inside the area, so it is reset before the area is detached. joined_ is
// set only by a finished create; a client that used open just detaches.
QmtClient::~QmtClient()
{
    int err = 0;
    if (joined_) {
        pw__ctxreset(&pw_, reinterpret_cast<pw_shared_context *>(area_ + QMT_PW_REGION),
                     PW_RESET_CLEAR, &err);
        pw__term();
    }
    if (handle_ != nullptr) {
        ssm__detach(handle_, &err);
        ssm__term();
    }
}

// Lays the area out as control fields below 0x1000, the blocks, the ring to the client, then the
// ring from it: four blocks of 8192 bytes put the first ring at 0x9000.
bool QmtClient::create(const std::string &name, const QmtClientLayout &layout, int *err)
{
    layout_ = layout;
    const uint32_t bs = block_size();
    const uint32_t blocks_offset = 0x1000;
    const uint32_t block_bytes = layout.blocks * bs;
    const uint32_t to_storage = layout.to_slots * QMT_MSG_SIZE;
    size_ = blocks_offset + block_bytes + to_storage + layout.from_slots * QMT_MSG_SIZE;
    ssm__init();
    if (!ssm__attach(name.c_str(), static_cast<int>(size_), nullptr, SSM_ATTACH_CREATE, &handle_,
                     err)) {
        ssm__term();
        return false;
    }
    area_ = static_cast<unsigned char *>(handle_->address);
    blocks_ = layout.blocks;
    to_ring_ = blocks_offset + block_bytes;
    from_ring_ = to_ring_ + to_storage;
    unsigned char *a = area_;
    a[QMT_STATE] = QMT_STATE_SETUP;
    a[QMT_MODE] = layout.mode;
    put<int32_t>(a, QMT_CLIENT_PID, getpid());
    a[QMT_QUIL] = layout.quil;
    a[QMT_FORMAT] = layout.format;
    put<int32_t>(a, QMT_OPERATION, layout.operation);
    std::snprintf(reinterpret_cast<char *>(a + QMT_PIECE), QMT_PIECE_SIZE, "%s",
                  layout.piece.c_str());
    put<int32_t>(a, QMT_NUMA, -1);
    // Block 0 is a real block, so zeroed memory would not read as an empty list; the heads need
    // QMT_NO_BLOCK.
    a[QMT_RET_HEAD] = a[QMT_RET_TAIL] = QMT_NO_BLOCK;
    a[QMT_OFF_HEAD] = a[QMT_OFF_TAIL] = QMT_NO_BLOCK;
    std::memset(a + QMT_RET_NEXT, QMT_NO_BLOCK, QMT_MAX_BLOCKS);
    std::memset(a + QMT_OFF_NEXT, QMT_NO_BLOCK, QMT_MAX_BLOCKS);
    put<uint32_t>(a, QMT_BLOCK_AREA_SIZE, block_bytes);
    put<uint32_t>(a, QMT_BLOCK_AREA_OFFSET, blocks_offset);
    a[QMT_TO_SLOTS] = layout.to_slots;
    put<uint32_t>(a, QMT_TO_MSG_SIZE, QMT_MSG_SIZE);
    put<uint32_t>(a, QMT_TO_STORAGE, to_storage);
    a[QMT_FROM_SLOTS] = layout.from_slots;
    put<uint32_t>(a, QMT_FROM_MSG_SIZE, QMT_MSG_SIZE);
    put<int32_t>(a, QMT_LOWEST_LEVEL, layout.lowest_level);
    pw__init();
    // The client's waits are many and short: no trace of them.
    pw__setioctx(nullptr, nullptr, 4, err);
    pw_wait_id wid{};
    if (!pw__ctxinit(&pw_, reinterpret_cast<pw_shared_context *>(a + QMT_PW_REGION), nullptr, &wid,
                     QMT_PW_SLOT_CLIENT, 2, PW_CTX_CREATE, err)) {
        pw__term();
        return false;
    }
    std::memcpy(a + QMT_PW_CLIENT, &wid, sizeof wid);
    joined_ = true;
    return true;
}

// Sets neither the ring offsets nor the wait context, so messages and waits need a client that
// called create.
bool QmtClient::open(const std::string &name, int *err)
{
    ssm__init();
    if (!ssm__attach(name.c_str(), 0, nullptr, 0, &handle_, err)) {
        ssm__term();
        return false;
    }
    area_ = static_cast<unsigned char *>(handle_->address);
    size_ = static_cast<uint32_t>(handle_->mapped_size);
    return true;
}

unsigned char *QmtClient::block(unsigned index) const
{
    return area_ + get<uint32_t>(area_, QMT_BLOCK_AREA_OFFSET) +
           static_cast<size_t>(index) * block_size();
}

void QmtClient::set_ready()
{
    // What create wrote must be visible before the ready flag is.
    fence();
    *byte(area_, QMT_READY) = 1;
    fence();
}

void QmtClient::set_state(int state)
{
    fence();
    *byte(area_, QMT_STATE) = static_cast<uint8_t>(state);
    // Without a barrier here the flag below could be read before the new state is visible, and a
    // service just going to wait would get no post.
    fence();
    // A data service waiting for blocks sees the change at once.
    if ((*byte(area_, QMT_SERVICE_WAIT) & QMT_WAITING) != 0) {
        const pw_wait_id service{PW_WID_ATTACHED, QMT_PW_SLOT_SERVICE};
        int err = 0;
        pw__post(&pw_, &service, nullptr, &err);
    }
}

int QmtClient::state() const
{
    return *byte(area_, QMT_STATE);
}

// The client's half of the two-flag lock: it gives the turn to the data
// service (0) and spins while the service wants the lists with the turn.
void QmtClient::lock()
{
    *byte(area_, QMT_LOCK_CLIENT) = 1;
    // The flag must be visible before the turn is given away; the other way round both sides could
    // enter.
    fence();
    *byte(area_, QMT_LOCK_TURN) = 0;
    // Both stores must be visible before the service's flag is read; a processor may otherwise let
    // that read overtake them.
    fence();
    while (*byte(area_, QMT_LOCK_SERVICE) != 0 && *byte(area_, QMT_LOCK_TURN) == 0) fence();
}

void QmtClient::unlock()
{
    fence();
    *byte(area_, QMT_LOCK_CLIENT) = 0;
    fence();
}

// Appends to a linked list held in the area: offering 2 and then 5 to an empty list leaves head 2,
// the next of 2 at 5, and tail 5.
void QmtClient::offer(unsigned index)
{
    lock();
    unsigned char *a = area_;
    // A block used before still carries its old link.
    a[QMT_OFF_NEXT + index] = QMT_NO_BLOCK;
    if (*byte(a, QMT_OFF_HEAD) == QMT_NO_BLOCK) {
        *byte(a, QMT_OFF_HEAD) = static_cast<uint8_t>(index);
    } else {
        a[QMT_OFF_NEXT + a[QMT_OFF_TAIL]] = static_cast<uint8_t>(index);
    }
    *byte(a, QMT_OFF_TAIL) = static_cast<uint8_t>(index);
    unlock();
    // Done after unlock, so a woken service does not have to spin on the lock.
    if ((*byte(a, QMT_SERVICE_WAIT) & QMT_WAITING) != 0) {
        const pw_wait_id service{PW_WID_ATTACHED, QMT_PW_SLOT_SERVICE};
        int err = 0;
        pw__post(&pw_, &service, nullptr, &err);
    }
}

// Pops the oldest returned block. Taking the last one leaves the tail stale, so the head alone
// tells whether the list is empty.
int QmtClient::take_returned()
{
    lock();
    unsigned char *a = area_;
    const int head = *byte(a, QMT_RET_HEAD);
    if (head != QMT_NO_BLOCK) *byte(a, QMT_RET_HEAD) = a[QMT_RET_NEXT + head];
    unlock();
    return head == QMT_NO_BLOCK ? -1 : head;
}

bool QmtClient::wait(unsigned usec)
{
    *byte(area_, QMT_CLIENT_WAIT) = QMT_WAITING;
    fence();
    // A block returned before the bit was up was not posted for.
    if (*byte(area_, QMT_RET_HEAD) != QMT_NO_BLOCK) {
        *byte(area_, QMT_CLIENT_WAIT) = 0;
        fence();
        return true;
    }
    int err = 0;
    // The result is no promise of a block; callers look at the list again.
    const bool ok = pw__wait(&pw_, usec, nullptr, &err) != 0;
    *byte(area_, QMT_CLIENT_WAIT) = 0;
    fence();
    return ok;
}

bool QmtClient::read_message(qmt_message *msg)
{
    const unsigned slots = area_[QMT_TO_SLOTS];
    const unsigned r = *byte(area_, QMT_TO_READ);
    if (*byte(area_, QMT_TO_WRITE) == r) return false;
    fence();
    std::memcpy(msg, area_ + to_ring_ + r * QMT_MSG_SIZE, QMT_MSG_SIZE);
    // The slot is copied before the read index frees it for the service; with 4 slots, index 3
    // goes on to 0.
    fence();
    *byte(area_, QMT_TO_READ) = static_cast<uint8_t>((r + 1) % slots);
    fence();
    return true;
}

bool QmtClient::send_message(uint32_t level, uint32_t code, const char *text)
{
    const unsigned slots = area_[QMT_FROM_SLOTS];
    const unsigned w = *byte(area_, QMT_FROM_WRITE);
    // One slot stays empty to tell a full ring from an empty one: 4 slots hold 3 messages.
    if ((w + 1) % slots == *byte(area_, QMT_FROM_READ)) return false;
    qmt_message m{};
    m.number = ++sent_;
    m.level = level;
    m.code = code;
    std::snprintf(m.text, sizeof m.text, "%s", text);
    std::memcpy(area_ + from_ring_ + w * QMT_MSG_SIZE, &m, QMT_MSG_SIZE);
    fence();
    *byte(area_, QMT_FROM_WRITE) = static_cast<uint8_t>((w + 1) % slots);
    fence();
    return true;
}

// The letter repeats after 26 blocks (27 gives 'b'), so the number in the first bytes tells blocks
// apart. size must be at least 4.
void qmt_fill_block(unsigned char *block, uint32_t number, uint32_t size)
{
    std::memset(block, static_cast<int>('a' + number % 26), size);
    std::memcpy(block, &number, sizeof number);
}

// Returns 0 when as many blocks came back as were offered, 1 when not, and 3 when the service left
// while a free block was awaited. offered gets the count so far, so its first call has 1.
int qmt_send_piece(QmtClient &c, uint32_t blocks, uint32_t count, void (*offered)(uint32_t number))
{
    // Waits are timed so that a state change nobody posts for is still noticed, within about a
    // tenth of a second.
    const unsigned kWaitUsec = 100000;
    std::vector<unsigned> free_blocks;
    for (unsigned b = 0; b < blocks; ++b)
        free_blocks.push_back(b);
    uint32_t returned = 0;
    for (uint32_t next = 0; next < count;) {
        if (free_blocks.empty()) {
            int r;
            while ((r = c.take_returned()) < 0) {
                if (c.state() == QMT_STATE_SERVICE_LEFT) return 3;
                c.wait(kWaitUsec);
            }
            ++returned;
            free_blocks.push_back(static_cast<unsigned>(r));
            continue;
        }
        const unsigned b = free_blocks.back();
        free_blocks.pop_back();
        qmt_fill_block(c.block(b), next++, c.block_size());
        c.offer(b);
        if (offered != nullptr) offered(next);
    }
    c.set_state(QMT_STATE_FILE_CLOSE);
    while (c.state() != QMT_STATE_SERVICE_DONE && c.state() != QMT_STATE_SERVICE_LEFT)
        c.wait(kWaitUsec);
    // Blocks returned since the last take still count.
    while (c.take_returned() >= 0)
        ++returned;
    // Only a finished service is answered; QMT_STATE_SERVICE_LEFT must not be overwritten, since
    // the loop below waits for it.
    if (c.state() == QMT_STATE_SERVICE_DONE) c.set_state(QMT_STATE_CLIENT_ENDED);
    while (c.state() != QMT_STATE_SERVICE_LEFT)
        c.wait(kWaitUsec);
    return returned == count ? 0 : 1;
}

} // namespace kd_test
