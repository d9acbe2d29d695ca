// The event stream: each event written as it happens (timeline or JSON, the page), the notes
// and the in-flight recorder between them, and the files written at the end.
#include "tools/runner/run.h"

#include <cerrno>
#include <cstring>

namespace pdcsim::run {

// Verifier findings get past both filters. For other kinds an empty Only admits everything, and
// Except wins over Only: a kind named in both stays hidden.
bool Runner::Shown(const std::string& kind) const {
    if (kind == "verifier") return true;
    if (!options_.Only.empty() && options_.Only.count(kind) == 0) return false;
    return options_.Except.count(kind) == 0;
}

// With Ifr set, a message is recorded whatever its flag and level, and the filter then decides
// only whether it is also emitted now. Without Ifr it is emitted unfiltered. The guard's scope
// ends before Emit, which takes lock_ itself.
void Runner::OnTrace(const platform::trace::Message& message) {
    if (options_.Ifr) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (traced_.size() == TRACE_RECORDER_SLOTS) traced_.pop_front();
            traced_.push_back({message.TimeUs, message.Level, message.Flag, message.Text});
        }
        // Flags count from 1, so flag 3 tests bit 2 (mask 0x4). The range check keeps the shift
        // within 0 to 31, and flag 0 is never enabled.
        const bool enabled = message.Flag != 0 && message.Flag <= 32 &&
                             ((shownFlags_.load() >> (message.Flag - 1)) & 1) != 0 && message.Level <= shownLevel_.load();
        if (!enabled) return;
    }
    Emit(TraceEvent(message));
}

// Takes lock_, so the caller must not hold it.
void Runner::DumpRecorder(const char* why) {
    std::lock_guard<std::mutex> guard(lock_);
    // The recorder's lines go straight to out_, not through text_, so earlier events still
    // buffered there have to come out first to keep the order.
    FlushLocked();
    const std::vector<TracedMessage> traced(traced_.begin(), traced_.end());
    std::vector<RecorderLine> lines = ReadRecorder(traced);
    if (options_.Json) {
        for (const RecorderLine& line : lines) out_ << JsonLine(RecorderEvent(line, why)) << '\n';
    } else {
        out_ << FormatRecorder(lines, why);
    }
    out_.flush();
}

bool Runner::OpenFiles() {
    filesOpen_ = true;
    for (auto [path, file] : {std::pair{&options_.VcdPath, &vcdFile_}, std::pair{&options_.HtmlPath, &htmlFile_}}) {
        if (path->empty()) continue;
        // A failed open need not set errno; clearing it keeps a stale error out of the message.
        errno = 0;
        file->open(*path, std::ios::binary | std::ios::trunc);
        if (!*file) {
            const int error = errno;
            err_ << "pdcsim: cannot write '" << *path << "'" << (error != 0 ? ": " + std::string(std::strerror(error)) : "")
                 << "\n";
            // The other file may already be open, so a failure closes both.
            vcdFile_.close();
            htmlFile_.close();
            return false;
        }
    }
    return true;
}

// "ok: 12 expectations met" or "FAILED: expectation not met at line 75; the verifier found 1 misuse(s)".
std::string Runner::Verdict() const {
    std::string parts;
    if (!failedLines_.empty()) {
        parts = failedLines_.size() == 1 ? "expectation not met at line " : "expectations not met at lines ";
        for (size_t i = 0; i < failedLines_.size(); ++i) parts += (i == 0 ? "" : ", ") + std::to_string(failedLines_[i]);
    }
    if (violations_ != 0) {
        parts += (parts.empty() ? "" : "; ") + std::string("the verifier found ") + std::to_string(violations_) + " misuse(s)";
    }
    if (failed_ && parts.empty()) parts = "the run did not complete (see its errors)";
    if (!parts.empty()) return "FAILED: " + parts;
    return "ok: " + std::to_string(expectationsMet_) + " expectation" + (expectationsMet_ == 1 ? "" : "s") +
           " met, " + std::to_string(history_.End()) + " events";
}

void Runner::WriteFiles() {
    std::lock_guard<std::mutex> guard(lock_);
    // The VCD file is finished first so that a failure to write it still reaches the page's
    // verdict.
    if (vcd_) {
        vcd_->Finish();
        vcd_.reset();
        vcdFile_.close();
        // Stream errors stick, so this one test after close also catches earlier failed writes.
        if (!vcdFile_) {
            err_ << "pdcsim: cannot write '" << options_.VcdPath << "'\n";
            failed_ = true;
        }
    }
    if (html_) {
        html_->SetVerdict(!failed_ && violations_ == 0, Verdict());
        html_->Finish();
        html_.reset();
        htmlFile_.close();
        if (!htmlFile_) {
            err_ << "pdcsim: cannot write '" << options_.HtmlPath << "'\n";
            failed_ = true;
        }
    }
}

void Runner::DrainLocked() {
    if (text_.empty()) return;
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
}

// Expects lock_ to be held. The number is read before Add, so lastStep_ is the step's own position
// in the history.
void Runner::Publish(FlatEvent& event) {
    const bool finding = event.Type == "verifier";
    if (finding) ++violations_;
    Show(event);
    const uint64_t number = history_.End();
    history_.Add(event);
    if (event.Type == "step") {
        lastStep_ = number;
        DropSeen();
    }
}

// Drops the events no expectation can look at any more: those before the window of the
// ordered expects and before the step of the last command, from which the unordered look. (A
// positive ordered one looks from the later of the window and the last stimulus's step.)
void Runner::DropSeen() { history_.DropBefore(std::min(window_, lastStep_)); }

void Runner::Show(const FlatEvent& event) {
    if (Shown(event.Type)) {
        if (options_.Json) {
            AppendJsonLine(event, text_);
        } else {
            AppendTimelineLine(event, text_);
        }
        text_ += '\n';
        // Interactive output drains after each shown event; otherwise text collects until it
        // reaches kOutputBlock.
        if (interactive_ || text_.size() >= kOutputBlock) DrainLocked();
    }
    // The page gets every event, including those the filters hide from the text.
    if (html_) html_->Add(event);
}

void Runner::Emit(const Event& event) {
    const bool finding = event.Type == "verifier";
    {
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        Flatten(event, &flat);
        Publish(flat);
    }
    // Runs after the guard's scope has closed, since DumpRecorder locks the same mutex.
    if (finding && options_.Ifr) DumpRecorder("verifier finding");
}

void Runner::Note(int line, const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    FlushLocked();
    err_ << source_ << ":" << line << ": " << message << '\n';
}

}  // namespace pdcsim::run
