// The event stream: each event written as it happens (timeline or JSON, the page), the notes
// and the in-flight recorder between them, and the files written at the end.
#include "tools/runner/run.h"

#include <cerrno>
#include <cstring>

namespace pdcsim::run {

bool Runner::Shown(const std::string& kind) const {
    if (kind == "verifier") return true;
    if (!options_.Only.empty() && options_.Only.count(kind) == 0) return false;
    return options_.Except.count(kind) == 0;
}

void Runner::OnTrace(const platform::trace::Message& message) {
    if (options_.Ifr) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (traced_.size() == TRACE_RECORDER_SLOTS) traced_.pop_front();
            traced_.push_back({message.TimeUs, message.Level, message.Flag, message.Text});
        }
        const bool enabled = message.Flag != 0 && message.Flag <= 32 &&
                             ((shownFlags_.load() >> (message.Flag - 1)) & 1) != 0 && message.Level <= shownLevel_.load();
        if (!enabled) return;
    }
    Emit(TraceEvent(message));
}

void Runner::DumpRecorder(const char* why) {
    std::lock_guard<std::mutex> guard(lock_);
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
        errno = 0;
        file->open(*path, std::ios::binary | std::ios::trunc);
        if (!*file) {
            const int error = errno;
            err_ << "pdcsim: cannot write '" << *path << "'" << (error != 0 ? ": " + std::string(std::strerror(error)) : "")
                 << "\n";
            vcdFile_.close();
            htmlFile_.close();
            return false;
        }
    }
    return true;
}

void Runner::WriteFiles() {
    std::lock_guard<std::mutex> guard(lock_);
    if (vcd_) {
        vcd_->Finish();
        vcd_.reset();
        vcdFile_.close();
        if (!vcdFile_) {
            err_ << "pdcsim: cannot write '" << options_.VcdPath << "'\n";
            failed_ = true;
        }
    }
    if (html_) {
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

void Runner::Publish(FlatEvent& event) {
    const bool finding = event.Type == "verifier";
    if (finding) ++violations_;
    if (Shown(event.Type)) {
        if (options_.Json) {
            AppendJsonLine(event, text_);
        } else {
            AppendTimelineLine(event, text_);
        }
        text_ += '\n';
        if (interactive_ || text_.size() >= kOutputBlock) DrainLocked();
    }
    if (html_) html_->Add(event);
    if (event.Type == "step") {
        lastStep_ = events_ - 1;
        DropSeen();
    }
}

void Runner::Emit(const Event& event) {
    const bool finding = event.Type == "verifier";
    {
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        Flatten(event, &flat);
        Publish(flat);
    }
    if (finding && options_.Ifr) DumpRecorder("verifier finding");
}

void Runner::Note(int line, const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    FlushLocked();
    err_ << source_ << ":" << line << ": " << message << '\n';
}

}  // namespace pdcsim::run
