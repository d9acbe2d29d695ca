// The driver's trace provider and its in-flight recorder.
//
// The enable state arrives from the session host through OnEnable and is read with relaxed
// atomics: a message racing with an enable change may go either way, which is all a trace
// needs.
//
// The recorder is a ring of fixed slots. A writer claims the next sequence number with one
// atomic increment and owns slot (number % slots) by moving the slot's sequence word to an
// odd value; it stores the format pointer and the raw argument words, then publishes the
// slot with the even value 2 * (number + 1). A reader copies a slot and accepts the copy only
// if the sequence word held the expected even value before and after. A writer that finds
// its slot already holding a newer message drops its own (it has fallen out of the ring);
// one that finds another writer inside waits for it, which can only happen when the ring
// was lapped while that writer was interrupted.
//
// Capture and read-back walk the format with the same rules as the kernel formatter, so
// that each argument is fetched with the type its conversion takes. Strings are copied into
// a small area of the slot; read-back formats each conversion on its own through the kernel
// formatter, with strings as narrow copies.

#include "common/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "platform/ke.h"
#include "platform/tracing.h"

namespace {

// ---- Enable state ------------------------------------------------------------------------

std::atomic<ULONG> gEnabledFlags{0};
std::atomic<UCHAR> gEnabledLevel{0};

void OnEnable(ULONG flags, UCHAR level) {
    gEnabledFlags.store(flags, std::memory_order_relaxed);
    gEnabledLevel.store(level, std::memory_order_relaxed);
}

bool Enabled(UCHAR level, ULONG flag) {
    if (flag == 0 || flag > 32) return false;
    if (((gEnabledFlags.load(std::memory_order_relaxed) >> (flag - 1)) & 1) == 0) return false;
    return level <= gEnabledLevel.load(std::memory_order_relaxed);
}

// ---- Format scanning ---------------------------------------------------------------------

enum ArgKind : uint8_t {
    KindNone = 0,  // the conversion takes no argument ("%%", or one the formatter shows as written)
    KindInt32,
    KindInt64,
    KindPointer,
    KindDouble,
    KindLongDouble,
    KindNarrow,
    KindWide,
    KindCounted,  // PCUNICODE_STRING
};

struct Conversion {
    const char* begin = nullptr;   // the '%'
    const char* length = nullptr;  // the length modifier, or the conversion character if none
    const char* end = nullptr;     // just past the conversion character
    int stars = 0;                 // '*' widths and precisions taken from the arguments
    bool starPrecision = false;
    int precision = -1;  // given as digits; -1 none
    ArgKind kind = KindNone;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the conversion starting at p (a '%'); false when the format ends inside it.
bool ParseConversion(const char* p, Conversion* c) {
    c->begin = p++;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    if (*p == '*') {
        ++c->stars;
        ++p;
    } else {
        while (IsDigit(*p)) ++p;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++c->stars;
            c->starPrecision = true;
            ++p;
        } else {
            int value = 0;
            while (IsDigit(*p)) {
                value = value * 10 + (*p++ - '0');
                if (value > 4096) value = 4096;
            }
            c->precision = value;
        }
    }
    c->length = p;
    bool wide64 = false, wideText = false, narrowText = false, longDouble = false;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        wide64 = true;
        p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
        p += 3;
    } else if (p[0] == 'I') {
        wide64 = true;
        p += 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
        wide64 = true;
        p += 2;
    } else if (p[0] == 'h') {
        narrowText = true;
        p += p[1] == 'h' ? 2 : 1;
    } else if (p[0] == 'l' || p[0] == 'w') {
        wideText = true;
        p += 1;
    } else if (p[0] == 'z' || p[0] == 'j' || p[0] == 't') {
        wide64 = true;
        p += 1;
    } else if (p[0] == 'L') {
        longDouble = true;
        p += 1;
    }
    char conv = *p;
    if (conv == 0) return false;
    c->end = p + 1;
    switch (conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        c->kind = wide64 ? KindInt64 : KindInt32;
        break;
    case 'p': case 'n':
        c->kind = KindPointer;
        break;
    case 'c': case 'C':
        c->kind = KindInt32;
        break;
    case 's':
        c->kind = wideText ? KindWide : KindNarrow;
        break;
    case 'S':
        c->kind = narrowText ? KindNarrow : KindWide;
        break;
    case 'Z':
        c->kind = (c->length[0] == 'w') ? KindCounted : KindNone;
        break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        c->kind = longDouble ? KindLongDouble : KindDouble;
        break;
    default:
        c->kind = KindNone;
        break;
    }
    return true;
}

// ---- Recorder slots ----------------------------------------------------------------------

constexpr uint64_t kSlots = TRACE_RECORDER_SLOTS;
constexpr size_t kMaxArgs = TRACE_RECORDER_MAX_ARGS;
constexpr size_t kStringBytes = TRACE_RECORDER_STRING_BYTES;
static_assert((kSlots & (kSlots - 1)) == 0, "the ring size is a power of two");
static_assert(kMaxArgs * 4 <= 64, "argument kinds fit one word");
static_assert(kStringBytes % 8 == 0, "the string area is whole words");

constexpr size_t kWordFormat = 0;
constexpr size_t kWordMeta = 1;  // level | argument count << 8 | flag << 32
constexpr size_t kWordKinds = 2;
constexpr size_t kWordArgs = 3;
constexpr size_t kWordStrings = kWordArgs + kMaxArgs;
constexpr size_t kPayloadWords = kWordStrings + kStringBytes / 8;
constexpr uint64_t kNoString = ~0ull;

struct alignas(64) Slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> words[kPayloadWords];
};

Slot gRing[kSlots];
std::atomic<uint64_t> gNext{0};  // sequence number of the next message
std::atomic<uint64_t> gBase{0};  // first sequence number still counted (moved by clearing)

// A message being captured, laid out as the slot's payload.
struct Capture {
    uint64_t words[kPayloadWords] = {};
    size_t args = 0;
    size_t stringBytes = 0;

    char* Strings() { return reinterpret_cast<char*>(&words[kWordStrings]); }
    void Push(ArgKind kind, uint64_t value) {
        words[kWordKinds] |= static_cast<uint64_t>(kind) << (4 * args);
        words[kWordArgs + args++] = value;
    }
    // Copies up to limit characters (negative: no limit) of a string of either width into the
    // string area and pushes its offset; wide characters outside ASCII become '?'.
    template <class C>
    void PushString(ArgKind kind, const C* s, size_t knownLength, bool counted, int limit) {
        static const char kNull[] = "(null)";
        if (s == nullptr) {
            PushString(kind, kNull, 0, false, limit);
            return;
        }
        if (stringBytes >= kStringBytes) {
            Push(kind, kNoString);
            return;
        }
        size_t start = stringBytes;
        size_t room = kStringBytes - 1 - start;
        size_t max = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
        if (counted && knownLength < max) max = knownLength;
        char* out = Strings() + start;
        size_t n = 0;
        while (n < room && n < max && (counted || s[n] != 0)) {
            auto c = static_cast<uint32_t>(s[n]);
            if constexpr (sizeof(C) == 1)
                out[n] = static_cast<char>(c);
            else
                out[n] = c < 0x80 ? static_cast<char>(c) : '?';
            ++n;
        }
        out[n] = 0;
        stringBytes = start + n + 1;
        Push(kind, start);
    }
};

void CaptureArguments(Capture& capture, PCSTR format, va_list args) {
    for (const char* p = format; *p != 0;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        Conversion c;
        if (!ParseConversion(p, &c)) break;
        p = c.end;
        size_t need = static_cast<size_t>(c.stars) + (c.kind != KindNone ? 1 : 0);
        if (capture.args + need > kMaxArgs) break;  // read-back shows the rest as written
        int precision = c.precision;
        for (int i = 0; i < c.stars; ++i) {
            int value = va_arg(args, int);
            capture.Push(KindInt32, static_cast<uint32_t>(value));
            if (c.starPrecision && i == c.stars - 1) precision = value < 0 ? -1 : value;
        }
        switch (c.kind) {
        case KindNone:
            break;
        case KindInt32:
            capture.Push(KindInt32, static_cast<uint32_t>(va_arg(args, int)));
            break;
        case KindInt64:
            capture.Push(KindInt64, static_cast<uint64_t>(va_arg(args, long long)));
            break;
        case KindPointer:
            capture.Push(KindPointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)));
            break;
        case KindDouble:
        case KindLongDouble: {
            double value = c.kind == KindLongDouble ? static_cast<double>(va_arg(args, long double))
                                                    : va_arg(args, double);
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof(bits));
            capture.Push(KindDouble, bits);
            break;
        }
        case KindNarrow:
            capture.PushString(KindNarrow, va_arg(args, const char*), 0, false, precision);
            break;
        case KindWide:
            capture.PushString(KindNarrow, va_arg(args, const char16_t*), 0, false, precision);
            break;
        case KindCounted: {
            const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
            if (s == nullptr || s->Buffer == nullptr)
                capture.PushString(KindNarrow, static_cast<const char*>(nullptr), 0, false, precision);
            else
                capture.PushString(KindNarrow, s->Buffer, s->Length / sizeof(WCHAR), true, precision);
            break;
        }
        }
    }
}

void RecorderWrite(UCHAR level, ULONG flag, PCSTR format, va_list args) {
    Capture capture;
    CaptureArguments(capture, format, args);
    capture.words[kWordFormat] = reinterpret_cast<uintptr_t>(format);
    capture.words[kWordMeta] = level | (static_cast<uint64_t>(capture.args) << 8) | (static_cast<uint64_t>(flag) << 32);
    size_t argWords = kWordArgs + capture.args;
    size_t stringWords = (capture.stringBytes + 7) / 8;

    uint64_t n = gNext.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = gRing[n & (kSlots - 1)];
    uint64_t mine = 2 * (n + 1);
    uint64_t current = slot.seq.load(std::memory_order_relaxed);
    for (;;) {
        if ((current & 1) != 0) {
            std::this_thread::yield();
            current = slot.seq.load(std::memory_order_relaxed);
            continue;
        }
        if (current >= mine) return;
        if (slot.seq.compare_exchange_weak(current, mine | 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
    }
    // Release stores keep every payload word after the odd mark, so that a reader who sees
    // one of them also sees the slot as being written. Only what this message uses is
    // stored: the words past its arguments and strings are never read.
    for (size_t i = 0; i < argWords; ++i) slot.words[i].store(capture.words[i], std::memory_order_release);
    for (size_t i = kWordStrings; i < kWordStrings + stringWords; ++i)
        slot.words[i].store(capture.words[i], std::memory_order_release);
    slot.seq.store(mine, std::memory_order_release);
}

bool ReadSlot(uint64_t n, uint64_t* words) {
    const Slot& slot = gRing[n & (kSlots - 1)];
    uint64_t expected = 2 * (n + 1);
    if (slot.seq.load(std::memory_order_acquire) != expected) return false;
    // Acquire loads keep the second look at the sequence word after the copy.
    for (size_t i = 0; i < kPayloadWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
    return slot.seq.load(std::memory_order_relaxed) == expected;
}

// ---- Read-back ---------------------------------------------------------------------------

// Appends to a bounded, zero-terminated text.
struct TextOut {
    char* text;
    size_t size;
    size_t length = 0;

    bool Full() const { return length + 1 >= size; }
    void PutRun(const char* begin, const char* end) {
        while (begin != end && !Full()) text[length++] = *begin++;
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

void FormatRecord(const uint64_t* words, TextOut& out) {
    const char* format = reinterpret_cast<const char*>(static_cast<uintptr_t>(words[kWordFormat]));
    size_t count = (words[kWordMeta] >> 8) & 0xFF;
    uint64_t kinds = words[kWordKinds];
    const char* strings = reinterpret_cast<const char*>(&words[kWordStrings]);
    size_t next = 0;
    const char* p = format;
    while (*p != 0 && !out.Full()) {
        const char* run = p;
        while (*p != 0 && *p != '%') ++p;
        out.PutRun(run, p);
        if (*p == 0) break;
        Conversion c;
        size_t need = 0;
        if (ParseConversion(p, &c)) need = static_cast<size_t>(c.stars) + (c.kind != KindNone ? 1 : 0);
        if (c.end == nullptr || next + need > count) {
            // Unfinished, or past the arguments the slot could hold: the rest as written.
            out.PutRun(p, p + std::strlen(p));
            break;
        }
        int stars[2] = {0, 0};
        for (int i = 0; i < c.stars; ++i) stars[i] = static_cast<int>(static_cast<uint32_t>(words[kWordArgs + next++]));
        // The conversion on its own, with strings and long doubles rewritten to what was kept.
        char piece[48];
        size_t head = static_cast<size_t>(c.length - c.begin);
        size_t full = static_cast<size_t>(c.end - c.begin);
        bool rewrite = c.kind == KindNarrow || c.kind == KindWide || c.kind == KindCounted || c.kind == KindLongDouble;
        if ((rewrite ? head + 1 : full) >= sizeof(piece)) {
            out.PutRun(c.begin, c.end);
            p = c.end;
            if (c.kind != KindNone) ++next;
            continue;
        }
        if (rewrite) {
            std::memcpy(piece, c.begin, head);
            piece[head] = c.kind == KindLongDouble ? c.end[-1] : 's';
            piece[head + 1] = 0;
        } else {
            std::memcpy(piece, c.begin, full);
            piece[full] = 0;
        }
        p = c.end;
        if (c.kind == KindNone) {
            out.PutConversion(piece, stars, c.stars);
            continue;
        }
        ArgKind stored = static_cast<ArgKind>((kinds >> (4 * next)) & 0xF);
        uint64_t word = words[kWordArgs + next++];
        switch (stored) {
        case KindInt32: out.PutConversion(piece, stars, c.stars, static_cast<uint32_t>(word)); break;
        case KindInt64: out.PutConversion(piece, stars, c.stars, static_cast<unsigned long long>(word)); break;
        case KindPointer: out.PutConversion(piece, stars, c.stars, reinterpret_cast<void*>(static_cast<uintptr_t>(word))); break;
        case KindDouble: {
            double value;
            std::memcpy(&value, &word, sizeof(value));
            out.PutConversion(piece, stars, c.stars, value);
            break;
        }
        case KindNarrow:
            out.PutConversion(piece, stars, c.stars, word == kNoString ? "" : strings + word);
            break;
        default:
            out.PutRun(c.begin, c.end);
            break;
        }
    }
}

void OnProviderEnable(PVOID, ULONG flags, UCHAR level) { OnEnable(flags, level); }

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

void TraceEvents(UCHAR Level, ULONG Flag, PCSTR Format, ...) {
    if (Format == nullptr) return;
    va_list args;
    va_start(args, Format);
    if (Enabled(Level, Flag)) {
        va_list copy;
        va_copy(copy, args);
        char text[512];
        RtlStringCbVPrintfA(text, sizeof(text), Format, copy);
        va_end(copy);
        TraceProviderWrite(&TraceControlGuid, Level, Flag, text);
    }
    RecorderWrite(Level, Flag, Format, args);
    va_end(args);
}

ULONG TraceRecorderCount() {
    uint64_t next = gNext.load(std::memory_order_acquire);
    uint64_t base = gBase.load(std::memory_order_acquire);
    uint64_t held = next > base ? next - base : 0;
    return static_cast<ULONG>(held < kSlots ? held : kSlots);
}

bool TraceRecorderRead(ULONG NewestFirstIndex, char* Text, size_t Size, UCHAR* Level, ULONG* Flag) {
    uint64_t next = gNext.load(std::memory_order_acquire);
    uint64_t base = gBase.load(std::memory_order_acquire);
    uint64_t held = next > base ? next - base : 0;
    if (held > kSlots) held = kSlots;
    if (NewestFirstIndex >= held) return false;
    uint64_t words[kPayloadWords];
    if (!ReadSlot(next - 1 - NewestFirstIndex, words)) return false;
    if (Level != nullptr) *Level = static_cast<UCHAR>(words[kWordMeta] & 0xFF);
    if (Flag != nullptr) *Flag = static_cast<ULONG>(words[kWordMeta] >> 32);
    if (Text != nullptr && Size > 0) {
        Text[0] = 0;
        TextOut out{Text, Size};
        FormatRecord(words, out);
    }
    return true;
}

void TraceRecorderClear() { gBase.store(gNext.load(std::memory_order_acquire), std::memory_order_release); }
