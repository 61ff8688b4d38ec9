// The ring of dataset slots in a device's memory, and the span of it that one
// recording file covers.
#pragma once

#include <cstdint>

// A file's datasets: the ring slots from `first` to `last`, both included,
// stepping up and wrapping from capacity - 1 to 0.
struct cRingSpan {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t capacity = 0;

    // The walk ends only when both indices lie below a capacity above 0.
    bool IsWalkable() const { return capacity > 0 && first < capacity && last < capacity; }
    // The slot after `index`.
    uint32_t Next(uint32_t index) const {
        return static_cast<uint64_t>(index) + 1 >= capacity ? 0 : index + 1;
    }
    // Where the walk stops: the slot after `last`.
    uint32_t End() const { return Next(last); }
    // The number of slots from `first` round to `last`, computed from the
    // three values as they are: 1..capacity for a walkable span, possibly
    // negative for indices beyond the capacity.
    int64_t Size() const {
        return first <= last ? int64_t{last} - first + 1 : int64_t{capacity} + 1 + last - first;
    }
    // Number of datasets of a walkable span: 1..capacity.
    uint64_t Count() const { return static_cast<uint64_t>(Size()); }

    // Calls visit(index, isLast) for every slot of a walkable span in ring
    // order, `first` one past `last` being the whole ring. Stops at the first
    // visit that returns false; returns whether every slot was visited.
    template <typename Visit>
    bool Walk(Visit&& visit) const {
        const uint32_t end = End();
        uint32_t index = first;
        do {
            const uint32_t next = Next(index);
            if (!visit(index, next == end))
                return false;
            index = next;
        } while (index != end);
        return true;
    }
};
