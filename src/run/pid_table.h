// The records' children by pid, for the sweep of ended children (run_sweep.cpp): a table of
// fixed size with open addressing, allocated once for the whole run, so that tracking a child
// never allocates and never fails. Each record has at most one child not yet reaped, so a table
// twice the plan's size is never more than half full.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ovra::loop {

class PidTable {
  public:
    /// Room for `records` children at once.
    explicit PidTable(std::size_t records) : slots_(capacityFor(records)) {}

    /// Tracks `pid` as record `index`'s child; false only when the table is full, which holds
    /// one child per record and so cannot be.
    bool insert(pid_t pid, std::size_t index) {
        for (std::size_t at = home(pid), n = 0; n < slots_.size(); at = next(at), ++n) {
            if (slots_[at].pid == 0 || slots_[at].pid == pid) {
                slots_[at] = {pid, static_cast<Index>(index)};
                return true;
            }
        }
        return false;
    }

    std::optional<std::size_t> find(pid_t pid) const {
        for (std::size_t at = home(pid); slots_[at].pid != 0; at = next(at)) {
            if (slots_[at].pid == pid) {
                return slots_[at].index;
            }
        }
        return std::nullopt;
    }

    /// Forgets `pid`, moving back the entries after it that would otherwise be cut off from
    /// their home slot, so that no marker of a removed entry is ever needed.
    void erase(pid_t pid) {
        std::size_t hole = home(pid);
        while (slots_[hole].pid != pid) {
            if (slots_[hole].pid == 0) {
                return;
            }
            hole = next(hole);
        }
        slots_[hole].pid = 0;
        for (std::size_t at = next(hole); slots_[at].pid != 0; at = next(at)) {
            const std::size_t h = home(slots_[at].pid);
            // The entry may fill the hole when its home is not between the hole and it.
            const bool stays = hole < at ? (hole < h && h <= at) : (hole < h || h <= at);
            if (!stays) {
                slots_[hole] = slots_[at];
                slots_[at].pid = 0;
                hole = at;
            }
        }
    }

  private:
    using Index = std::uint32_t;  // a plan's positions fit, as in the start queue
    struct Slot {
        pid_t pid = 0;  // 0: free; no child has pid 0
        Index index = 0;
    };

    static std::size_t capacityFor(std::size_t records) {
        std::size_t c = 16;
        while (c < 2 * records) {
            c *= 2;
        }
        return c;
    }
    std::size_t home(pid_t pid) const {
        // Fibonacci hashing: consecutive pids, the usual case, spread over the table.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(pid) * 0x9E3779B97F4A7C15ULL) >>
                                        32) &
               (slots_.size() - 1);
    }
    std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

    std::vector<Slot> slots_;
};

}  // namespace ovra::loop
