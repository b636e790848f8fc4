// Internal to trvfsp: a set of addresses, each with a word of its own
// (open addressing, linear probing). Not a template, so nothing of it is
// instantiated with default visibility.
#ifndef KD_PLATFORM_ADDRESS_SET_H
#define KD_PLATFORM_ADDRESS_SET_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstddef>
#include <cstdint>

namespace kd::mm
{

class AddressSet
{
  public:
    AddressSet() = default;
    AddressSet(const AddressSet &) = delete;
    AddressSet &operator=(const AddressSet &) = delete;
    // Trivially destructible, so that a set with static storage outlives every
    // user during process exit (its slots stay reachable from it); clear()
    // releases the slots of a set that ends earlier.
    ~AddressSet() = default;

    // Adds address with value (not 0), or gives a present address the new
    // value. False only when the set cannot grow.
    bool insert(uintptr_t address, uintptr_t value = 1)
    {
        if (address == 0) return true;
        if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
        size_t mask = capacity_ - 1;
        for (size_t i = home(address);; i = (i + 1) & mask) {
            if (slots_[i].address == address) {
                slots_[i].value = value;
                return true;
            }
            if (slots_[i].address == 0) {
                slots_[i] = {address, value};
                ++count_;
                return true;
            }
        }
    }
    // True when address was present.
    bool erase(uintptr_t address);
    // Where address sits, so that it can be read and erased without a second
    // search; kAbsent when it is not present. Valid until the set changes.
    static constexpr size_t kAbsent = ~size_t{0};
    size_t locate(uintptr_t address) const
    {
        if (count_ == 0 || address == 0) return kAbsent;
        size_t mask = capacity_ - 1;
        for (size_t i = home(address); slots_[i].address != 0; i = (i + 1) & mask)
            if (slots_[i].address == address) return i;
        return kAbsent;
    }
    // The value at a place locate returned (not kAbsent).
    uintptr_t value_at(size_t place) const { return slots_[place].value; }
    // Erases the member at a place locate returned (not kAbsent).
    void erase_at(size_t place);
    // The value of address, or 0 when it is absent.
    uintptr_t find(uintptr_t address) const
    {
        size_t i = locate(address);
        return i == kAbsent ? 0 : slots_[i].value;
    }
    bool contains(uintptr_t address) const { return find(address) != 0; }
    size_t size() const { return count_; }
    // Empties the set and releases its slots.
    void clear();

  private:
    struct Slot {
        uintptr_t address; // 0 marks a free slot; no address is 0
        uintptr_t value;
    };
    size_t home(uintptr_t address) const
    {
        uint64_t h = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 32) & (capacity_ - 1);
    }
    bool grow();

    Slot *slots_ = nullptr;
    size_t capacity_ = 0; // a power of two
    size_t count_ = 0;
};

} // namespace kd::mm

#endif
