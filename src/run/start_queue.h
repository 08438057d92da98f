// The starts that wait for a descriptor slot (process/spawn.h), in the order they asked: a
// ring the size of the plan, so that queueing never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovra::loop {

/// Records waiting for a descriptor slot, first come first served; each is in it at most once.
class StartQueue {
  public:
    explicit StartQueue(std::size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}
    bool empty() const { return size_ == 0; }
    void push(std::size_t i) { ring_[(head_ + size_++) % ring_.size()] = static_cast<Index>(i); }
    std::size_t pop() {
        const std::size_t i = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return i;
    }

  private:
    using Index = std::uint32_t;  // a plan's positions fit: it is held in memory, a few KiB each
    std::vector<Index> ring_;
    std::size_t head_ = 0, size_ = 0;
};

}  // namespace ovra::loop
