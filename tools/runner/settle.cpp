// Settling after a command: the driver's threads and the firmware's timers run until nothing is
// left to do (or time passes, in the deterministic mode, up to a mark).
#include "tools/runner/run.h"

namespace pdcsim::run {

// Settling waits for the driver's threads and for the firmware: its replies and messages are
// timers of their own. A firmware that waits for a driver that does not come (a record
// presented while no device runs, say) ends the wait once nothing has happened for a while.
void Runner::Settle(int line) {
    if (options_.Threaded) {
        const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
        size_t seen = SIZE_MAX;
        auto quietSince = std::chrono::steady_clock::now();
        for (;;) {
            if (!SettledOnce(line, deadline)) break;
            if (firmware_->Idle()) {
                // The firmware may have gone idle only now, as the driver took its last record
                // and is still handling it: the driver settles once more, and the run goes on
                // only if the firmware got nothing new meanwhile.
                if (!SettledOnce(line, deadline)) break;
                if (firmware_->Idle()) break;
                continue;
            }
            size_t now;
            {
                std::lock_guard<std::mutex> guard(lock_);
                now = history_.End();
            }
            if (now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince > kQuietTimeout && !firmware_->TimersPending()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        // The loop's work first; timers only while the firmware has work of its own (its
        // replies and messages are timers). A driver timer that is all that is left, such as
        // the outcome timer of a swap, waits for the clock: `wait` moves it.
        size_t events = 0;
        while (events < kSettleEvents) {
            if (!platform::WaitIdle(std::chrono::milliseconds(0))) {
                events = kSettleEvents;
                break;
            }
            if (!firmware_->Idle()) {
                if (!platform::RunOnce()) break;  // the firmware waits for a driver that does not come
                ++events;
                continue;
            }
            // What fell due while the bus took its time still runs now: everything scheduled
            // up to this moment, up to a mark of our own.
            size_t ran = RunUntil(platform::NowUs());
            // The mark alone: nothing was due. A driver timer that was due counts one event
            // too when the mark fell due in the bus time of its transfers; a command it sent
            // leaves the firmware busy, and the loop goes on with the firmware's reply.
            if (ran <= 1 && firmware_->Idle()) break;
            events += ran;
        }
        if (events >= kSettleEvents) {
            Note(line, "the driver was still busy after " + std::to_string(kSettleEvents) + " events");
            failed_ = true;
        }
    }
    CollectCompletions();
}

// Deterministic mode: runs the loop in its order (interrupts, work, then timers by time) until
// a mark scheduled at `us` has run; returns the events run, the mark included.
size_t Runner::RunUntil(uint64_t us) {
    // Each mark has its number, so one left behind by an earlier call does not count.
    const uint64_t mark = ++marks_;
    platform::ScheduleAt(us, [this, mark] {
        if (reachedMark_.load() < mark) reachedMark_.store(mark);
    });
    size_t ran = 0;
    while (reachedMark_ < mark && ran < kSettleEvents && platform::RunOnce()) ++ran;
    return ran;
}

bool Runner::SettledOnce(int line, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !platform::WaitIdle(left)) {
        Note(line, "the driver was still busy after 10 s");
        failed_ = true;
        return false;
    }
    return true;
}

}  // namespace pdcsim::run
