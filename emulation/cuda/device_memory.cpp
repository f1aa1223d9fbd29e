#include "device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <iterator>

namespace kesto_cuda_emu {
namespace {

// Enough device address space for every test and benchmark at once. It costs no memory: the reservation is never
// readable, and each allocation's bytes are mapped on their own.
constexpr std::size_t kReservationBytes = std::size_t{64} << 30;
// Address space left unallocated after every allocation, so that a range running past the end of one allocation
// lands in none rather than in the next.
constexpr std::size_t kGuardBytes = 256;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

DeviceMemory::DeviceMemory() {
  void* p = ::mmap(nullptr, kReservationBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = address(p);
  length_ = kReservationBytes;
  // The first base is not page aligned, so that nothing comes to count on more alignment than the runtime promises.
  free_.emplace(base_ + kGuardBytes, length_ - kGuardBytes);
}

bool DeviceMemory::in_device_space(const void* p) const { return address(p) >= base_ && address(p) - base_ < length_; }

void* DeviceMemory::allocate(std::size_t size, int device) {
  if (size == 0 || size > length_ / 2) return nullptr;
  const std::size_t footprint = round_up(size, kAlignment) + kGuardBytes;
  const std::uintptr_t at = take_range(footprint);
  if (at == 0) return nullptr;
  void* bytes =
      ::mmap(nullptr, round_up(size, page_size()), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) {
    give_back(at, footprint);
    return nullptr;
  }
  allocations_.emplace(at, Allocation{size, footprint, static_cast<unsigned char*>(bytes), device});
  live_bytes_ += size;
  return reinterpret_cast<void*>(at);
}

bool DeviceMemory::release(const void* p) {
  const auto it = allocations_.find(address(p));
  if (it == allocations_.end()) return false;
  const Allocation& allocation = it->second;
  ::munmap(allocation.bytes, round_up(allocation.size, page_size()));
  live_bytes_ -= allocation.size;
  give_back(it->first, allocation.footprint);
  allocations_.erase(it);
  return true;
}

std::size_t DeviceMemory::release_device(int device) {
  std::size_t released = 0;
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    const auto next = std::next(it);
    if (it->second.device == device) {
      release(reinterpret_cast<const void*>(it->first));
      ++released;
    }
    it = next;
  }
  return released;
}

const Allocation* DeviceMemory::holding(const void* p, std::size_t count, std::size_t* offset) const {
  auto it = allocations_.upper_bound(address(p));
  if (it == allocations_.begin()) return nullptr;
  --it;
  const std::size_t from_base = address(p) - it->first;
  const std::size_t size = it->second.size;
  const bool inside = count == 0 ? from_base <= size : from_base < size && count <= size - from_base;
  if (!inside) return nullptr;
  if (offset != nullptr) *offset = from_base;
  return &it->second;
}

unsigned char* DeviceMemory::bytes_of(const void* p, std::size_t count) const {
  std::size_t offset = 0;
  const Allocation* allocation = holding(p, count, &offset);
  return allocation != nullptr ? allocation->bytes + offset : nullptr;
}

// First fit: the lowest free range that is large enough.
std::uintptr_t DeviceMemory::take_range(std::size_t footprint) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < footprint) continue;
    const std::uintptr_t at = it->first;
    const std::size_t left = it->second - footprint;
    free_.erase(it);
    if (left != 0) free_.emplace(at + footprint, left);
    return at;
  }
  return 0;
}

void DeviceMemory::give_back(std::uintptr_t at, std::size_t footprint) {
  auto next = free_.lower_bound(at);
  if (next != free_.end() && at + footprint == next->first) {
    footprint += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    const auto before = std::prev(next);
    if (before->first + before->second == at) {
      before->second += footprint;
      return;
    }
  }
  free_.emplace(at, footprint);
}

}  // namespace kesto_cuda_emu
