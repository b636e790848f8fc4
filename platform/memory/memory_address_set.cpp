#include "platform/memory/internal/memory_address_set.h"

#include <cstdlib>

namespace kd::mm
{

bool AddressSet::grow()
{
    size_t old_capacity = capacity_;
    Slot *old_slots = slots_;
    size_t capacity = old_capacity == 0 ? 64 : old_capacity * 2;
    auto *slots = static_cast<Slot *>(std::calloc(capacity, sizeof(Slot)));
    if (slots == nullptr) return false;
    slots_ = slots;
    capacity_ = capacity;
    count_ = 0;
    for (size_t i = 0; i < old_capacity; ++i)
        if (old_slots[i].address != 0) insert(old_slots[i].address, old_slots[i].value);
    std::free(old_slots);
    return true;
}

bool AddressSet::erase(uintptr_t address)
{
    size_t i = locate(address);
    if (i == kAbsent) return false;
    erase_at(i);
    return true;
}

void AddressSet::erase_at(size_t i)
{
    size_t mask = capacity_ - 1;
    // Backward shift: pull later members of the probe run into the hole when
    // the hole lies between their home slot and where they sit.
    for (size_t j = (i + 1) & mask; slots_[j].address != 0; j = (j + 1) & mask) {
        size_t k = home(slots_[j].address);
        bool movable = (i <= j) ? (k <= i || k > j) : (k <= i && k > j);
        if (movable) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = {0, 0};
    --count_;
}

void AddressSet::clear()
{
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

} // namespace kd::mm
