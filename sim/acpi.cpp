/*
 * Answers ACPI device controls and a bus interface query from a list of named entries held in
 * memory. Ioctl sends a request to EnumChildren, which serializes the list, or to EvalMethod,
 * which returns one entry's _PLD buffer, and then logs it with its outcome, refused or not.
 * Setters shape later answers: the list, the overrides kept in an entry, and the settings that can
 * make an enumeration answer malformed. One mutex guards the list, settings, log and reference
 * count; entry points take it, while Find, EnumChildren, EvalMethod and EnumerationBytesLocked
 * rely on it being held already.
 */
#include "sim/acpi.h"

#include <algorithm>
#include <cstring>

#include "platform/acpi.h"

namespace sim {

namespace {

// Reads a little-endian value: the bytes 78 56 34 12 give 0x12345678. There is no bounds check, so
// callers test the size before they read.
uint32_t Get32(std::span<const uint8_t> bytes, size_t at) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Goes byte by byte, low byte first, so the target needs no alignment and the host's byte order
// does not matter.
void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Append32(std::vector<uint8_t>& bytes, uint32_t value) {
    uint8_t word[4];
    Put32(word, value);
    bytes.insert(bytes.end(), word, word + 4);
}

// A signature no ACPI answer carries, for the scenarios that want a wrong one.
constexpr uint32_t kWrongSignature = 0x00000000;

// The input sizes are minimums: a longer input is accepted and its tail is ignored.
constexpr size_t kEnumInputSize = sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER);
constexpr size_t kEnumHeaderSize = 8;  // signature and count (or needed size)
constexpr size_t kEvalInputSize = sizeof(ACPI_EVAL_INPUT_BUFFER_EX);
constexpr size_t kEvalHeaderSize = 12;  // signature, length, count
constexpr size_t kArgumentHeaderSize = 4;  // type and data length
// The dot belongs to the suffix, so cutting the suffix off a method path leaves exactly the name
// of an entry.
constexpr const char* kPldSuffix = "._PLD";

// Stands for the bus driver's routines behind the interface header; the driver calls none.
void BusRoutine(void*) {}

}  // namespace

std::vector<uint8_t> PldBuffer(uint8_t groupToken, uint8_t groupPosition) {
    std::vector<uint8_t> pld(20, 0);
    pld[0] = 0x82;  // revision 2, colour ignored
    // The token takes bits 15 to 22 of this word and the position bits 23 to 30, so two 8-bit
    // values cannot overlap. Token 1 with position 1 gives 0x00808000, stored from byte 8 on as 00
    // 80 80 00.
    uint32_t word = static_cast<uint32_t>(groupToken) << 15 | static_cast<uint32_t>(groupPosition) << 23;
    Put32(&pld[8], word);
    return pld;
}

AcpiNamespace::AcpiNamespace() {
    // The device node describes itself like its children: objects of its own and a _PLD.
    entries_.push_back(AcpiEntry{kDeviceName, ACPI_OBJECT_HAS_CHILDREN, PldBuffer(kDeviceGroupToken, kDeviceGroupPosition),
                                 std::nullopt, STATUS_SUCCESS});
    // Both connectors share group token 1 and differ in position, 0 and 1.
    entries_.push_back(AcpiEntry{kConnector0, ACPI_OBJECT_HAS_CHILDREN, PldBuffer(1, 0), std::nullopt, STATUS_SUCCESS});
    entries_.push_back(AcpiEntry{kConnector1, ACPI_OBJECT_HAS_CHILDREN, PldBuffer(1, 1), std::nullopt, STATUS_SUCCESS});
}

// Removes the device node too. Whatever is added next becomes the first entry and is then treated
// as the device node.
void AcpiNamespace::ClearEntries() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
}

// The order given is kept, and the first element takes the part of the device node in
// enumerations.
void AcpiNamespace::SetEntries(std::vector<AcpiEntry> entries) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_ = std::move(entries);
}

void AcpiNamespace::AddEntry(AcpiEntry entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(entry));
}

// Takes no lock itself, because the overload it ends in does and the mutex is not recursive.
// Fields other than name and flags keep their defaults.
void AcpiNamespace::AddEntry(const std::string& name, uint32_t flags) {
    AcpiEntry entry;
    entry.Name = name;
    entry.Flags = flags;
    AddEntry(std::move(entry));
}

// Call with lock_ held, and drop the pointer before releasing it: adding or replacing entries can
// move or destroy the element. Names must match exactly, and of duplicates the first one wins.
AcpiEntry* AcpiNamespace::Find(const std::string& name) {
    for (auto& entry : entries_)
        if (entry.Name == name) return &entry;
    return nullptr;
}

bool AcpiNamespace::SetPld(const std::string& name, uint8_t groupToken, uint8_t groupPosition) {
    return SetPldBytes(name, PldBuffer(groupToken, groupPosition));
}

// Replaces only the data. Overrides of length, signature, count or type set earlier stay in force
// for the new bytes.
bool AcpiNamespace::SetPldBytes(const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->Pld = std::move(bytes);
    return true;
}

// Changes the length that the answer reports, not the bytes it copies or the total size, so the
// two can be made to disagree.
bool AcpiNamespace::SetPldDataLength(const std::string& name, uint16_t dataLength) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->PldDataLength = dataLength;
    return true;
}

bool AcpiNamespace::SetPldSignature(const std::string& name, uint32_t signature) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->PldSignature = signature;
    return true;
}

bool AcpiNamespace::SetPldCount(const std::string& name, uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->PldCount = count;
    return true;
}

bool AcpiNamespace::SetPldType(const std::string& name, uint16_t type) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->PldType = type;
    return true;
}

// Clears the overrides along with the buffer, so that a _PLD set later starts from regular header
// values. The entry stays listed, and its evaluation status is kept.
bool AcpiNamespace::RemovePld(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->Pld.reset();
    entry->PldDataLength.reset();
    entry->PldSignature.reset();
    entry->PldCount.reset();
    entry->PldType.reset();
    return true;
}

// A failure set here is returned before the _PLD is looked at, even when the entry has none.
// Passing a success status lets evaluation go on as usual.
bool AcpiNamespace::SetEvalFailure(const std::string& name, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(lock_);
    AcpiEntry* entry = Find(name);
    if (entry == nullptr) return false;
    entry->EvalStatus = status;
    return true;
}

std::vector<AcpiEntry> AcpiNamespace::Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

// Has no effect while a raw answer is set, since EnumChildren looks at that first.
void AcpiNamespace::SetEnumAnswer(EnumAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = answer;
}

void AcpiNamespace::SetRawEnumAnswer(std::vector<uint8_t> bytes, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(lock_);
    rawAnswer_ = std::move(bytes);
    rawStatus_ = status;
}

void AcpiNamespace::ClearRawEnumAnswer() {
    std::lock_guard<std::mutex> guard(lock_);
    rawAnswer_.reset();
}

void AcpiNamespace::SetBusInterfacePresent(bool present) {
    std::lock_guard<std::mutex> guard(lock_);
    busInterface_ = present;
}

std::vector<uint8_t> AcpiNamespace::EnumerationBytes(ULONG flags) const {
    std::lock_guard<std::mutex> guard(lock_);
    return EnumerationBytesLocked(flags);
}

// Signature, count, then each entry's flags, name length (with the zero) and zero-terminated
// name, one right after the other. The first entry is the device node and the rest lie below
// it; a child whose name continues another child's name after a '.' lies below that one, and
// only an enumeration of every level returns it.
std::vector<uint8_t> AcpiNamespace::EnumerationBytesLocked(ULONG flags) const {
    // The size test demands at least one character after the dot and also keeps the index in
    // range. "A.B" lies below "A"; "AB" and "A." do not.
    auto below = [](const std::string& name, const std::string& parent) {
        return name.size() > parent.size() + 1 && name.compare(0, parent.size(), parent) == 0 &&
               name[parent.size()] == '.';
    };
    std::vector<const AcpiEntry*> listed;
    for (size_t i = 0; i < entries_.size(); ++i) {
        bool deeper = false;
        // The search for a parent starts at 1 because every child lies below the device node at 0,
        // which would otherwise mark them all as deeper. For any other flags value the loop never
        // runs, and every entry is listed.
        for (size_t j = 1; flags == ENUM_CHILDREN_IMMEDIATE_ONLY && i != 0 && j < entries_.size() && !deeper; ++j)
            deeper = j != i && below(entries_[i].Name, entries_[j].Name);
        if (!deeper) listed.push_back(&entries_[i]);
    }
    std::vector<uint8_t> bytes;
    Append32(bytes, ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE);
    Append32(bytes, static_cast<uint32_t>(listed.size()));
    for (const AcpiEntry* e : listed) {
        const AcpiEntry& entry = *e;
        Append32(bytes, entry.Flags);
        // A name of three characters is written with length 4 and makes its entry 12 bytes long;
        // alone in the list it gives 20 bytes with the header.
        Append32(bytes, static_cast<uint32_t>(entry.Name.size() + 1));
        bytes.insert(bytes.end(), entry.Name.begin(), entry.Name.end());
        bytes.push_back(0);
    }
    return bytes;
}

std::vector<AcpiRequest> AcpiNamespace::Log() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

void AcpiNamespace::ClearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

uint32_t AcpiNamespace::InterfaceReferences() const {
    std::lock_guard<std::mutex> guard(lock_);
    return references_;
}

// Holds the lock from dispatch to logging, so the answer and its log record belong to the same
// state of the namespace.
NTSTATUS AcpiNamespace::Ioctl(ULONG code, bool internal, std::span<const uint8_t> input, std::span<uint8_t> output,
                              ULONG_PTR* information) {
    std::lock_guard<std::mutex> guard(lock_);
    ULONG_PTR info = 0;
    std::string method;
    NTSTATUS status;
    // Enumeration is a device control, evaluation an internal one; anything else is unknown.
    if (code == IOCTL_ACPI_ENUM_CHILDREN && !internal) status = EnumChildren(input, output, &info);
    else if (code == IOCTL_ACPI_EVAL_METHOD_EX && internal) status = EvalMethod(input, output, &info, &method);
    else status = STATUS_INVALID_DEVICE_REQUEST;
    // Eight bytes are enough to log the flags, fewer than EnumChildren accepts, so a request
    // refused for its short input can still show them.
    const ULONG flags = code == IOCTL_ACPI_ENUM_CHILDREN && input.size() >= 8 ? Get32(input, 4) : 0;
    // The method name stays empty unless EvalMethod got as far as reading it; once read, it is
    // logged even if the evaluation then fails.
    log_.push_back(AcpiRequest{code, internal, input.size(), output.size(), status, info, method, flags});
    if (information != nullptr) *information = info;
    return status;
}

NTSTATUS AcpiNamespace::EnumChildren(std::span<const uint8_t> input, std::span<uint8_t> output,
                                     ULONG_PTR* information) {
    // An enumeration of the immediate children or of every level, without a name filter.
    const ULONG flags = input.size() >= kEnumInputSize ? Get32(input, 4) : 0;
    // The size test comes first, so that the reads at 0 and 8 happen only when those bytes exist.
    if (input.size() < kEnumInputSize || Get32(input, 0) != ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE ||
        (flags != ENUM_CHILDREN_IMMEDIATE_ONLY && flags != ENUM_CHILDREN_MULTILEVEL) || Get32(input, 8) != 0)
        return STATUS_INVALID_PARAMETER;

    if (rawAnswer_.has_value()) {
        const auto& bytes = *rawAnswer_;
        // Only a raw answer with a success status gets the overflow treatment. With a failure
        // status the bytes are cut to the output size and returned with that status.
        if (NT_SUCCESS(rawStatus_) && output.size() < bytes.size()) {
            if (output.size() < kEnumHeaderSize) return STATUS_BUFFER_TOO_SMALL;
            Put32(output.data(), ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE);
            Put32(output.data() + 4, static_cast<uint32_t>(bytes.size()));
            *information = kEnumHeaderSize;
            return STATUS_BUFFER_OVERFLOW;
        }
        size_t n = std::min(bytes.size(), output.size());
        std::copy_n(bytes.begin(), n, output.begin());
        *information = n;
        return rawStatus_;
    }

    // Too small to carry even the overflow answer.
    if (output.size() < kEnumHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    // Reports an empty list whatever the entries are, leaving out even the device node.
    if (answer_ == EnumAnswer::ZeroChildren) {
        Put32(output.data(), ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE);
        Put32(output.data() + 4, 0);
        *information = kEnumHeaderSize;
        return STATUS_SUCCESS;
    }
    std::vector<uint8_t> bytes = EnumerationBytesLocked(flags);
    if (output.size() < bytes.size()) {
        // These variants matter only when the output is too small. For a listing of 100 bytes and
        // an output of 20, the needed size is normally 100; NeededNotLarger reports 20 and
        // NeededZero reports 0.
        uint32_t signature = ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE;
        uint32_t needed = static_cast<uint32_t>(bytes.size());
        if (answer_ == EnumAnswer::NeededNotLarger) needed = static_cast<uint32_t>(output.size());
        if (answer_ == EnumAnswer::NeededZero) needed = 0;
        if (answer_ == EnumAnswer::OverflowWrongSignature) signature = kWrongSignature;
        Put32(output.data(), signature);
        Put32(output.data() + 4, needed);
        *information = kEnumHeaderSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    std::copy(bytes.begin(), bytes.end(), output.begin());
    // Patched after the copy, so that everything behind the signature remains a regular listing.
    if (answer_ == EnumAnswer::SuccessWrongSignature) Put32(output.data(), kWrongSignature);
    *information = bytes.size();
    return STATUS_SUCCESS;
}

NTSTATUS AcpiNamespace::EvalMethod(std::span<const uint8_t> input, std::span<uint8_t> output, ULONG_PTR* information,
                                   std::string* method) {
    if (input.size() < kEvalInputSize || Get32(input, 0) != ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX)
        return STATUS_INVALID_PARAMETER;
    auto nameBytes = input.subspan(4, kEvalInputSize - 4);
    auto end = std::find(nameBytes.begin(), nameBytes.end(), uint8_t{0});
    if (end == nameBytes.end()) return STATUS_INVALID_PARAMETER;  // no terminating zero
    *method = std::string(nameBytes.begin(), end);

    const size_t suffix = std::strlen(kPldSuffix);
    // The size comparison also refuses a bare "._PLD", which names no entry, and keeps the
    // subtraction from wrapping.
    if (method->size() <= suffix || method->compare(method->size() - suffix, suffix, kPldSuffix) != 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;  // the namespace holds no other methods
    AcpiEntry* entry = Find(method->substr(0, method->size() - suffix));
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(entry->EvalStatus)) return entry->EvalStatus;
    if (!entry->Pld.has_value()) return STATUS_OBJECT_NAME_NOT_FOUND;

    const auto& data = *entry->Pld;
    // Without an override the reported length is the real one. For 20 bytes of data the answer
    // needs 12 + 4 + 20 = 36 bytes; for 2 bytes it needs 12 + 4 + 4 = 20.
    uint16_t dataLength = entry->PldDataLength.value_or(static_cast<uint16_t>(data.size()));
    // The argument is at least as large as its four-byte data field.
    size_t needed = kEvalHeaderSize + kArgumentHeaderSize + std::max<size_t>(data.size(), 4);
    if (output.size() < kEvalHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    // Written before the size check, so a signature override shows in the overflow answer as well.
    // The count, type and length overrides show only in a full answer.
    Put32(output.data(), entry->PldSignature.value_or(ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE));
    Put32(output.data() + 4, static_cast<uint32_t>(needed));
    // The overflow answer is the 12-byte header alone: the length field carries the size to retry
    // with, and the count is zero.
    if (output.size() < needed) {
        Put32(output.data() + 8, 0);
        *information = kEvalHeaderSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    Put32(output.data() + 8, entry->PldCount.value_or(1));
    Put16(output.data() + 12, entry->PldType.value_or(ACPI_METHOD_ARGUMENT_BUFFER));
    Put16(output.data() + 14, dataLength);
    std::copy(data.begin(), data.end(), output.begin() + kEvalHeaderSize + kArgumentHeaderSize);
    *information = needed;
    return STATUS_SUCCESS;
}

NTSTATUS AcpiNamespace::QueryInterface(const GUID& type, void* interfaceBuffer, USHORT size, USHORT version) {
    std::lock_guard<std::mutex> guard(lock_);
    NTSTATUS status = STATUS_SUCCESS;
    if (!IsEqualGUID(type, kBusInterfaceGuid) || !busInterface_) {
        status = STATUS_NOT_SUPPORTED;
    } else if (interfaceBuffer == nullptr || size < sizeof(INTERFACE)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        auto* bytes = static_cast<uint8_t*>(interfaceBuffer);
        std::memset(bytes, 0, size);
        INTERFACE header{};
        header.Size = size;
        header.Version = version;
        // The raw pointer comes back as the context of Reference and Dereference, so this object
        // must outlive every holder of the interface.
        header.Context = this;
        header.InterfaceReference = &AcpiNamespace::Reference;
        header.InterfaceDereference = &AcpiNamespace::Dereference;
        std::memcpy(bytes, &header, sizeof(header));
        void (*routine)(void*) = &BusRoutine;
        // Fills each whole pointer slot behind the header, so that none of the routines reads as
        // null. With 8-byte pointers the header takes 32 bytes, and a size of 64 gives slots at
        // 32, 40, 48 and 56.
        for (size_t at = sizeof(INTERFACE); at + sizeof(routine) <= size; at += sizeof(routine))
            std::memcpy(bytes + at, &routine, sizeof(routine));
        // The bus driver hands the interface out referenced.
        ++references_;
    }
    // Interface queries share the log with the controls, recorded with code 0 and the buffer size
    // as output length, whether they succeed or not.
    log_.push_back(AcpiRequest{0, false, 0, size, status, 0, {}, 0});
    return status;
}

// Static, so that its address fits the interface's plain function pointer; the object arrives as
// the context. It takes the lock, which is why QueryInterface raises the count directly instead of
// calling it.
void AcpiNamespace::Reference(void* context) {
    auto* self = static_cast<AcpiNamespace*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->references_;
}

void AcpiNamespace::Dereference(void* context) {
    auto* self = static_cast<AcpiNamespace*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    // A release without a matching reference leaves the count at zero.
    if (self->references_ > 0) --self->references_;
}

}  // namespace sim
