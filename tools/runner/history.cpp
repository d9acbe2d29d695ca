// The kept history: the events an expectation may still look at, capped by bytes and count.
#include "tools/runner/history.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pdcsim::run {

// Stores each event by copying its texts behind a small header in the newest block and listing a
// pointer to that header under the event's kind. Add drops events from the old end until the new
// one fits, so the kept numbers are an unbroken range from first_ up to next_. The lists point
// straight into the blocks, so a block's bytes must stay in place until its last record is
// dropped. A maxEvents of 0 is taken as 1. Nothing here locks; callers have to take turns.
History::History(size_t maxEvents, size_t maxBytes) : maxEvents_(std::max<size_t>(maxEvents, 1)), maxBytes_(maxBytes) {}

uint32_t History::KindOf(std::string_view type) {
    // Tries the kind of the last call first, which saves the search when events of one kind follow
    // each other. The size test covers the first call, when the list is empty.
    if (lastKind_ < kinds_.size() && kinds_[lastKind_].Type == type) return lastKind_;
    for (uint32_t i = 0; i < kinds_.size(); ++i) {
        if (kinds_[i].Type == type) return lastKind_ = i;
    }
    kinds_.push_back({std::string(type), {}});
    return lastKind_ = static_cast<uint32_t>(kinds_.size() - 1);
}

void History::FreeBlock(Block block) {
    // A couple of blocks of the usual size stay for the next records; the rest go back.
    if (block.Size == kBlockBytes && free_.size() < 2) {
        block.Read = block.Write = 0;
        free_.push_back(std::move(block));
    } else {
        // Only here does the total go down: a block put on the free list is still held and still
        // counts against the cap.
        blockBytes_ -= block.Size;
    }
}

void History::DropOldest() {
    Block& block = blocks_.front();
    const auto* record = reinterpret_cast<const Record*>(block.Data.get() + block.Read);
    // The oldest event of all is also the oldest of its kind, so the front entry is the right one
    // to remove.
    kinds_[record->Kind].Refs.pop_front();
    block.Read += record->Size;
    ++first_;
    if (block.Read == block.Write) {
        if (blocks_.size() == 1 && block.Size == kBlockBytes) {
            block.Read = block.Write = 0;
        } else {
            FreeBlock(std::move(block));
            blocks_.pop_front();
        }
    }
}

bool History::MakeRoom(size_t size) {
    if (!blocks_.empty() && blocks_.back().Size - blocks_.back().Write >= size) return true;
    if (!blocks_.empty() && blocks_.back().Write == 0) {
        // The only block, empty and too small for this record: a larger one takes its place.
        FreeBlock(std::move(blocks_.back()));
        blocks_.pop_back();
    }
    const size_t want = std::max(kBlockBytes, size);
    // A free block is already in blockBytes_, so using it again needs no check against the cap.
    if (want == kBlockBytes && !free_.empty()) {
        blocks_.push_back(std::move(free_.back()));
        free_.pop_back();
        return true;
    }
    // A new block only within the cap; an event larger than the whole cap is still kept alone.
    if (blockBytes_ + want + (Kept() + 1) * kListBytes > maxBytes_ && Kept() != 0) return false;
    Block block;
    block.Data.reset(new char[want]);
    block.Size = want;
    blockBytes_ += want;
    blocks_.push_back(std::move(block));
    return true;
}

void History::Add(const FlatEvent& event) {
    // Rounds up so that the next header is aligned too: with a 24-byte header aligned to 8, texts
    // of 10 and 5 bytes make 39, stored as 40.
    const size_t size =
        (sizeof(Record) + event.Members.size() + event.Summary.size() + alignof(Record) - 1) & ~(alignof(Record) - 1);
    const uint32_t kind = KindOf(event.Type);
    // The + 1 stands for the event about to be added.
    while (Kept() != 0 && (Kept() >= maxEvents_ || blockBytes_ + (Kept() + 1) * kListBytes > maxBytes_)) {
        DropOldest();
        ++dropped_;
    }
    // Ends at the latest when nothing is kept, as MakeRoom then no longer refuses.
    while (!MakeRoom(size)) {
        DropOldest();
        ++dropped_;
    }
    Block& block = blocks_.back();
    char* at = block.Data.get() + block.Write;
    auto* record = new (at) Record{event.TimeUs, static_cast<uint32_t>(event.Members.size()),
                                   static_cast<uint32_t>(event.Summary.size()), kind, static_cast<uint32_t>(size)};
    char* text = at + sizeof(Record);
    std::memcpy(text, event.Members.data(), event.Members.size());
    std::memcpy(text + event.Members.size(), event.Summary.data(), event.Summary.size());
    block.Write += size;
    kinds_[kind].Refs.push_back({next_++, record});
    mostKept_ = std::max(mostKept_, Kept());
    mostBytes_ = std::max(mostBytes_, Bytes());
}

// Unlike the drops in Add, these do not count as dropped. A number past the end just empties the
// history.
void History::DropBefore(uint64_t number) {
    while (first_ < number && first_ < next_) DropOldest();
}

KeptEvent History::View(const Ref& ref) const {
    const Record* record = ref.At;
    const char* text = reinterpret_cast<const char*>(record) + sizeof(Record);
    return {ref.Number, record->TimeUs, kinds_[record->Kind].Type, std::string_view(text, record->MembersLength),
            std::string_view(text + record->MembersLength, record->SummaryLength)};
}

}  // namespace pdcsim::run
