// Names the events show: statuses by name and in hex, trace flags and levels, hex byte strings.
#include "tools/events/text.h"

namespace pdcsim {

using text::Hex8;

namespace {

// Name points to a string literal, so pointers handed out by StatusName stay valid for the whole
// run.
struct StatusEntry {
    NTSTATUS Status;
    const char* Name;
};

// Searched from the top in both directions, by value and by name. Of two rows with the same value,
// the first would supply the name.
constexpr StatusEntry kStatusNames[] = {
    {STATUS_SUCCESS, "STATUS_SUCCESS"},
    {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
    {STATUS_PENDING, "STATUS_PENDING"},
    {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    {STATUS_INFO_LENGTH_MISMATCH, "STATUS_INFO_LENGTH_MISMATCH"},
    {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
    {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {STATUS_INTERNAL_ERROR, "STATUS_INTERNAL_ERROR"},
    {STATUS_CANCELLED, "STATUS_CANCELLED"},
    {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
    {STATUS_DEVICE_PROTOCOL_ERROR, "STATUS_DEVICE_PROTOCOL_ERROR"},
    {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
    {STATUS_ACPI_INVALID_DATA, "STATUS_ACPI_INVALID_DATA"},
};

using Put = Appender;

void AppendHexBytes(std::string& out, std::span<const uint8_t> bytes, bool spaced) {
    // Two digits and a blank per byte, one more than the spaced form uses, as no blank precedes
    // the first byte.
    Put put(out, bytes.size() * 3);
    put.Bytes(bytes, spaced);
}

// The position sets the flag number: the first name is flag 2 and the ninth flag 10. Reordering or
// inserting names changes what numbers and masks mean. The list in ParseTraceFlags' error text is
// kept by hand and must follow.
constexpr const char* kTraceFlagNames[] = {"driver",    "device", "queue", "resources", "discovery",
                                           "acpi",      "connector", "power", "controller"};
constexpr ULONG kFirstTraceFlag = 2;
// Numbered by position as well: error is 2 and verbose is 5.
constexpr const char* kTraceLevelNames[] = {"error", "warning", "information", "verbose"};
constexpr UCHAR kFirstTraceLevel = 2;

// Takes decimal, or hex after 0x, and writes value on success alone. Signs, blanks and empty text
// fail.
bool ParseUnsigned(std::string_view text, uint64_t limit, uint64_t* value) {
    if (text.empty()) return false;
    int base = 10;
    // A bare "0x" stays in base 10 and fails on the x, so a prefix without digits is not read as
    // zero.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'                  ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : -1;
        if (digit < 0) return false;
        v = v * base + static_cast<uint64_t>(digit);
        // Checking after every digit keeps v within limit before the next multiplication. With a
        // limit of 0xFFFFFFFF the next step is at most 0xFFFFFFFF * 16 + 15, which fits 64 bits; a
        // limit near the 64-bit maximum could wrap.
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

}  // namespace

const char* TraceFlagName(ULONG flag) {
    // The lower bound is tested first, since the subtraction below is unsigned and would wrap for
    // flags 0 and 1.
    if (flag < kFirstTraceFlag || flag >= kFirstTraceFlag + std::size(kTraceFlagNames)) return nullptr;
    return kTraceFlagNames[flag - kFirstTraceFlag];
}

const char* TraceLevelName(UCHAR level) {
    if (level < kFirstTraceLevel || level >= kFirstTraceLevel + std::size(kTraceLevelNames)) return nullptr;
    return kTraceLevelNames[level - kFirstTraceLevel];
}

// Tries the whole text as a number, taken as a ready mask, and otherwise as names joined by +.
// Flag n is bit n - 1, so "driver+acpi" gives 0x2 | 0x40 = 0x42. Names and numbers do not mix:
// "driver+4" fails on the 4. On failure flags is left untouched and error is set.
bool ParseTraceFlags(std::string_view text, ULONG* flags, std::string* error) {
    uint64_t number = 0;
    if (ParseUnsigned(text, 0xFFFFFFFF, &number)) {
        *flags = static_cast<ULONG>(number);
        return true;
    }
    ULONG mask = 0;
    size_t start = 0;
    for (;;) {
        size_t plus = text.find('+', start);
        // After a trailing + start equals the text's length, which substr allows; the empty name
        // it yields is then rejected as unknown.
        std::string_view name = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        bool known = false;
        if (name == "all") {
            // Nine names give (1 << 9) - 1 = 0x1FF, shifted by one to 0x3FE, so "all" covers the
            // named flags and no other bits.
            mask |= ((1u << std::size(kTraceFlagNames)) - 1) << (kFirstTraceFlag - 1);
            known = true;
        }
        for (size_t i = 0; i < std::size(kTraceFlagNames) && !known; ++i) {
            if (name == kTraceFlagNames[i]) {
                mask |= 1u << (kFirstTraceFlag + i - 1);
                known = true;
            }
        }
        if (!known) {
            *error = "unknown trace flag '" + std::string(name) +
                     "' (driver, device, queue, resources, discovery, acpi, connector, power, controller, all, "
                     "joined by +, or a number)";
            return false;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    *flags = mask;
    return true;
}

// A number up to 0xFF is accepted even when no name exists for it. Names must match exactly, and
// "information" gives 2 + 2 = 4.
bool ParseTraceLevel(std::string_view text, UCHAR* level, std::string* error) {
    uint64_t number = 0;
    if (ParseUnsigned(text, 0xFF, &number)) {
        *level = static_cast<UCHAR>(number);
        return true;
    }
    for (size_t i = 0; i < std::size(kTraceLevelNames); ++i) {
        if (text == kTraceLevelNames[i]) {
            *level = static_cast<UCHAR>(kFirstTraceLevel + i);
            return true;
        }
    }
    *error = "unknown trace level '" + std::string(text) + "' (error, warning, information, verbose, or a number)";
    return false;
}

std::string StatusHex(NTSTATUS status) { return Hex8(static_cast<ULONG>(status)); }

// Returns null for a status outside the table; StatusText and PutStatusText then show the hex
// form.
const char* StatusName(NTSTATUS status) {
    for (const auto& entry : kStatusNames) {
        if (entry.Status == status) return entry.Name;
    }
    return nullptr;
}

// Matches the full name with its case. The hex form that StatusText may give is not accepted here.
std::optional<NTSTATUS> StatusFromName(std::string_view name) {
    for (const auto& entry : kStatusNames) {
        if (name == entry.Name) return entry.Status;
    }
    return std::nullopt;
}

std::string StatusText(NTSTATUS status) {
    const char* name = StatusName(status);
    return name != nullptr ? std::string(name) : StatusHex(status);
}

// The reserve covers the spaced form, so the single append at the end of AppendHexBytes does not
// need to grow the string.
std::string HexBytes(std::span<const uint8_t> bytes, bool spaced) {
    std::string text;
    text.reserve(bytes.size() * 3);
    AppendHexBytes(text, bytes, spaced);
    return text;
}

}  // namespace pdcsim
