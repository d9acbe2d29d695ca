// The driver's trace provider and its in-flight recorder.
//
// The enable state arrives from the session host through OnEnable and is read with relaxed
// atomics: a message racing with an enable change may go either way, which is all a trace
// needs.
//
// The recorder is split by thread: each thread that traces owns a ring of fixed slots that
// only it writes, so a message costs no shared counter and no locked instruction. The writer
// moves the slot's sequence word to an odd value, stores the time stamp, the format pointer
// and the raw argument words, publishes the slot with the even value 2 * (number + 1) and
// then the ring's head. A reader copies a slot and accepts the copy only if the sequence
// word held the expected even value before and after. A ring outlives its thread and goes to
// the next thread that starts tracing, so what a finished thread recorded stays readable.
//
// Reading merges the rings newest first by time stamp (within one ring, by position) and
// takes the newest TRACE_RECORDER_SLOTS messages of all: a thread's newer messages are newer
// than its older ones, so its ring always holds its share of them.
//
// Each call site parses its format while it compiles (trace.h) and captures each argument
// with the type its conversion takes; read-back walks the format with the same rules and
// formats each conversion on its own through the kernel formatter, with strings as the
// narrow copies the slot kept.
//
// An enabled message goes to the session as the same words, with a routine that formats them
// the same way: the session calls it when a consumer needs the text, so the calling thread
// only copies words.

#include "common/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

#include "platform/ke.h"
#include "platform/tracing.h"

namespace {

// ---- Enable state ------------------------------------------------------------------------

void OnEnable(ULONG flags, UCHAR level) {
    gTraceEnableFlags.store(flags, std::memory_order_relaxed);
    gTraceEnableLevel.store(level, std::memory_order_relaxed);
}

using ArgKind = TRACE_ARG_KIND;
constexpr ArgKind KindNone = TraceArgNone;
constexpr ArgKind KindInt32 = TraceArgInt32;
constexpr ArgKind KindInt64 = TraceArgInt64;
constexpr ArgKind KindPointer = TraceArgPointer;
constexpr ArgKind KindDouble = TraceArgDouble;
constexpr ArgKind KindLongDouble = TraceArgLongDouble;
constexpr ArgKind KindNarrow = TraceArgNarrow;
constexpr ArgKind KindWide = TraceArgWide;
constexpr ArgKind KindCounted = TraceArgCounted;

// ---- Recorder slots ----------------------------------------------------------------------

constexpr uint64_t kSlots = TRACE_RECORDER_SLOTS;
constexpr size_t kMaxArgs = TRACE_RECORDER_MAX_ARGS;
constexpr size_t kStringBytes = TRACE_RECORDER_STRING_BYTES;
static_assert((kSlots & (kSlots - 1)) == 0, "the ring size is a power of two");
static_assert(kMaxArgs * 4 <= 64, "argument kinds fit one word");
static_assert(kStringBytes % 8 == 0, "the string area is whole words");

constexpr size_t kWordFormat = TRACE_WORD_FORMAT;
constexpr size_t kWordMeta = TRACE_WORD_META;
constexpr size_t kWordKinds = TRACE_WORD_KINDS;
constexpr size_t kWordArgs = TRACE_WORD_ARGS;
constexpr size_t kWordStrings = TRACE_WORD_STRINGS;
constexpr size_t kPayloadWords = TRACE_PAYLOAD_WORDS;
constexpr uint64_t kNoString = TRACE_NO_STRING;

struct alignas(64) Slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> stamp{0};
    std::atomic<uint64_t> words[kPayloadWords];
};

struct Ring {
    std::atomic<uint64_t> head{0};  // messages ever written to this ring
    std::atomic<uint64_t> base{0};  // first one still counted (moved by clearing)
    Slot slots[kSlots];
};

// Rings are never freed: a reader may hold one at any time. More threads tracing at once
// than there are rings is not a load this driver sees; such a thread's messages are dropped.
constexpr size_t kMaxRings = 1024;
std::atomic<Ring*> gRings[kMaxRings];
std::atomic<size_t> gRingCount{0};
std::mutex gRingLock;  // taking a ring, giving one back, clearing
Ring* gFreeRings[kMaxRings];
size_t gFreeCount = 0;

thread_local Ring* tRing = nullptr;

// Gives the thread's ring back when the thread ends.
struct RingOwner {
    ~RingOwner() {
        if (tRing == nullptr) return;
        std::lock_guard<std::mutex> guard(gRingLock);
        gFreeRings[gFreeCount++] = tRing;
        tRing = nullptr;
    }
};
thread_local RingOwner tRingOwner;

[[gnu::noinline]] Ring* TakeRing() {
    (void)&tRingOwner;  // constructed with the thread's first message, run at its end
    std::lock_guard<std::mutex> guard(gRingLock);
    Ring* ring = nullptr;
    if (gFreeCount > 0) {
        ring = gFreeRings[--gFreeCount];
    } else {
        size_t count = gRingCount.load(std::memory_order_relaxed);
        if (count == kMaxRings) return nullptr;
        ring = new Ring();
        gRings[count].store(ring, std::memory_order_release);
        gRingCount.store(count + 1, std::memory_order_release);
    }
    tRing = ring;
    return ring;
}

inline uint64_t Stamp() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

void RecorderWrite(const uint64_t* words, size_t args, size_t stringBytes) {
    Ring* ring = tRing;
    if (ring == nullptr) {
        ring = TakeRing();
        if (ring == nullptr) return;
    }
    uint64_t n = ring->head.load(std::memory_order_relaxed);
    Slot& slot = ring->slots[n & (kSlots - 1)];
    slot.seq.store(2 * n + 1, std::memory_order_relaxed);
    // Release stores keep every payload word after the odd mark, so that a reader who sees
    // one of them also sees the slot as being written (on x86 they are plain stores). Only
    // what this message uses is stored: the words past its arguments and strings are never
    // read.
    slot.stamp.store(Stamp(), std::memory_order_release);
    size_t argWords = kWordArgs + args;
    for (size_t i = 0; i < argWords; ++i) slot.words[i].store(words[i], std::memory_order_release);
    size_t stringWords = (stringBytes + 7) / 8;
    for (size_t i = kWordStrings; i < kWordStrings + stringWords; ++i)
        slot.words[i].store(words[i], std::memory_order_release);
    slot.seq.store(2 * (n + 1), std::memory_order_release);
    ring->head.store(n + 1, std::memory_order_release);
}

bool ReadSlot(const Ring* ring, uint64_t n, uint64_t* words) {
    const Slot& slot = ring->slots[n & (kSlots - 1)];
    uint64_t expected = 2 * (n + 1);
    if (slot.seq.load(std::memory_order_acquire) != expected) return false;
    // Acquire loads keep the second look at the sequence word after the copy.
    for (size_t i = 0; i < kPayloadWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
    return slot.seq.load(std::memory_order_relaxed) == expected;
}

// Copies up to limit characters (negative: no limit) of a string of either width into a
// string area of capacity bytes, *used of them taken, and gives its offset; wide characters
// outside ASCII become '?'.
template <class C>
uint64_t KeepString(uint64_t* words, size_t* used, size_t capacity, const C* s, size_t knownLength, bool counted,
                    int limit) {
    static const char kNull[] = "(null)";
    if (s == nullptr) return KeepString(words, used, capacity, kNull, 0, false, limit);
    size_t start = *used;
    if (start >= capacity) return kNoString;
    size_t room = capacity - 1 - start;
    size_t max = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
    if (counted && knownLength < max) max = knownLength;
    if (max > room) max = room;
    char* out = reinterpret_cast<char*>(&words[kWordStrings]) + start;
    size_t n = 0;
    if constexpr (sizeof(C) == 1) {
        // Where the zero is, then one copy.
        const void* end = std::memchr(s, 0, max);
        n = end != nullptr ? static_cast<size_t>(static_cast<const C*>(end) - s) : max;
        std::memcpy(out, s, n);
    } else {
        while (n < max && (counted || s[n] != 0)) {
            auto c = static_cast<uint32_t>(s[n]);
            out[n] = c < 0x80 ? static_cast<char>(c) : '?';
            ++n;
        }
    }
    out[n] = 0;
    *used = start + n + 1;
    return start;
}

// ---- Read-back ---------------------------------------------------------------------------

// Appends to a bounded, zero-terminated text.
struct TextOut {
    char* text;
    size_t size;
    size_t length = 0;

    bool Full() const { return length + 1 >= size; }
    void PutRun(const char* begin, const char* end) {
        size_t n = static_cast<size_t>(end - begin);
        size_t room = size - 1 - length;
        if (n > room) n = room;
        std::memcpy(text + length, begin, n);
        length += n;
        text[length] = 0;
    }
    template <class... V>
    void PutConversion(const char* piece, const int* stars, int starCount, V... value) {
        if (Full()) return;
        char* dest = text + length;
        size_t room = size - length;
        switch (starCount) {
        case 0: RtlStringCbPrintfA(dest, room, piece, value...); break;
        case 1: RtlStringCbPrintfA(dest, room, piece, stars[0], value...); break;
        default: RtlStringCbPrintfA(dest, room, piece, stars[0], stars[1], value...); break;
        }
        length += std::strlen(dest);
    }
};

// Formats a slot's words; the string area is read only for string arguments, so a message
// without strings may be given without it.
void FormatRecord(const uint64_t* words, TextOut& out) {
    const char* format = reinterpret_cast<const char*>(static_cast<uintptr_t>(words[kWordFormat]));
    size_t count = (words[kWordMeta] >> 8) & 0xFF;
    uint64_t kinds = words[kWordKinds];
    size_t next = 0;
    const char* p = format;
    while (*p != 0 && !out.Full()) {
        const char* run = p;
        p = std::strchr(p, '%');
        if (p == nullptr) p = run + std::strlen(run);
        out.PutRun(run, p);
        if (*p == 0) break;
        TRACE_CONVERSION c;
        size_t need = 0;
        if (TraceParseConversion(p, &c)) need = static_cast<size_t>(c.Stars) + (c.Kind != KindNone ? 1 : 0);
        if (c.End == nullptr || next + need > count) {
            // Unfinished, or past the arguments the slot could hold: the rest as written.
            out.PutRun(p, p + std::strlen(p));
            break;
        }
        int stars[2] = {0, 0};
        for (int i = 0; i < c.Stars; ++i) stars[i] = static_cast<int>(static_cast<uint32_t>(words[kWordArgs + next++]));
        // The conversion on its own, with strings and long doubles rewritten to what was kept.
        char piece[TRACE_PIECE_BYTES];
        size_t head = static_cast<size_t>(c.Length - c.Begin);
        size_t full = static_cast<size_t>(c.End - c.Begin);
        bool rewrite = c.Kind == KindNarrow || c.Kind == KindWide || c.Kind == KindCounted || c.Kind == KindLongDouble;
        if ((rewrite ? head + 1 : full) >= sizeof(piece)) {
            out.PutRun(c.Begin, c.End);
            p = c.End;
            if (c.Kind != KindNone) ++next;
            continue;
        }
        if (rewrite) {
            std::memcpy(piece, c.Begin, head);
            piece[head] = c.Kind == KindLongDouble ? c.End[-1] : 's';
            piece[head + 1] = 0;
        } else {
            std::memcpy(piece, c.Begin, full);
            piece[full] = 0;
        }
        p = c.End;
        if (c.Kind == KindNone) {
            out.PutConversion(piece, stars, c.Stars);
            continue;
        }
        ArgKind stored = static_cast<ArgKind>((kinds >> (4 * next)) & 0xF);
        uint64_t word = words[kWordArgs + next++];
        switch (stored) {
        case KindInt32: out.PutConversion(piece, stars, c.Stars, static_cast<uint32_t>(word)); break;
        case KindInt64: out.PutConversion(piece, stars, c.Stars, static_cast<unsigned long long>(word)); break;
        case KindPointer: out.PutConversion(piece, stars, c.Stars, reinterpret_cast<void*>(static_cast<uintptr_t>(word))); break;
        case KindDouble: {
            double value;
            std::memcpy(&value, &word, sizeof(value));
            out.PutConversion(piece, stars, c.Stars, value);
            break;
        }
        case KindNarrow:
            out.PutConversion(piece, stars, c.Stars,
                              word == kNoString ? "" : reinterpret_cast<const char*>(words + kWordStrings) + word);
            break;
        default:
            out.PutRun(c.Begin, c.End);
            break;
        }
    }
}

void OnProviderEnable(PVOID, ULONG flags, UCHAR level) { OnEnable(flags, level); }

// The session's view of a message handed to it as words: formatted the way read-back formats
// a recorder slot, with room for the longer strings the session is given.
constexpr size_t kSessionWords = TRACE_WORD_STRINGS + TRACE_SESSION_STRING_BYTES / 8;

void FormatWords(const ULONG64* words, size_t count, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    text[0] = 0;
    // The words are read as far as the message's arguments go and its strings, if it has any,
    // were given with the whole area before them.
    if (count < kWordArgs || count < kWordArgs + ((words[kWordMeta] >> 8) & 0xFF) || count > kSessionWords) return;
    TextOut out{text, size};
    FormatRecord(words, out);
}

}  // namespace

void TraceStart(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    (void)DriverObject;
    (void)RegistryPath;
    TraceProviderRegister(&TraceControlGuid, OnProviderEnable, nullptr);
}

void TraceStop(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    TraceProviderUnregister(&TraceControlGuid);
    OnEnable(0, 0);
}

ULONG64 TraceKeepNarrow(ULONG64* Words, size_t* Used, size_t Capacity, const char* Text, int Limit) {
    return KeepString(Words, Used, Capacity, Text, 0, false, Limit);
}

ULONG64 TraceKeepWide(ULONG64* Words, size_t* Used, size_t Capacity, const WCHAR* Text, int Limit) {
    return KeepString(Words, Used, Capacity, Text, 0, false, Limit);
}

ULONG64 TraceKeepCounted(ULONG64* Words, size_t* Used, size_t Capacity, PCUNICODE_STRING Text, int Limit) {
    if (Text == nullptr || Text->Buffer == nullptr)
        return KeepString(Words, Used, Capacity, static_cast<const char*>(nullptr), 0, false, Limit);
    return KeepString(Words, Used, Capacity, Text->Buffer, Text->Length / sizeof(WCHAR), true, Limit);
}

void TraceRecordWrite(const TRACE_RECORD* Record, size_t ArgumentCount) {
    RecorderWrite(Record->Words, ArgumentCount, Record->StringBytes);
}

void TraceEmit(UCHAR Level, ULONG Flag, PCSTR Format, ...) {
    if (Format == nullptr) return;
    va_list args;
    va_start(args, Format);
    char text[512];
    RtlStringCbVPrintfA(text, sizeof(text), Format, args);
    va_end(args);
    TraceProviderWrite(&TraceControlGuid, Level, Flag, text);
}

void TraceEmitWords(UCHAR Level, ULONG Flag, const ULONG64* Words, size_t WordCount) {
    TraceProviderWriteData(&TraceControlGuid, Level, Flag, Words, WordCount, FormatWords);
}

namespace {

// The rings as they stand, each with the range of its messages still held.
struct RingView {
    const Ring* ring;
    uint64_t low;
    uint64_t high;  // one past the newest
};

size_t SnapshotRings(RingView* views, uint64_t* held) {
    size_t count = gRingCount.load(std::memory_order_acquire);
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const Ring* ring = gRings[i].load(std::memory_order_acquire);
        uint64_t high = ring->head.load(std::memory_order_acquire);
        uint64_t low = ring->base.load(std::memory_order_acquire);
        if (high > kSlots && low < high - kSlots) low = high - kSlots;
        if (low > high) low = high;
        views[i] = RingView{ring, low, high};
        total += high - low;
    }
    *held = total < kSlots ? total : kSlots;
    return count;
}

}  // namespace

ULONG TraceRecorderCount() {
    RingView views[kMaxRings];
    uint64_t held = 0;
    SnapshotRings(views, &held);
    return static_cast<ULONG>(held);
}

bool TraceRecorderRead(ULONG NewestFirstIndex, char* Text, size_t Size, UCHAR* Level, ULONG* Flag) {
    RingView views[kMaxRings];
    uint64_t held = 0;
    size_t rings = SnapshotRings(views, &held);
    if (NewestFirstIndex >= held) return false;
    // Steps back through the rings, newest first, to the message asked for.
    size_t chosen = 0;
    for (ULONG step = 0;; ++step) {
        bool found = false;
        uint64_t newest = 0;
        for (size_t i = 0; i < rings; ++i) {
            const RingView& v = views[i];
            if (v.high == v.low) continue;
            uint64_t stamp = v.ring->slots[(v.high - 1) & (kSlots - 1)].stamp.load(std::memory_order_relaxed);
            if (!found || stamp > newest) {
                found = true;
                newest = stamp;
                chosen = i;
            }
        }
        if (!found) return false;
        if (step == NewestFirstIndex) break;
        --views[chosen].high;
    }
    uint64_t words[kPayloadWords];
    if (!ReadSlot(views[chosen].ring, views[chosen].high - 1, words)) return false;
    if (Level != nullptr) *Level = static_cast<UCHAR>(words[kWordMeta] & 0xFF);
    if (Flag != nullptr) *Flag = static_cast<ULONG>(words[kWordMeta] >> 32);
    if (Text != nullptr && Size > 0) {
        Text[0] = 0;
        TextOut out{Text, Size};
        FormatRecord(words, out);
    }
    return true;
}

void TraceRecorderClear() {
    std::lock_guard<std::mutex> guard(gRingLock);
    size_t count = gRingCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        Ring* ring = gRings[i].load(std::memory_order_acquire);
        ring->base.store(ring->head.load(std::memory_order_acquire), std::memory_order_release);
    }
}
