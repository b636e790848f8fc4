// Internal to trvfsp: a set of addresses (open addressing, linear probing).
// Not a template, so nothing of it is instantiated with default visibility.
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
    // user during process exit (its slots stay reachable from it).
    ~AddressSet() = default;

    // False only when the set cannot grow.
    bool insert(uintptr_t address);
    void erase(uintptr_t address);
    bool contains(uintptr_t address) const;
    size_t size() const { return count_; }

  private:
    size_t home(uintptr_t address) const;
    bool grow();

    uintptr_t *slots_ = nullptr; // 0 marks a free slot; no address is 0
    size_t capacity_ = 0;        // a power of two
    size_t count_ = 0;
};

} // namespace kd::mm

#endif
