// The driver's trace provider: one provider with an in-flight recorder, messages by level and
// component flag, and the debug-text hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/ntdef.h"

// {D1B2534B-5C1E-464D-975D-0431576740FE}
inline constexpr GUID TraceControlGuid = {0xD1B2534B, 0x5C1E, 0x464D, {0x97, 0x5D, 0x04, 0x31, 0x57, 0x67, 0x40, 0xFE}};

#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// Component flags; flag n is enabled by bit n - 1 of the enable flags.
#define TRACE_DRIVER 2       // driver entry and add-device
#define TRACE_DEVICE 3       // device callbacks
#define TRACE_QUEUE 4        // queue and I/O controls
#define TRACE_RESOURCES 5    // resources, interrupt creation and I2C transfers
#define TRACE_PORTS 6        // port discovery and the interrupt routine
#define TRACE_ACPI 7         // ACPI requests
#define TRACE_CONNECTOR 8    // connector objects and reports
#define TRACE_POWER 9        // power policy
#define TRACE_CONTROLLER 10  // controller and mailbox

// Registers the provider with the trace session host, which tells it what is enabled;
// TraceStop unregisters it and turns every flag off.
void TraceStart(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
void TraceStop(PDRIVER_OBJECT DriverObject);

// printf-style, in the kernel's format dialect ("%I64x" takes 64 bits, "%ws" a wide string).
// A message goes to the session when its flag is enabled and the enabled level is at least
// its level. Every message, whatever the enable state and whether or not tracing was
// started, is also written to the in-flight recorder. Format must be a string literal: it is
// parsed once, while the call site compiles, into the kinds of its arguments, and the
// recorder keeps the pointer and formats it only when it is read. The session is handed the
// same words (with strings kept whole) and formats them when its text is read; a call whose
// words could not give the text exactly (more arguments than the recorder keeps, a long
// double, an argument of another type than its conversion takes) is formatted at once.
#define TraceEvents(Level, Flag, Format, ...) \
    TraceEventsAt<TraceParseFormat(Format)>((Level), (Flag), (Format)__VA_OPT__(, ) __VA_ARGS__)

// ---- In-flight recorder -------------------------------------------------------------------
//
// A fixed ring of the most recent TRACE_RECORDER_SLOTS messages. Writing one costs a slot
// claim and a copy of the raw arguments; string arguments are copied, each with its zero,
// into TRACE_RECORDER_STRING_BYTES bytes per message, and cut where that area ends. Nothing
// is allocated and nothing formatted until the recorder is read. Conversions past the first
// TRACE_RECORDER_MAX_ARGS arguments (a "*" width counts as one) read back as written.

#define TRACE_RECORDER_SLOTS 256
#define TRACE_RECORDER_MAX_ARGS 12
#define TRACE_RECORDER_STRING_BYTES 96

// Messages held now (at most TRACE_RECORDER_SLOTS).
ULONG TraceRecorderCount();
// Formats the message at the given position, 0 being the newest, into text (truncated and
// zero-terminated; text may be null when size is 0) and gives its level and flag (either
// pointer may be null). False when there is no such message, or when it was overwritten
// while being read.
bool TraceRecorderRead(ULONG NewestFirstIndex, char* Text, size_t Size, UCHAR* Level, ULONG* Flag);
// Forgets every message held.
void TraceRecorderClear();

// ---- How a call site records ------------------------------------------------------------
//
// What follows serves the TraceEvents macro; the driver calls nothing here by name.

enum TRACE_ARG_KIND : UCHAR {
    TraceArgNone = 0,  // the conversion takes no argument ("%%", or one shown as written)
    TraceArgInt32,
    TraceArgInt64,
    TraceArgPointer,
    TraceArgDouble,
    TraceArgLongDouble,
    TraceArgNarrow,
    TraceArgWide,
    TraceArgCounted,  // PCUNICODE_STRING
};

// One conversion of a format: where it starts and ends, and what it takes.
struct TRACE_CONVERSION {
    const char* Begin = nullptr;   // the '%'
    const char* Length = nullptr;  // the length modifier, or the conversion character if none
    const char* End = nullptr;     // just past the conversion character
    int Stars = 0;                 // '*' widths and precisions taken from the arguments
    bool StarPrecision = false;
    int Precision = -1;  // given as digits; -1 none
    TRACE_ARG_KIND Kind = TraceArgNone;
};

// Parses the conversion starting at p (a '%') with the kernel formatter's rules; false when
// the format ends inside it.
constexpr bool TraceParseConversion(const char* p, TRACE_CONVERSION* c) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    c->Begin = p++;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    if (*p == '*') {
        ++c->Stars;
        ++p;
    } else {
        while (digit(*p)) ++p;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++c->Stars;
            c->StarPrecision = true;
            ++p;
        } else {
            int value = 0;
            while (digit(*p)) {
                value = value * 10 + (*p++ - '0');
                if (value > 4096) value = 4096;
            }
            c->Precision = value;
        }
    }
    c->Length = p;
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
    c->End = p + 1;
    switch (conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        c->Kind = wide64 ? TraceArgInt64 : TraceArgInt32;
        break;
    case 'p': case 'n':
        c->Kind = TraceArgPointer;
        break;
    case 'c': case 'C':
        c->Kind = TraceArgInt32;
        break;
    case 's':
        c->Kind = wideText ? TraceArgWide : TraceArgNarrow;
        break;
    case 'S':
        c->Kind = narrowText ? TraceArgNarrow : TraceArgWide;
        break;
    case 'Z':
        c->Kind = (c->Length[0] == 'w') ? TraceArgCounted : TraceArgNone;
        break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        c->Kind = longDouble ? TraceArgLongDouble : TraceArgDouble;
        break;
    default:
        c->Kind = TraceArgNone;
        break;
    }
    return true;
}

// Read-back formats each conversion on its own, copied with its zero into this many bytes; a
// longer one reads back as written.
#define TRACE_PIECE_BYTES 48

// What a format asks of its arguments, as far as the recorder keeps them.
struct TRACE_FORMAT {
    UCHAR Count = 0;                            // arguments the recorder keeps
    UCHAR Wanted = 0;                           // arguments the whole format takes
    UCHAR Kind[TRACE_RECORDER_MAX_ARGS] = {};   // TRACE_ARG_KIND of each kept argument
    int16_t Limit[TRACE_RECORDER_MAX_ARGS] = {};  // strings: characters kept; -1 all, -2 the argument before
    ULONG64 StoredKinds = 0;                    // the kinds as read back, 4 bits each
    bool HasText = false;                       // some kept argument is a string
    // Formatting the kept words gives exactly the text that formatting the call gives: every
    // argument is kept, none is a long double, the format does not end inside a conversion
    // and no conversion is too long to be formatted on its own.
    bool Replayable = true;
};

constexpr TRACE_FORMAT TraceParseFormat(const char* format) {
    TRACE_FORMAT f;
    bool full = false;
    for (const char* p = format; *p != 0;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        TRACE_CONVERSION c;
        if (!TraceParseConversion(p, &c)) {
            f.Replayable = false;
            break;
        }
        p = c.End;
        size_t need = static_cast<size_t>(c.Stars) + (c.Kind != TraceArgNone ? 1 : 0);
        f.Wanted = static_cast<UCHAR>(f.Wanted + need);
        // Read-back shows everything from the first conversion that does not fit as written.
        if (full || f.Count + need > TRACE_RECORDER_MAX_ARGS) {
            full = true;
            f.Replayable = false;
            continue;
        }
        bool rewritten = c.Kind == TraceArgNarrow || c.Kind == TraceArgWide || c.Kind == TraceArgCounted ||
                         c.Kind == TraceArgLongDouble;
        size_t piece = rewritten ? static_cast<size_t>(c.Length - c.Begin) + 1 : static_cast<size_t>(c.End - c.Begin);
        if (piece >= TRACE_PIECE_BYTES || c.Kind == TraceArgLongDouble) f.Replayable = false;
        for (int i = 0; i < c.Stars; ++i) {
            f.StoredKinds |= static_cast<ULONG64>(TraceArgInt32) << (4 * f.Count);
            f.Kind[f.Count++] = TraceArgInt32;
        }
        if (c.Kind == TraceArgNone) continue;
        bool text = c.Kind == TraceArgNarrow || c.Kind == TraceArgWide || c.Kind == TraceArgCounted;
        if (text) f.HasText = true;
        TRACE_ARG_KIND stored = text ? TraceArgNarrow : c.Kind == TraceArgLongDouble ? TraceArgDouble : c.Kind;
        f.StoredKinds |= static_cast<ULONG64>(stored) << (4 * f.Count);
        f.Limit[f.Count] = static_cast<int16_t>(c.StarPrecision ? -2 : c.Precision);
        f.Kind[f.Count++] = c.Kind;
    }
    return f;
}

// A message as a call site captures it, laid out as a recorder slot's payload.
#define TRACE_WORD_FORMAT 0
#define TRACE_WORD_META 1  // level | argument count << 8 | flag << 32
#define TRACE_WORD_KINDS 2
#define TRACE_WORD_ARGS 3
#define TRACE_WORD_STRINGS (TRACE_WORD_ARGS + TRACE_RECORDER_MAX_ARGS)
#define TRACE_PAYLOAD_WORDS (TRACE_WORD_STRINGS + TRACE_RECORDER_STRING_BYTES / 8)
#define TRACE_NO_STRING (~0ull)

// Words of a message, laid out as above, with room for StringCapacity bytes of strings.
template <size_t StringCapacity>
struct TRACE_CAPTURE {
    static constexpr size_t Capacity = StringCapacity;
    ULONG64 Words[TRACE_WORD_STRINGS + StringCapacity / 8];  // only what the message uses is filled
    size_t StringBytes;
};
// What the recorder keeps of a message.
using TRACE_RECORD = TRACE_CAPTURE<TRACE_RECORDER_STRING_BYTES>;
// What the session is handed of an enabled message with strings. The text of a message is at
// most 511 characters, and every string character kept shows in it, so with a zero for each of
// at most TRACE_RECORDER_MAX_ARGS strings this area cuts a string only where the text is full.
#define TRACE_SESSION_STRING_BYTES (512 + 8 * TRACE_RECORDER_MAX_ARGS)
using TRACE_SESSION_RECORD = TRACE_CAPTURE<TRACE_SESSION_STRING_BYTES>;

// Copies a string argument into a string area of Capacity bytes of which *Used are taken (cut
// where it ends; wide characters outside ASCII become '?') and gives the word that stands for
// it.
ULONG64 TraceKeepNarrow(ULONG64* Words, size_t* Used, size_t Capacity, const char* Text, int Limit);
ULONG64 TraceKeepWide(ULONG64* Words, size_t* Used, size_t Capacity, const WCHAR* Text, int Limit);
ULONG64 TraceKeepCounted(ULONG64* Words, size_t* Used, size_t Capacity, PCUNICODE_STRING Text, int Limit);
// Publishes a captured record to this thread's part of the recorder.
void TraceRecordWrite(const TRACE_RECORD* Record, size_t ArgumentCount);
// Formats the message and hands it to the session.
void TraceEmit(UCHAR Level, ULONG Flag, PCSTR Format, ...);
// Hands the session a message's words; it formats them when its consumer needs the text.
void TraceEmitWords(UCHAR Level, ULONG Flag, const ULONG64* Words, size_t WordCount);

inline std::atomic<ULONG> gTraceEnableFlags{0};
inline std::atomic<UCHAR> gTraceEnableLevel{0};

inline bool TraceIsEnabled(UCHAR Level, ULONG Flag) {
    if (Flag == 0 || Flag > 32) return false;
    if (((gTraceEnableFlags.load(std::memory_order_relaxed) >> (Flag - 1)) & 1) == 0) return false;
    return Level <= gTraceEnableLevel.load(std::memory_order_relaxed);
}

// The word an argument is kept as, fetched with the type its conversion takes.
template <class R, class T>
inline ULONG64 TraceArgumentWord(R* Record, const TRACE_FORMAT& Format, size_t Index, T Value) {
    using V = std::decay_t<T>;
    TRACE_ARG_KIND kind = static_cast<TRACE_ARG_KIND>(Format.Kind[Index]);
    if constexpr (std::is_enum_v<V>) {
        return TraceArgumentWord(Record, Format, Index, static_cast<std::underlying_type_t<V>>(Value));
    } else if constexpr (std::is_integral_v<V>) {
        switch (kind) {
        case TraceArgInt32: return static_cast<uint32_t>(Value);
        case TraceArgInt64:
        case TraceArgPointer:
            if constexpr (std::is_signed_v<V>)
                return static_cast<ULONG64>(static_cast<long long>(Value));
            else
                return static_cast<ULONG64>(Value);
        case TraceArgDouble:
        case TraceArgLongDouble: {
            double d = static_cast<double>(Value);
            ULONG64 bits;
            std::memcpy(&bits, &d, sizeof(bits));
            return bits;
        }
        default: return TRACE_NO_STRING;
        }
    } else if constexpr (std::is_floating_point_v<V>) {
        double d = static_cast<double>(Value);
        ULONG64 bits;
        std::memcpy(&bits, &d, sizeof(bits));
        return bits;
    } else if constexpr (std::is_pointer_v<V> || std::is_null_pointer_v<V>) {
        int limit = Format.Limit[Index];
        if (limit == -2) limit = static_cast<int>(static_cast<uint32_t>(Record->Words[TRACE_WORD_ARGS + Index - 1]));
        if (limit < -1) limit = -1;
        using P = std::remove_cv_t<std::remove_pointer_t<V>>;
        ULONG64* words = Record->Words;
        size_t* used = &Record->StringBytes;
        (void)words;
        (void)used;
        if constexpr (std::is_same_v<P, char> || std::is_same_v<P, unsigned char>) {
            if (kind == TraceArgNarrow)
                return TraceKeepNarrow(words, used, R::Capacity, reinterpret_cast<const char*>(Value), limit);
        } else if constexpr (std::is_same_v<P, WCHAR>) {
            if (kind == TraceArgWide)
                return TraceKeepWide(words, used, R::Capacity, reinterpret_cast<const WCHAR*>(Value), limit);
        } else if constexpr (std::is_same_v<P, UNICODE_STRING>) {
            if (kind == TraceArgCounted) return TraceKeepCounted(words, used, R::Capacity, Value, limit);
        }
        if (kind == TraceArgNarrow || kind == TraceArgWide || kind == TraceArgCounted) {
            if constexpr (std::is_null_pointer_v<V>)
                return TraceKeepNarrow(words, used, R::Capacity, nullptr, limit);
            else if (Value == nullptr)
                return TraceKeepNarrow(words, used, R::Capacity, nullptr, limit);
            return TRACE_NO_STRING;  // a string conversion given some other pointer
        }
        if constexpr (std::is_null_pointer_v<V>)
            return 0;
        else
            return static_cast<ULONG64>(reinterpret_cast<uintptr_t>(Value));
    } else {
        static_assert(sizeof(V) == 0, "a trace argument is a number, a pointer or a string");
        return 0;
    }
}

// Whether an argument of type T gives, kept as a word, what the formatter would take from it
// for a conversion of the kind. Where it would not, an enabled call is formatted at once, as
// it was passed, so that the session sees what the call asked for.
template <class T>
constexpr bool TraceArgumentFits(UCHAR Kind) {
    using V = std::decay_t<T>;
    const bool number = Kind == TraceArgInt32 || Kind == TraceArgInt64 || Kind == TraceArgPointer;
    if constexpr (std::is_enum_v<V>) {
        return TraceArgumentFits<std::underlying_type_t<V>>(Kind);
    } else if constexpr (std::is_integral_v<V>) {
        return Kind == TraceArgInt32 || (number && sizeof(V) == 8);
    } else if constexpr (std::is_floating_point_v<V>) {
        return Kind == TraceArgDouble;
    } else if constexpr (std::is_null_pointer_v<V>) {
        return Kind != TraceArgDouble && Kind != TraceArgLongDouble;
    } else if constexpr (std::is_pointer_v<V>) {
        using P = std::remove_cv_t<std::remove_pointer_t<V>>;
        if (Kind == TraceArgNarrow) return std::is_same_v<P, char> || std::is_same_v<P, unsigned char>;
        if (Kind == TraceArgWide) return std::is_same_v<P, WCHAR>;
        if (Kind == TraceArgCounted) return std::is_same_v<P, UNICODE_STRING>;
        return number;
    } else {
        return false;
    }
}

template <TRACE_FORMAT F, class... A>
constexpr bool TraceArgumentsFit() {
    size_t index = 0;
    bool all = true;
    ((all = all && (index >= F.Count || TraceArgumentFits<A>(F.Kind[index])), ++index), ...);
    (void)index;
    return all;
}

// Captures a call's level, flag, format and kept arguments.
template <TRACE_FORMAT F, class R, class... A>
inline void TraceCapture(R* Record, UCHAR Level, ULONG Flag, PCSTR Format, A... Args) {
    Record->StringBytes = 0;
    Record->Words[TRACE_WORD_FORMAT] = reinterpret_cast<uintptr_t>(Format);
    Record->Words[TRACE_WORD_META] = Level | (static_cast<ULONG64>(F.Count) << 8) | (static_cast<ULONG64>(Flag) << 32);
    Record->Words[TRACE_WORD_KINDS] = F.StoredKinds;
    size_t index = 0;
    auto keep = [&](auto value) {
        if (index < F.Count) {
            Record->Words[TRACE_WORD_ARGS + index] = TraceArgumentWord(Record, F, index, value);
            ++index;
        }
    };
    (keep(Args), ...);
    (void)keep;
}

template <TRACE_FORMAT F, class... A>
inline void TraceEventsAt(UCHAR Level, ULONG Flag, PCSTR Format, A... Args) {
    static_assert(sizeof...(A) >= F.Wanted, "the format takes more arguments than the call passes");
    // Most calls hand the session their words, as the recorder keeps them, and leave the
    // formatting to whoever reads the text.
    constexpr bool deferred = F.Replayable && TraceArgumentsFit<F, A...>();
    const bool enabled = TraceIsEnabled(Level, Flag);
    if constexpr (!deferred) {
        if (enabled) TraceEmit(Level, Flag, Format, Args...);
    }
    TRACE_RECORD record;
    TraceCapture<F>(&record, Level, Flag, Format, Args...);
    TraceRecordWrite(&record, F.Count);
    if constexpr (deferred) {
        if (enabled) {
            if constexpr (F.HasText) {
                // The recorder's string area may have cut a string the text shows whole.
                TRACE_SESSION_RECORD session;
                TraceCapture<F>(&session, Level, Flag, Format, Args...);
                TraceEmitWords(Level, Flag, session.Words, TRACE_WORD_STRINGS + (session.StringBytes + 7) / 8);
            } else {
                TraceEmitWords(Level, Flag, record.Words, TRACE_WORD_ARGS + F.Count);
            }
        }
    }
}
