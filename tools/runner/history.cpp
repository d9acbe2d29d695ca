// The kept history: the events an expectation may still look at, in a ring with a limit.
#include "tools/runner/run.h"

namespace pdcsim::run {

FlatEvent& Runner::NewEvent() {
    const size_t limit = std::max<size_t>(options_.KeptEvents, 1);
    if (count_ == kept_.size()) {
        if (kept_.size() < limit) {
            // Room for more: the ring grows, oldest first again.
            std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(head_), kept_.end());
            head_ = 0;
            kept_.emplace_back();
        } else {
            // At the limit the oldest goes, even if an expectation could still look at it.
            head_ = (head_ + 1) % kept_.size();
            --count_;
            ++base_;
            ++dropped_;
        }
    }
    ++count_;
    mostKept_ = std::max(mostKept_, count_);
    return Kept(events_++);
}

// Drops the events no expectation can look at any more: those before the window of the
// ordered expects and before the step of the last command, from which the unordered look.
void Runner::DropSeen() {
    const uint64_t first = std::min(window_, lastStep_);
    while (count_ > 0 && base_ < first) {
        head_ = (head_ + 1) % kept_.size();
        --count_;
        ++base_;
    }
}

}  // namespace pdcsim::run
