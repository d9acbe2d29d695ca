// A log that tests read as a vector but that a long run cannot grow without bound: beyond its
// capacity the older half is dropped at once (one move of the rest per half a capacity of
// entries, not a shift per entry), and the dropped entries are counted.
//
// With Recycle, entries given up (dropped or cleared) keep their storage in a spare pool and
// a new entry is taken from it, so that entries owning heap storage (strings, vectors) stop
// allocating once the log has been cleared or trimmed a few times. Append hands back such an
// entry as it was: the caller assigns every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

template <class T, bool Recycle = false>
class BoundedLog {
public:
    explicit BoundedLog(size_t capacity) : capacity_(capacity < 2 ? 2 : capacity) {}

    const std::vector<T>& Entries() const { return entries_; }
    size_t Capacity() const { return capacity_; }
    // Entries dropped to keep within the capacity since construction (clearing drops none).
    uint64_t Dropped() const { return dropped_; }

    T& Append() {
        if (entries_.size() >= capacity_) DropOlderHalf();
        if constexpr (Recycle) {
            if (!spare_.empty()) {
                entries_.push_back(std::move(spare_.back()));
                spare_.pop_back();
                return entries_.back();
            }
        }
        return entries_.emplace_back();
    }
    // A copy of entry, handed back; copy-constructed in place (not value-initialized first and
    // then assigned) unless a spare entry's storage is there to reuse.
    T& Append(const T& entry) {
        if constexpr (Recycle) {
            return Append() = entry;
        } else {
            if (entries_.size() >= capacity_) DropOlderHalf();
            return entries_.emplace_back(entry);
        }
    }
    // An entry built elsewhere, from Take.
    void Push(T&& entry) {
        if (entries_.size() >= capacity_) DropOlderHalf();
        entries_.push_back(std::move(entry));
    }
    // An entry given up earlier, with its storage (Recycle), or a new one.
    T Take() {
        if constexpr (Recycle) {
            if (!spare_.empty()) {
                T entry = std::move(spare_.back());
                spare_.pop_back();
                return entry;
            }
        }
        return T{};
    }

    void Clear() {
        if constexpr (Recycle) {
            for (T& e : entries_) spare_.push_back(std::move(e));
        }
        entries_.clear();
    }

private:
    void DropOlderHalf() {
        const size_t drop = entries_.size() / 2;
        if constexpr (Recycle) {
            for (size_t i = 0; i < drop; ++i) spare_.push_back(std::move(entries_[i]));
        }
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
        dropped_ += drop;
    }

    size_t capacity_;
    std::vector<T> entries_;
    std::vector<T> spare_;
    uint64_t dropped_ = 0;
};

}  // namespace platform
