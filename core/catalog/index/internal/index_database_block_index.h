/* Block numbers to values in one flat table: the record cache's index of
 * what it keeps. Its lookups come several per browsed path (one per level
 * and the stat record); a hash map of nodes spread over the heap between
 * the kept records cost a cache miss or two each, the largest part of the
 * daemon's own time per lookup. Open addressing, linear probing, at most
 * half full; block 0 (the header record's, never kept) marks a free slot. */
#ifndef KD_CORE_CATALOG_INDEX_DATABASE_BLOCK_INDEX_H
#define KD_CORE_CATALOG_INDEX_DATABASE_BLOCK_INDEX_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kd::qix
{

template <typename V> class BlockIndex
{
  public:
    /* The value of block, or null. */
    V *find(uint32_t block)
    {
        if (slots_.empty() || block == 0) return nullptr;
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(block);; i = (i + 1) & mask) {
            if (slots_[i].block == block) return &slots_[i].value;
            if (slots_[i].block == 0) return nullptr;
        }
    }

    /* Adds block (not 0, not present). May throw std::bad_alloc, leaving
     * the table as it was. */
    void insert(uint32_t block, const V &value)
    {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(block, value);
        ++used_;
    }

    /* Takes block out (nothing when absent); later entries of its run move
     * back so that no lookup stops at the hole. */
    void erase(uint32_t block)
    {
        if (slots_.empty() || block == 0) return;
        const size_t mask = slots_.size() - 1;
        size_t hole = home(block);
        while (slots_[hole].block != block) {
            if (slots_[hole].block == 0) return;
            hole = (hole + 1) & mask;
        }
        slots_[hole] = Slot{};
        --used_;
        for (size_t j = (hole + 1) & mask; slots_[j].block != 0; j = (j + 1) & mask) {
            const size_t k = home(slots_[j].block);
            // The entry at j may fill the hole unless its home lies
            // cyclically after the hole and at or before j.
            const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
            if (stays) continue;
            slots_[hole] = slots_[j];
            slots_[j] = Slot{};
            hole = j;
        }
    }

    size_t size() const { return used_; }

  private:
    struct Slot {
        uint32_t block = 0;
        V value{};
    };

    size_t home(uint32_t block) const
    {
        return static_cast<size_t>((block * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }

    void place(uint32_t block, const V &value)
    {
        const size_t mask = slots_.size() - 1;
        size_t i = home(block);
        while (slots_[i].block != 0)
            i = (i + 1) & mask;
        slots_[i].block = block;
        slots_[i].value = value;
    }

    void grow()
    {
        const unsigned bits = slots_.empty() ? 6 : bits_ + 1;
        std::vector<Slot> bigger(size_t(1) << bits);
        bigger.swap(slots_);
        bits_ = bits;
        for (const Slot &s : bigger)
            if (s.block != 0) place(s.block, s.value);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    unsigned bits_ = 0;
};

} // namespace kd::qix

#endif
