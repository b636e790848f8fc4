#include "platform/memory/internal/memory_address_set.h"

#include <cstdlib>

namespace kd::mm
{

size_t AddressSet::home(uintptr_t address) const
{
    uint64_t h = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (capacity_ - 1);
}

bool AddressSet::grow()
{
    size_t old_capacity = capacity_;
    uintptr_t *old_slots = slots_;
    size_t capacity = old_capacity == 0 ? 64 : old_capacity * 2;
    auto *slots = static_cast<uintptr_t *>(std::calloc(capacity, sizeof(uintptr_t)));
    if (slots == nullptr) return false;
    slots_ = slots;
    capacity_ = capacity;
    count_ = 0;
    for (size_t i = 0; i < old_capacity; ++i)
        if (old_slots[i] != 0) insert(old_slots[i]);
    std::free(old_slots);
    return true;
}

bool AddressSet::insert(uintptr_t address)
{
    if (address == 0) return true;
    if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
    size_t mask = capacity_ - 1;
    for (size_t i = home(address);; i = (i + 1) & mask) {
        if (slots_[i] == address) return true;
        if (slots_[i] == 0) {
            slots_[i] = address;
            ++count_;
            return true;
        }
    }
}

bool AddressSet::contains(uintptr_t address) const
{
    if (count_ == 0 || address == 0) return false;
    size_t mask = capacity_ - 1;
    for (size_t i = home(address); slots_[i] != 0; i = (i + 1) & mask)
        if (slots_[i] == address) return true;
    return false;
}

void AddressSet::erase(uintptr_t address)
{
    if (count_ == 0 || address == 0) return;
    size_t mask = capacity_ - 1;
    size_t i = home(address);
    while (slots_[i] != address) {
        if (slots_[i] == 0) return;
        i = (i + 1) & mask;
    }
    // Backward shift: pull later members of the probe run into the hole when
    // the hole lies between their home slot and where they sit.
    for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
        size_t k = home(slots_[j]);
        bool movable = (i <= j) ? (k <= i || k > j) : (k <= i && k > j);
        if (movable) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = 0;
    --count_;
}

} // namespace kd::mm
