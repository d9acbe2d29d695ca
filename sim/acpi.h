// The simulated ACPI driver below the device: it enumerates the objects below the device
// node, evaluates their _PLD and answers the bus-interface query, with the buffer layouts the
// driver relies on. Scenarios shape the namespace and its answers, malformed ones included.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/devices.h"

namespace sim {

// The bus interface the device queries from the driver below it.
inline constexpr GUID kBusInterfaceGuid = {0x649FDF26, 0x3BC0, 0x4813, {0xAD, 0x24, 0x7E, 0x0C, 0x1E, 0xDA, 0x3F, 0xA3}};

// A 20-byte _PLD buffer with revision 2, the given group token (bits 79..86) and group
// position (bits 87..94), everything else zero.
std::vector<uint8_t> PldBuffer(uint8_t groupToken, uint8_t groupPosition);

// One entry of the enumeration: the device node itself comes first, its children after it.
struct AcpiEntry {
    AcpiEntry() = default;
    AcpiEntry(std::string name, uint32_t flags, std::optional<std::vector<uint8_t>> pld,
              std::optional<uint16_t> pldDataLength, NTSTATUS evalStatus)
        : Name(std::move(name)), Flags(flags), Pld(std::move(pld)), PldDataLength(pldDataLength),
          EvalStatus(evalStatus) {}

    std::string Name;                    // full path, e.g. "\\_SB.I2C1.TPC0.CON0"
    uint32_t Flags = 0;                  // bit 0: the object has objects of its own
    std::optional<std::vector<uint8_t>> Pld;  // none: the object has no _PLD
    std::optional<uint16_t> PldDataLength;    // the DataLength reported instead of the buffer's size
    NTSTATUS EvalStatus = STATUS_SUCCESS;     // a failure: evaluating its _PLD fails with it
    // Wrong answers: each replaces one field of an otherwise complete answer (the argument
    // and its data are there whatever the Count says).
    std::optional<uint32_t> PldSignature;     // instead of "AeoB"
    std::optional<uint32_t> PldCount;         // instead of 1
    std::optional<uint16_t> PldType;          // instead of 2 (a buffer)
};

// How the enumeration answers an output buffer that is too small (and a few wrong answers).
enum class EnumAnswer {
    Normal,                  // STATUS_BUFFER_OVERFLOW with the size needed
    NeededNotLarger,         // STATUS_BUFFER_OVERFLOW naming the size of the buffer just given
    NeededZero,              // STATUS_BUFFER_OVERFLOW naming a needed size of 0
    OverflowWrongSignature,  // STATUS_BUFFER_OVERFLOW with a wrong signature
    SuccessWrongSignature,   // a buffer that fits gets success with a wrong signature
    ZeroChildren,            // success with a count of 0
};

// One request the namespace answered. Code 0: a bus-interface query.
struct AcpiRequest {
    ULONG Code = 0;
    bool Internal = false;
    size_t InputSize = 0;
    size_t OutputSize = 0;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    std::string Method;  // the evaluated method's name
    ULONG Flags = 0;     // an enumeration's Flags word, as sent (0 when the input has none)
};

class AcpiNamespace : public platform::LowerDevice {
public:
    // The default namespace, shaped like a real one: the device node, which has objects of
    // its own (flags bit 0) and a _PLD of its own (group token 2, position 0), then two
    // connector children with objects of their own whose _PLD carry group token 1 and
    // positions 0 and 1. Only the children are connectors.
    AcpiNamespace();

    static constexpr uint8_t kDeviceGroupToken = 2;
    static constexpr uint8_t kDeviceGroupPosition = 0;

    // The device node's _HID. Plug and Play names the device ACPI\TVIK0001 after it, the
    // hardware ID under which the driver's INF (windows/pdc.inf) installs the driver.
    static constexpr const char* kHardwareId = "TVIK0001";
    static constexpr const char* kDeviceName = "\\_SB.I2C1.TPC0";
    static constexpr const char* kConnector0 = "\\_SB.I2C1.TPC0.CON0";
    static constexpr const char* kConnector1 = "\\_SB.I2C1.TPC0.CON1";

    // ---- Scenario controls
    void ClearEntries();  // no entry at all
    void SetEntries(std::vector<AcpiEntry> entries);
    void AddEntry(AcpiEntry entry);
    void AddEntry(const std::string& name, uint32_t flags);
    // _PLD of the named entry: by token and position, or raw bytes; a DataLength that differs
    // from the bytes; a failing evaluation; wrong header fields. False when there is no such
    // entry.
    bool SetPld(const std::string& name, uint8_t groupToken, uint8_t groupPosition);
    bool SetPldBytes(const std::string& name, std::vector<uint8_t> bytes);
    bool SetPldDataLength(const std::string& name, uint16_t dataLength);
    // The output's Signature, its argument Count and the first argument's Type, instead of
    // the ones a well-formed answer carries.
    bool SetPldSignature(const std::string& name, uint32_t signature);
    bool SetPldCount(const std::string& name, uint32_t count);
    bool SetPldType(const std::string& name, uint16_t type);
    bool RemovePld(const std::string& name);
    bool SetEvalFailure(const std::string& name, NTSTATUS status);
    std::vector<AcpiEntry> Entries() const;

    void SetEnumAnswer(EnumAnswer answer);
    // Answers every enumeration with these bytes and this status instead of the namespace: a
    // success whose bytes do not fit gets the normal overflow answer naming their size; any
    // other status comes with as many of the bytes as fit, their count as the information.
    void SetRawEnumAnswer(std::vector<uint8_t> bytes, NTSTATUS status = STATUS_SUCCESS);
    void ClearRawEnumAnswer();
    void SetBusInterfacePresent(bool present);

    // The enumeration answer for the namespace as it is now (what a large enough buffer gets),
    // for every level or (ENUM_CHILDREN_IMMEDIATE_ONLY) for the device node and the children
    // right below it: an entry whose parent object is another child is left out.
    std::vector<uint8_t> EnumerationBytes(ULONG flags = ENUM_CHILDREN_MULTILEVEL) const;

    // ---- Observations
    std::vector<AcpiRequest> Log() const;
    void ClearLog();
    uint32_t InterfaceReferences() const;  // references taken on the bus interface

    // ---- platform::LowerDevice
    NTSTATUS Ioctl(ULONG code, bool internal, std::span<const uint8_t> input, std::span<uint8_t> output,
                   ULONG_PTR* information) override;
    NTSTATUS QueryInterface(const GUID& type, void* interfaceBuffer, USHORT size, USHORT version) override;

private:
    NTSTATUS EnumChildren(std::span<const uint8_t> input, std::span<uint8_t> output, ULONG_PTR* information);
    NTSTATUS EvalMethod(std::span<const uint8_t> input, std::span<uint8_t> output, ULONG_PTR* information,
                        std::string* method);
    AcpiEntry* Find(const std::string& name);
    std::vector<uint8_t> EnumerationBytesLocked(ULONG flags) const;
    static void Reference(void* context);
    static void Dereference(void* context);

    mutable std::mutex lock_;
    std::vector<AcpiEntry> entries_;
    EnumAnswer answer_ = EnumAnswer::Normal;
    std::optional<std::vector<uint8_t>> rawAnswer_;
    NTSTATUS rawStatus_ = STATUS_SUCCESS;
    bool busInterface_ = true;
    uint32_t references_ = 0;
    std::vector<AcpiRequest> log_;
};

}  // namespace sim
