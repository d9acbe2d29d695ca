// The kernel's debug print and bounded string formatting, in the kernel's format dialect:
// "%I64x" and friends take 64-bit arguments, "%lx" takes a 32-bit one (the kernel's long is
// 32 bits), "%s" is narrow in the narrow forms and wide in the wide forms, "%S", "%ws" and
// "%ls" name the other width, "%wZ" prints a counted UNICODE_STRING and "%p" prints a pointer
// as 16 uppercase hexadecimal digits.
//
// The formatter is our own: it never hands a caller's format (let alone an argument) to the
// host's printf as a format. Integers, characters and strings are laid out here; only
// floating-point conversions go through the host, with a conversion directive rebuilt from the
// parsed flags, width and precision.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/internal.h"
#include "platform/ke.h"

namespace {

// Largest destination the bounded forms accept, in characters.
constexpr size_t kMaxCch = 2147483647;
// Widths and precisions beyond this are clamped; nothing legitimate asks for more.
constexpr int kMaxWidth = 4096;

template <class C>
class BoundedSink {
public:
    BoundedSink(C* dest, size_t capacity) : dest_(dest), capacity_(capacity) {}
    void Put(C c) {
        if (length_ < capacity_)
            dest_[length_++] = c;
        else
            overflow_ = true;
    }
    template <class F>
    void PutRun(const F* begin, const F* end) {
        size_t n = static_cast<size_t>(end - begin);
        size_t room = capacity_ - length_;
        if (n > room) {
            n = room;
            overflow_ = true;
        }
        C* out = dest_ + length_;
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<C>(begin[i]);
        length_ += n;
    }
    size_t Length() const { return length_; }
    bool Overflow() const { return overflow_; }

private:
    C* dest_;
    size_t capacity_;
    size_t length_ = 0;
    bool overflow_ = false;
};

// Fills a fixed buffer; a text that outgrows it goes on in a string of this thread's, so that
// an ordinary text costs a store per character and no string bookkeeping.
class TextSink {
public:
    TextSink(char* buffer, size_t capacity) : data_(buffer), capacity_(capacity) {}
    void Put(char c) {
        if (length_ < capacity_)
            data_[length_++] = c;
        else
            PutBeyond(c);
    }
    template <class F>
    void PutRun(const F* begin, const F* end) {
        const size_t n = static_cast<size_t>(end - begin);
        if constexpr (sizeof(F) == 1) {
            if (n <= capacity_ - length_) {
                std::memcpy(data_ + length_, begin, n);
                length_ += n;
                return;
            }
        }
        for (; begin != end; ++begin) Put(static_cast<char>(*begin));
    }
    std::string_view Text() const {
        return spill_ != nullptr ? std::string_view(*spill_) : std::string_view(data_, length_);
    }

private:
    [[gnu::noinline]] void PutBeyond(char c) {
        if (spill_ == nullptr) {
            thread_local std::string spill;
            spill.assign(data_, length_);
            spill_ = &spill;
            length_ = capacity_;  // every further character comes here
        }
        spill_->push_back(c);
    }
    char* data_;
    size_t capacity_;
    size_t length_ = 0;
    std::string* spill_ = nullptr;
};

enum class Length { None, Hh, H, L, Ll, I64, I32, I, W, Z, J, T, LongDouble };

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    Length length = Length::None;
    char conv = 0;
};

template <class Sink>
void PutRepeated(Sink& sink, char c, int count) {
    for (int i = 0; i < count; ++i) sink.Put(c);
}

template <class Sink>
void PutInteger(Sink& sink, const Directive& dir, uint64_t magnitude, bool negative, bool isSigned) {
    unsigned base = 10;
    bool upper = false;
    switch (dir.conv) {
    case 'x': base = 16; break;
    case 'X': case 'p': base = 16; upper = true; break;
    case 'o': base = 8; break;
    default: break;
    }
    bool nonzero = magnitude != 0;
    char digits[24];
    int count = 0;
    if (!(magnitude == 0 && dir.precision == 0)) {
        // Each base on its own, so that the digits come from shifts and a multiply rather
        // than a division by a variable.
        const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        if (base == 16) {
            do {
                digits[count++] = alphabet[magnitude & 0xF];
                magnitude >>= 4;
            } while (magnitude != 0);
        } else if (base == 8) {
            do {
                digits[count++] = alphabet[magnitude & 0x7];
                magnitude >>= 3;
            } while (magnitude != 0);
        } else {
            do {
                digits[count++] = alphabet[magnitude % 10];
                magnitude /= 10;
            } while (magnitude != 0);
        }
    }
    int zeros = dir.precision > count ? dir.precision - count : 0;
    char sign = 0;
    if (isSigned) {
        if (negative)
            sign = '-';
        else if (dir.plus)
            sign = '+';
        else if (dir.space)
            sign = ' ';
    }
    const char* prefix = "";
    if (dir.alt && base == 16 && nonzero && dir.conv != 'p')
        prefix = upper ? "0X" : "0x";
    if (dir.alt && base == 8 && zeros == 0 && (count == 0 || digits[count - 1] != '0')) zeros = 1;
    int total = (sign != 0 ? 1 : 0) + static_cast<int>(std::strlen(prefix)) + zeros + count;
    int pad = dir.width > total ? dir.width - total : 0;
    bool zeroPad = dir.zero && !dir.left && dir.precision < 0;
    if (!dir.left && !zeroPad) PutRepeated(sink, ' ', pad);
    if (sign != 0) sink.Put(sign);
    for (const char* p = prefix; *p != 0; ++p) sink.Put(*p);
    if (zeroPad) PutRepeated(sink, '0', pad);
    PutRepeated(sink, '0', zeros);
    char ordered[24];
    for (int i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
    sink.PutRun(ordered, ordered + count);
    if (dir.left) PutRepeated(sink, ' ', pad);
}

// A run of source characters of either width, cut to the precision.
struct Text {
    const char* narrow = nullptr;
    const WCHAR* wide = nullptr;
    size_t length = 0;
};

Text NarrowText(const char* s, int precision) {
    Text t;
    if (s == nullptr) s = "(null)";
    t.narrow = s;
    size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
    while (t.length < limit && s[t.length] != 0) ++t.length;
    return t;
}

Text WideText(const WCHAR* s, size_t knownLength, bool counted, int precision) {
    if (s == nullptr) return NarrowText(nullptr, precision);
    Text t;
    t.wide = s;
    size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
    if (counted) {
        t.length = knownLength < limit ? knownLength : limit;
    } else {
        while (t.length < limit && s[t.length] != 0) ++t.length;
    }
    return t;
}

// Wide characters reach a narrow destination as themselves when they are ASCII, else as '?';
// narrow bytes reach a wide destination unchanged.
template <class C>
C Convert(WCHAR c) {
    if constexpr (sizeof(C) == 1)
        return static_cast<C>(static_cast<unsigned long>(c) < 0x80 ? c : L'?');
    else
        return static_cast<C>(c);
}

template <class C, class Sink>
void PutText(Sink& sink, const Directive& dir, const Text& text) {
    int pad = dir.width > static_cast<int>(text.length) ? dir.width - static_cast<int>(text.length) : 0;
    if (!dir.left) PutRepeated(sink, ' ', pad);
    for (size_t i = 0; i < text.length; ++i) {
        if (text.narrow != nullptr)
            sink.Put(static_cast<C>(static_cast<unsigned char>(text.narrow[i])));
        else
            sink.Put(Convert<C>(text.wide[i]));
    }
    if (dir.left) PutRepeated(sink, ' ', pad);
}

template <class Sink>
void PutFloating(Sink& sink, const Directive& dir, long double value) {
    // The host formats the number; its directive is built here from the parsed parts,
    // never taken from the caller's text.
    char hostFormat[32];
    int n = 0;
    hostFormat[n++] = '%';
    if (dir.left) hostFormat[n++] = '-';
    if (dir.plus) hostFormat[n++] = '+';
    if (dir.space) hostFormat[n++] = ' ';
    if (dir.alt) hostFormat[n++] = '#';
    if (dir.zero) hostFormat[n++] = '0';
    n += std::snprintf(hostFormat + n, sizeof(hostFormat) - n, "%d", dir.width);
    if (dir.precision >= 0) n += std::snprintf(hostFormat + n, sizeof(hostFormat) - n, ".%d", dir.precision);
    hostFormat[n++] = 'L';
    hostFormat[n++] = dir.conv;
    hostFormat[n] = 0;
    char buffer[kMaxWidth + 400];
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    int written = std::snprintf(buffer, sizeof(buffer), hostFormat, value);
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (written < 0) return;
    size_t length = static_cast<size_t>(written) < sizeof(buffer) ? static_cast<size_t>(written) : sizeof(buffer) - 1;
    for (size_t i = 0; i < length; ++i) sink.Put(buffer[i]);
}

bool IsDigit(WCHAR c) { return c >= L'0' && c <= L'9'; }

int ClampedNumber(long long value) {
    return static_cast<int>(value > kMaxWidth ? kMaxWidth : value);
}

// Reads a run of decimal digits, clamped to kMaxWidth.
template <class F>
int ParseNumber(const F*& p) {
    long long value = 0;
    while (IsDigit(*p)) {
        value = value * 10 + (*p++ - '0');
        if (value > kMaxWidth) value = kMaxWidth;
    }
    return static_cast<int>(value);
}

// Formats `format` into `sink`. C is the destination's character type, F the format's; the
// widths of "%s" and "%c" follow the format's width (wide forms take wide arguments).
template <class C, class F, class Sink>
void FormatTo(Sink& sink, const F* format, va_list args) {
    constexpr bool kWideForm = sizeof(F) > 1;
    const F* p = format;
    while (*p != 0) {
        if (*p != '%') {
            // The run up to the next conversion in one go.
            const F* run = p;
            while (*p != 0 && *p != '%') ++p;
            sink.PutRun(run, p);
            continue;
        }
        const F* start = p++;
        Directive dir;
        for (;; ++p) {
            if (*p == '-') dir.left = true;
            else if (*p == '+') dir.plus = true;
            else if (*p == ' ') dir.space = true;
            else if (*p == '#') dir.alt = true;
            else if (*p == '0') dir.zero = true;
            else break;
        }
        if (*p == '*') {
            int w = va_arg(args, int);
            if (w < 0) {
                dir.left = true;
                w = w == INT32_MIN ? kMaxWidth : -w;
            }
            dir.width = ClampedNumber(w);
            ++p;
        } else {
            dir.width = ParseNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int v = va_arg(args, int);
                dir.precision = v < 0 ? -1 : ClampedNumber(v);
                ++p;
            } else {
                dir.precision = ParseNumber(p);
            }
        }
        switch (*p) {
        case 'I':
            if (p[1] == '6' && p[2] == '4') {
                dir.length = Length::I64;
                p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                dir.length = Length::I32;
                p += 3;
            } else {
                dir.length = Length::I;
                p += 1;
            }
            break;
        case 'h':
            if (p[1] == 'h') {
                dir.length = Length::Hh;
                p += 2;
            } else {
                dir.length = Length::H;
                p += 1;
            }
            break;
        case 'l':
            if (p[1] == 'l') {
                dir.length = Length::Ll;
                p += 2;
            } else {
                dir.length = Length::L;
                p += 1;
            }
            break;
        case 'w': dir.length = Length::W; ++p; break;
        case 'z': dir.length = Length::Z; ++p; break;
        case 'j': dir.length = Length::J; ++p; break;
        case 't': dir.length = Length::T; ++p; break;
        case 'L': dir.length = Length::LongDouble; ++p; break;
        default: break;
        }
        F conv = *p;
        if (conv == 0) {
            // An unfinished conversion at the end: shown as written.
            for (const F* q = start; q != p; ++q) sink.Put(static_cast<C>(*q));
            break;
        }
        ++p;
        dir.conv = conv < 0x80 ? static_cast<char>(conv) : '?';
        bool wide64 = dir.length == Length::Ll || dir.length == Length::I64 || dir.length == Length::I ||
                      dir.length == Length::Z || dir.length == Length::J || dir.length == Length::T;
        switch (dir.conv) {
        case '%':
            sink.Put(static_cast<C>('%'));
            break;
        case 'd':
        case 'i': {
            int64_t v;
            if (wide64)
                v = va_arg(args, long long);
            else if (dir.length == Length::Hh)
                v = static_cast<signed char>(va_arg(args, int));
            else if (dir.length == Length::H)
                v = static_cast<short>(va_arg(args, int));
            else
                v = va_arg(args, int);
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            PutInteger(sink, dir, magnitude, v < 0, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            if (wide64)
                v = va_arg(args, unsigned long long);
            else if (dir.length == Length::Hh)
                v = static_cast<unsigned char>(va_arg(args, unsigned));
            else if (dir.length == Length::H)
                v = static_cast<unsigned short>(va_arg(args, unsigned));
            else
                v = va_arg(args, unsigned);
            PutInteger(sink, dir, v, false, false);
            break;
        }
        case 'p': {
            Directive pointer = dir;
            pointer.precision = 16;
            pointer.alt = false;
            PutInteger(sink, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, false);
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(args, int);
            bool wideChar = dir.length == Length::W || dir.length == Length::L ||
                            (dir.length != Length::H && (dir.conv == 'C') != kWideForm);
            WCHAR c = wideChar ? static_cast<WCHAR>(v) : static_cast<WCHAR>(static_cast<unsigned char>(v));
            Directive text = dir;
            text.precision = -1;
            PutText<C>(sink, text, WideText(&c, 1, true, -1));
            break;
        }
        case 's':
        case 'S': {
            bool wideString = dir.length == Length::W || dir.length == Length::L ||
                              (dir.length != Length::H && (dir.conv == 'S') != kWideForm);
            if (wideString)
                PutText<C>(sink, dir, WideText(va_arg(args, const WCHAR*), 0, false, dir.precision));
            else
                PutText<C>(sink, dir, NarrowText(va_arg(args, const char*), dir.precision));
            break;
        }
        case 'Z': {
            if (dir.length != Length::W) {
                // Only the counted UTF-16 string is known here; anything else is shown as
                // written and takes no argument.
                for (const F* q = start; q != p; ++q) sink.Put(static_cast<C>(*q));
                break;
            }
            const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
            if (s == nullptr || s->Buffer == nullptr)
                PutText<C>(sink, dir, NarrowText(nullptr, dir.precision));
            else
                PutText<C>(sink, dir, WideText(s->Buffer, s->Length / sizeof(WCHAR), true, dir.precision));
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            long double v = dir.length == Length::LongDouble ? va_arg(args, long double) : va_arg(args, double);
            PutFloating(sink, dir, v);
            break;
        }
        case 'n':
            // Writing through an argument is refused: the pointer is taken and nothing written.
            (void)va_arg(args, void*);
            break;
        default:
            // Unknown conversion: shown as written, no argument taken.
            for (const F* q = start; q != p; ++q) sink.Put(static_cast<C>(*q));
            break;
        }
    }
}

template <class C>
NTSTATUS FormatBounded(C* dest, size_t cch, const C* format, va_list args) {
    if (dest == nullptr || cch == 0 || cch > kMaxCch) return STATUS_INVALID_PARAMETER;
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    BoundedSink<C> sink(dest, cch - 1);
    FormatTo<C>(sink, format, args);
    dest[sink.Length()] = 0;
    return sink.Overflow() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

ULONG DbgPrint(PCSTR Format, ...) {
    if (Format == nullptr) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    // One buffer per thread: a text is formatted into it and copied into the sink's storage.
    thread_local char buffer[512];
    TextSink sink(buffer, sizeof buffer);
    va_list args;
    va_start(args, Format);
    FormatTo<char>(sink, Format, args);
    va_end(args);
    platform::detail::RecordDebugText(Format, sink.Text());
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbVPrintfA(CHAR* Dest, size_t DestCb, PCSTR Format, va_list Args) {
    return FormatBounded<char>(Dest, DestCb, Format, Args);
}

NTSTATUS RtlStringCchPrintfA(CHAR* Dest, size_t DestCch, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = FormatBounded<char>(Dest, DestCch, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfA(CHAR* Dest, size_t DestCb, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = FormatBounded<char>(Dest, DestCb, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(WCHAR* Dest, size_t DestCch, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = FormatBounded<WCHAR>(Dest, DestCch, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Dest, PCWSTR Format, ...) {
    // A counted string needs no terminating zero: the result fills up to MaximumLength bytes
    // and Length counts the characters written, in bytes. A zero follows when there is room.
    if (Dest == nullptr || Dest->Buffer == nullptr || Dest->MaximumLength < sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    if (Format == nullptr) {
        Dest->Length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t capacity = Dest->MaximumLength / sizeof(WCHAR);
    BoundedSink<WCHAR> sink(Dest->Buffer, capacity);
    va_list args;
    va_start(args, Format);
    FormatTo<WCHAR>(sink, Format, args);
    va_end(args);
    if (sink.Length() < capacity) Dest->Buffer[sink.Length()] = 0;
    Dest->Length = static_cast<USHORT>(sink.Length() * sizeof(WCHAR));
    return sink.Overflow() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
