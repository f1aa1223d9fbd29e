// Where the emulated CUDA runtime keeps device memory. Device addresses are handed out from a reservation of address
// space that is never readable or writable (PROT_NONE), so that host code dereferencing a device pointer faults as it
// does on a GPU. The bytes of each allocation live in a private mapping of their own, which only the emulator, and
// emulated peers through it, reach by translating a device address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace kesto_cuda_emu {

// One live allocation.
struct Allocation {
  std::size_t size;       // as asked for; never 0
  std::size_t footprint;  // device address space it takes: size rounded up to the alignment, plus a guard gap
  unsigned char* bytes;   // the private mapping that holds its contents
  int device;             // the device that was current when it was made
};

// The device address space and the allocations in it. Not thread-safe: the runtime calls it under its own lock.
class DeviceMemory {
 public:
  // Bases are aligned to this many bytes and to no more than the placement gives: the runtime promises 256.
  static constexpr std::size_t kAlignment = 256;

  DeviceMemory();
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  // Whether `p` lies in the device address space, inside an allocation or not.
  bool in_device_space(const void* p) const;

  // A new allocation of `size` bytes (not 0) for `device`, or nullptr when there is no room.
  void* allocate(std::size_t size, int device);
  // Frees the allocation whose base is `p`; false (nothing freed) when `p` is the base of none.
  bool release(const void* p);
  // Frees every allocation of `device`; returns how many there were.
  std::size_t release_device(int device);

  // The allocation that holds [p, p + count) wholly (count 0: p inside it or at its end), or nullptr; `offset` gets
  // p's distance from its base.
  const Allocation* holding(const void* p, std::size_t count, std::size_t* offset) const;
  // The bytes behind [p, p + count) when one allocation holds the range, else nullptr.
  unsigned char* bytes_of(const void* p, std::size_t count) const;

  std::size_t live_allocations() const { return allocations_.size(); }
  std::size_t live_bytes() const { return live_bytes_; }

 private:
  std::uintptr_t take_range(std::size_t footprint);
  void give_back(std::uintptr_t at, std::size_t footprint);

  std::uintptr_t base_ = 0;
  std::size_t length_ = 0;
  std::map<std::uintptr_t, std::size_t> free_;        // start -> length of each free range, neighbours merged
  std::map<std::uintptr_t, Allocation> allocations_;  // by base
  std::size_t live_bytes_ = 0;
};

}  // namespace kesto_cuda_emu
