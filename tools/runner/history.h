// The kept history: the events an expectation may still look at, numbered from the run's first
// event. Each is kept in its flat form (time, kind, JSON members, timeline text), its bytes
// packed into blocks; the history is capped by the bytes it holds (its blocks and its lists)
// and by its count, and the oldest events go first when a cap is reached. The events of each
// kind are listed in order, so that an expectation looks at its own kind only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/events/events.h"

namespace pdcsim::run {

// A kept event as the history holds it; the views stay valid while the event is kept.
struct KeptEvent {
    uint64_t Number = 0;
    uint64_t TimeUs = 0;
    std::string_view Type;
    std::string_view Members;
    std::string_view Summary;
    FlatEvent Flat() const { return {TimeUs, std::string(Type), std::string(Members), std::string(Summary)}; }
};

class History {
public:
    History(size_t maxEvents, size_t maxBytes);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Keeps a copy of the event as the next one. When a cap would be passed the oldest events
    // go first, whether or not an expectation could still look at them (they count as dropped).
    void Add(const FlatEvent& event);
    // Lets the events before `number` go: no expectation can look at them any more.
    void DropBefore(uint64_t number);

    uint64_t Begin() const { return first_; }  // the oldest kept event
    uint64_t End() const { return next_; }     // the number the next event gets: every event so far

    // The kept events of one kind numbered `from` on, in order, while `each(event)` says true.
    template <typename Each>
    void ForEachOfKind(std::string_view type, uint64_t from, Each each) const;

    size_t Kept() const { return static_cast<size_t>(next_ - first_); }
    // What the history holds: its blocks, in use or free, and its lists.
    size_t Bytes() const { return blockBytes_ + Kept() * kListBytes; }
    size_t MostKept() const { return mostKept_; }
    size_t MostBytes() const { return mostBytes_; }
    uint64_t Dropped() const { return dropped_; }
    size_t MaxEvents() const { return maxEvents_; }
    size_t MaxBytes() const { return maxBytes_; }

private:
    // An event in a block: the header, then the members and the timeline text.
    struct Record {
        uint64_t TimeUs;
        uint32_t MembersLength;
        uint32_t SummaryLength;
        uint32_t Kind;
        uint32_t Size;  // of the whole record, rounded up to the header's alignment
    };
    struct Block {
        std::unique_ptr<char[]> Data;
        size_t Size = 0;
        size_t Read = 0;   // the oldest record still kept
        size_t Write = 0;  // where the next record goes
    };
    struct Ref {
        uint64_t Number;
        const Record* At;
    };
    struct Kind {
        std::string Type;
        std::deque<Ref> Refs;
    };
    // Each kept event costs its record and, in the lists of its kind, about this much.
    static constexpr size_t kListBytes = sizeof(Ref) + 8;
    static constexpr size_t kBlockBytes = 64 * 1024;

    uint32_t KindOf(std::string_view type);
    // Room for a record of `size` bytes at the end of the newest block, or false when the
    // blocks the caps allow are all in use.
    bool MakeRoom(size_t size);
    void DropOldest();
    void FreeBlock(Block block);
    KeptEvent View(const Ref& ref) const;

    size_t maxEvents_;
    size_t maxBytes_;
    std::deque<Block> blocks_;   // oldest first; the newest takes the next record
    std::vector<Block> free_;    // blocks of the usual size, kept for reuse
    size_t blockBytes_ = 0;      // every block held, in use or free
    std::vector<Kind> kinds_;
    uint32_t lastKind_ = 0;
    uint64_t first_ = 0;
    uint64_t next_ = 0;
    size_t mostKept_ = 0;
    size_t mostBytes_ = 0;
    uint64_t dropped_ = 0;
};

template <typename Each>
void History::ForEachOfKind(std::string_view type, uint64_t from, Each each) const {
    for (const Kind& kind : kinds_) {
        if (kind.Type != type) continue;
        // The first at or after `from`: the numbers of a kind's list only grow.
        size_t low = 0, high = kind.Refs.size();
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (kind.Refs[mid].Number < from) low = mid + 1;
            else high = mid;
        }
        for (size_t i = low; i < kind.Refs.size(); ++i) {
            if (!each(View(kind.Refs[i]))) return;
        }
        return;
    }
}

}  // namespace pdcsim::run
