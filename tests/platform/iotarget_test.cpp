// I/O targets and the resource hub: opening by resource-hub path, SPB sequences and writes on
// remote targets with every device answer, refused transfer lists, the open and close rules,
// memory-handle descriptors, the default target's hand-over to the driver below, and sends
// racing with a device leaving the hub.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/spb.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

// Counts heap allocations made on a thread while it asks for counting, to show that a send
// allocates nothing. The replacements stay out of line: inlined into the library's containers,
// malloc() and free() inside them would look like a mismatch with new and delete to the compiler.
namespace {
// Both variables are per thread, so allocations made by other threads during a counted stretch do
// not reach the tally. A test zeroes the tally, raises the flag just around the calls it measures,
// and lowers it before checking anything.
thread_local bool tCountAllocations = false;
thread_local size_t tAllocations = 0;
}  // namespace

// Replacing the global operator applies to the whole test program, so with the flag down it must
// behave like the ordinary one. A size of 0 becomes 1 because malloc(0) may return null, which
// would then be mistaken for exhausted memory, while new must return a distinct non-null pointer.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (tCountAllocations) ++tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwarding to the single-object form keeps the counting in one place, so an array allocation
// adds one to the tally and not two.
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
// Memory from the operators above comes from malloc, so every form of delete has to end in free.
// The sized forms ignore the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The id and the path name the same connection: the path ends in the id as sixteen lowercase hex
// digits, so 0xA5 becomes 00000000000000a5. Changing one means changing the other.
constexpr uint64_t kChipId = 0xA5;
const std::wstring kChipPath = L"\\Device\\RESOURCE_HUB\\00000000000000a5";

// An I2C device that answers as told and remembers what it was sent. Reads are answered with
// 0xA0, 0xA1, ... in the caller's buffer.
class FakeI2c : public platform::I2cDevice {
public:
    // The read buffer is filled completely whatever Reply and ShortBy say; these two change only
    // the reported outcome. Tests of short or refused transfers therefore check statuses and
    // counts, not the buffer.
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        ++Calls;
        LastWasRead = true;
        std::memcpy(Written, write.data(), write.size());
        WrittenCount = write.size();
        ReadCount = read.size();
        for (size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(0xA0 + i);
        // A sequence counts both directions, so one register byte and two data bytes make a full
        // transfer of 3.
        return Answer(write.size() + read.size());
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
        ++Calls;
        LastWasRead = false;
        std::memcpy(Written, bytes.data(), bytes.size());
        WrittenCount = bytes.size();
        ReadCount = 0;
        return Answer(bytes.size());
    }
    // Bytes is computed even for Nak and NoAnswer. The zero counts that AnswerTest expects for
    // those answers are thus made by the send path, not by this device.
    platform::I2cOutcome Answer(size_t full) {
        platform::I2cOutcome outcome;
        outcome.Answer = Reply;
        // ShortBy is compared first because the subtraction is unsigned and would wrap. With full
        // 3, a ShortBy of 1 gives 2 bytes and a ShortBy of 5 gives 0.
        outcome.Bytes = ShortBy > full ? 0 : static_cast<uint32_t>(full - ShortBy);
        return outcome;
    }
    // WrittenCount cuts the array to the latest call, so bytes left from a longer earlier write do
    // not show.
    std::vector<uint8_t> WrittenBytes() const { return std::vector<uint8_t>(Written, Written + WrittenCount); }

    platform::I2cAnswer Reply = platform::I2cAnswer::Ack;
    size_t ShortBy = 0;
    // Incremented on entry for reads and writes alike, whatever the answer, so a count of 0 proves
    // that a send was refused before it reached the device.
    int Calls = 0;
    bool LastWasRead = false;
    uint8_t Written[300] = {};
    size_t WrittenCount = 0;
    size_t ReadCount = 0;
};

// The driver below a device: records the request and answers with a fixed status, a fixed
// information value and output bytes 0x11, 0x22, ...
class FakeLower : public platform::LowerDevice {
public:
    // The output is filled even when Status is not a success, and Information is reported without
    // regard to the output size. A test can therefore see whether the target passes both on
    // unchanged.
    NTSTATUS Ioctl(ULONG code, bool internal, std::span<const uint8_t> input, std::span<uint8_t> output,
                   ULONG_PTR* information) override {
        ++Calls;
        Code = code;
        Internal = internal;
        // The bytes are copied because the span refers to the sender's buffer, which need not
        // exist any more when the test looks.
        Input.assign(input.begin(), input.end());
        OutputSize = output.size();
        // The third byte is 0x11 * 3 = 0x33. The cast keeps the low eight bits, so the pattern
        // wraps from the sixteenth byte on.
        for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(0x11 * (i + 1));
        *information = Information;
        return Status;
    }
    NTSTATUS QueryInterface(const GUID&, void*, USHORT, USHORT) override { return STATUS_NOT_SUPPORTED; }

    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    int Calls = 0;
    ULONG Code = 0;
    bool Internal = false;
    std::vector<uint8_t> Input;
    size_t OutputSize = 0;
};

// The result borrows the characters of text, so text must outlive every use of it; passing a
// temporary would leave Buffer dangling after the full expression.
UNICODE_STRING Unicode(const std::wstring& text) {
    UNICODE_STRING s;
    s.Buffer = const_cast<wchar_t*>(text.data());
    // Length counts bytes, not characters, and leaves out the terminator. The 37 characters of
    // kChipPath give 37 * sizeof(wchar_t).
    s.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    s.MaximumLength = s.Length;
    return s;
}

// The driver's read: the register byte, then count bytes back, in one two-entry list.
struct ReadSequence {
    // The entries point at Register and Buffer of this same object, and Input points at List. A
    // copy would still refer to the original's members, so the helpers take the object by
    // reference and it must stay in place while in use.
    SPB_TRANSFER_LIST_AND_ENTRIES(2) List{};
    uint8_t Register = 0;
    uint8_t Buffer[256] = {};
    WDF_MEMORY_DESCRIPTOR Input{};

    ReadSequence(uint8_t reg, ULONG count) : Register(reg) {
        // The Size field stays that of the plain list structure even though a second entry
        // follows; BadListTest shows that the size of the whole two-entry list is refused.
        SPB_TRANSFER_LIST_INIT(&List.List, 2);
        List.List.Transfers[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, &Register, 1);
        // The second entry lies in MoreEntries, directly behind the one built into the list. count
        // may not exceed the 256 bytes of Buffer.
        List.MoreEntries[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, Buffer, count);
        // The descriptor spans both entries, unlike the Size field. A length that ends before the
        // second entry is refused.
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, &List, sizeof(List));
    }
    // Hides the split storage: index 0 is the entry inside the list itself, index 1 is
    // MoreEntries[0].
    SPB_TRANSFER_LIST_ENTRY& Entry(int i) { return i == 0 ? List.List.Transfers[0] : List.MoreEntries[i - 1]; }
};

// Timeouts are in units of 100 ns: a negative value runs from the send, a positive one names a
// point on the clock. Setting one also raises the timeout flag, so a timeout of 0 made here is not
// the same input as passing no options.
WDF_REQUEST_SEND_OPTIONS TimeoutOptions(LONGLONG timeout) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, timeout);
    return options;
}

using rttest::CreateDeviceOver;

class IoTargetTest : public rttest::DriverTest {
protected:
    void SetUp() override {
        rttest::DriverTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before a device is built on what it prepared.
        if (HasFatalFailure()) return;
        device = CreateDeviceOver(&lower);
        ASSERT_NE(device, nullptr);
        // Each test starts with the chip already in the hub. A test that calls platform::Reset
        // loses this registration, along with the driver and the device, and has to make what it
        // needs again.
        platform::RegisterI2cConnection(kChipId, &chip);
    }
    WDFIOTARGET CreateTarget() {
        WDFIOTARGET target = nullptr;
        // The fatal ASSERT macros work only in functions returning void, so a failure is recorded
        // here and the caller goes on with whatever handle it got.
        EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);
        return target;
    }
    // The counted string and the parameters are locals, so they are valid only until
    // WdfIoTargetOpen returns. The status goes back unchecked because many tests expect a refusal.
    NTSTATUS Open(WDFIOTARGET target, const std::wstring& path) {
        UNICODE_STRING name = Unicode(path);
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
        return WdfIoTargetOpen(target, &params);
    }
    // Needs something registered under kChipId at this moment; tests that reset the platform
    // register their own device before calling it.
    WDFIOTARGET OpenTarget() {
        WDFIOTARGET target = CreateTarget();
        EXPECT_EQ(Open(target, kChipPath), STATUS_SUCCESS);
        return target;
    }
    // There is no output descriptor because the data comes back through the buffer named in the
    // list's second entry. The count covers both directions: a 2-byte read that succeeds in full
    // reports 3.
    NTSTATUS Read(WDFIOTARGET target, ReadSequence& sequence, ULONG_PTR* bytes,
                  PWDF_REQUEST_SEND_OPTIONS options = WDF_NO_SEND_OPTIONS) {
        return WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_SPB_EXECUTE_SEQUENCE, &sequence.Input, nullptr,
                                                 options, bytes);
    }
    // The vector is taken by value, so its storage lasts for the whole synchronous send. It also
    // means that calling this helper allocates, which is why SendsAllocateNothing does without it.
    NTSTATUS Write(WDFIOTARGET target, std::vector<uint8_t> bytes, ULONG_PTR* written,
                   PWDF_REQUEST_SEND_OPTIONS options = WDF_NO_SEND_OPTIONS) {
        WDF_MEMORY_DESCRIPTOR input;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes.data(), static_cast<ULONG>(bytes.size()));
        return WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, options, written);
    }

    WDFDEVICE device = nullptr;
    FakeI2c chip;
    FakeLower lower;
};

// ---- Initializers ----------------------------------------------------------------------------

TEST_F(IoTargetTest, InitializersFillTheStructures) {
    UNICODE_STRING name = Unicode(kChipPath);
    WDF_IO_TARGET_OPEN_PARAMS params;
    // Filling the structure with 0xCC first makes a field that the initializer skips show up as a
    // wrong value instead of a chance zero.
    std::memset(&params, 0xCC, sizeof params);
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(params.Size, sizeof(WDF_IO_TARGET_OPEN_PARAMS));
    EXPECT_EQ(params.Type, WdfIoTargetOpenByName);
    // The counted string is copied in; its buffer stays the caller's.
    EXPECT_EQ(params.TargetDeviceName.Buffer, name.Buffer);
    EXPECT_EQ(params.TargetDeviceName.Length, name.Length);
    EXPECT_EQ(params.TargetDeviceName.MaximumLength, name.MaximumLength);
    // GENERIC_READ is 0x80000000 and GENERIC_WRITE is 0x40000000, which together make 0xC0000000.
    EXPECT_EQ(params.DesiredAccess, 0xC0000000u);
    EXPECT_EQ(params.ShareAccess, 0u);
    // This and the next two values are FILE_ATTRIBUTE_NORMAL, FILE_OPEN and
    // FILE_NON_DIRECTORY_FILE. OpenFieldTest shows that an open takes exactly these.
    EXPECT_EQ(params.FileAttributes, 0x80u);
    EXPECT_EQ(params.CreateDisposition, 1u);
    EXPECT_EQ(params.CreateOptions, 0x40u);

    WDF_REQUEST_SEND_OPTIONS options;
    std::memset(&options, 0xCC, sizeof options);
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    EXPECT_EQ(options.Size, sizeof(WDF_REQUEST_SEND_OPTIONS));
    EXPECT_EQ(options.Flags, 0u);
    EXPECT_EQ(options.Timeout, 0);
    // 300 ms are 300 * 10,000 units of 100 ns, and the sign makes them relative: -3,000,000. The
    // flag has to change together with the value, since the initializer left it clear.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(300));
    EXPECT_EQ(options.Flags, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    EXPECT_EQ(options.Timeout, -3000000);
}

// ---- Opening by resource-hub path ------------------------------------------------------------

struct PathCase {
    const char* Title;
    std::wstring Path;
    NTSTATUS Expected;
};

// GoogleTest finds this overload by argument type and prints the title for a failing case instead
// of the raw bytes of the structure.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.Title; }

class HubPathTest : public IoTargetTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(HubPathTest, OpensOnlyTheExactPathOfARegisteredId) {
    WDFIOTARGET target = CreateTarget();
    EXPECT_EQ(Open(target, GetParam().Path), GetParam().Expected);
    ULONG_PTR written = 0;
    // The write that follows shows the state the open left behind: only a successful open lets it
    // through to the chip, while a refused one makes it fail without touching the device.
    NTSTATUS send = Write(target, {0x1A, 0x05}, &written);
    EXPECT_EQ(send, NT_SUCCESS(GetParam().Expected) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(chip.Calls, NT_SUCCESS(GetParam().Expected) ? 1 : 0);
}

// The near misses show that the path is matched as text and not just converted to a number.
// Fifteen or seventeen digits, uppercase digits and a bare a5 would all convert to 0xA5 and are
// still not found. UnknownId is well formed but names nothing in the hub.
INSTANTIATE_TEST_SUITE_P(
    Paths, HubPathTest,
    ::testing::Values(PathCase{"Exact", L"\\Device\\RESOURCE_HUB\\00000000000000a5", STATUS_SUCCESS},
                      PathCase{"UppercaseDigits", L"\\Device\\RESOURCE_HUB\\00000000000000A5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"FifteenDigits", L"\\Device\\RESOURCE_HUB\\0000000000000a5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"SeventeenDigits", L"\\Device\\RESOURCE_HUB\\000000000000000a5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"NoLeadingZeros", L"\\Device\\RESOURCE_HUB\\a5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"LowercasePrefix", L"\\device\\resource_hub\\00000000000000a5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"NoSeparator", L"\\Device\\RESOURCE_HUB00000000000000a5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"NotHex", L"\\Device\\RESOURCE_HUB\\00000000000000g5", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"Empty", L"", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"UnknownId", L"\\Device\\RESOURCE_HUB\\00000000000000a6", STATUS_OBJECT_NAME_NOT_FOUND},
                      PathCase{"IdZero", L"\\Device\\RESOURCE_HUB\\0000000000000000", STATUS_OBJECT_NAME_NOT_FOUND}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.Title); });

TEST_F(IoTargetTest, AllSixteenDigitsSelectTheConnection) {
    FakeI2c other;
    // The id fills all 64 bits with differing digits, so a conversion that dropped the upper half
    // or swapped digits would not find it.
    platform::RegisterI2cConnection(0x123456789ABCDEF0ull, &other);
    WDFIOTARGET target = CreateTarget();
    ASSERT_EQ(Open(target, L"\\Device\\RESOURCE_HUB\\123456789abcdef0"), STATUS_SUCCESS);
    ULONG_PTR written = 0;
    EXPECT_EQ(Write(target, {0x23, 0x99}, &written), STATUS_SUCCESS);
    EXPECT_EQ(other.Calls, 1);
    // The chip from SetUp is still registered, so a wrong match would show up here.
    EXPECT_EQ(chip.Calls, 0);
}

TEST_F(IoTargetTest, AnOddByteLengthIsNoPath) {
    WDFIOTARGET target = CreateTarget();
    UNICODE_STRING name = Unicode(kChipPath);
    // The length is in bytes, so taking away one leaves half a character at the end. The open must
    // refuse that rather than round it to a path.
    name.Length = static_cast<USHORT>(name.Length - 1);
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(WdfIoTargetOpen(target, &params), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTargetTest, MisusedOpensAreViolations) {
    UNICODE_STRING name = Unicode(kChipPath);
    WDF_IO_TARGET_OPEN_PARAMS params;

    // One target goes through all the steps. Each refused open has to leave it closed, or the
    // successful open further down would fail.
    WDFIOTARGET target = CreateTarget();
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    // Only the size is wrong here; the other fields are as the initializer set them. The report is
    // compared in full, because its hint about a missing initializer is part of what is tested.
    params.Size = 16;
    EXPECT_EQ(WdfIoTargetOpen(target, &params), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfIoTargetOpen: WDF_IO_TARGET_OPEN_PARAMS has Size 16, expected " +
                                                        std::to_string(sizeof(WDF_IO_TARGET_OPEN_PARAMS)) +
                                                        " (not initialized?)"});

    // The parameters are initialized afresh before each misuse, so that the previous one does not
    // carry over and hide the check under test.
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    params.Type = WdfIoTargetOpenUseExistingDevice;
    EXPECT_EQ(WdfIoTargetOpen(target, &params), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations().size(), 1u);

    // The initializer accepts a null name; it is the open that refuses it and reports it.
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, nullptr, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(WdfIoTargetOpen(target, &params), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations().size(), 1u);

    ASSERT_EQ(Open(target, kChipPath), STATUS_SUCCESS);
    // A second open neither replaces the connection nor passes silently: it fails and is reported,
    // although the path is the same.
    EXPECT_EQ(Open(target, kChipPath), STATUS_INVALID_DEVICE_STATE);
    auto violations = NewViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("is already open"), std::string::npos) << violations[0];

    // The default target already leads to the driver below, so opening it by name counts as a
    // misuse of its state.
    EXPECT_EQ(Open(WdfDeviceGetIoTarget(device), kChipPath), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(NewViolations().size(), 1u);
}

// Every field of the open parameters is what opening a resource-hub connection takes; any
// other value is refused with a report and leaves the target closed.
struct OpenFieldCase {
    const char* Name;
    // Runs on parameters that were just initialized, so each case departs from a valid open in one
    // field only.
    std::function<void(WDF_IO_TARGET_OPEN_PARAMS&)> Change;
    const char* Violation;  // empty: opened
};

class OpenFieldTest : public IoTargetTest, public ::testing::WithParamInterface<OpenFieldCase> {};

TEST_P(OpenFieldTest, RefusesWhatAConnectionDoesNotTake) {
    UNICODE_STRING name = Unicode(kChipPath);
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    GetParam().Change(params);
    WDFIOTARGET target = CreateTarget();
    const std::string violation = GetParam().Violation;
    EXPECT_EQ(WdfIoTargetOpen(target, &params), violation.empty() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations(),
              violation.empty() ? std::vector<std::string>{} : std::vector<std::string>{"WdfIoTargetOpen: " + violation});
    // A refused open leaves the target closed: it opens with the right parameters.
    EXPECT_EQ(Open(target, kChipPath), violation.empty() ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS);
    // In the AsInitialized case the first open succeeded, so the one above was a second open and
    // was itself reported. Reading the reports here takes that expected one off the list.
    if (violation.empty()) NewViolations();
}

// The fields are compared for equality, not tested for bits. CreateOptions 0x60 contains the
// required 0x40 and is refused all the same, and so is a DesiredAccess of 0x10000000, which asks
// for all access.
INSTANTIATE_TEST_SUITE_P(
    Fields, OpenFieldTest,
    ::testing::Values(
        OpenFieldCase{"AsInitialized", [](WDF_IO_TARGET_OPEN_PARAMS&) {}, ""},
        OpenFieldCase{"ReadOnly", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.DesiredAccess = GENERIC_READ; },
                      "DesiredAccess 0x80000000 opens no resource-hub connection; expected 0xC0000000 (GENERIC_READ | "
                      "GENERIC_WRITE)"},
        OpenFieldCase{"WriteOnly", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.DesiredAccess = GENERIC_WRITE; },
                      "DesiredAccess 0x40000000 opens no resource-hub connection; expected 0xC0000000 (GENERIC_READ | "
                      "GENERIC_WRITE)"},
        OpenFieldCase{"AllAccess", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.DesiredAccess = 0x10000000; },
                      "DesiredAccess 0x10000000 opens no resource-hub connection; expected 0xC0000000 (GENERIC_READ | "
                      "GENERIC_WRITE)"},
        OpenFieldCase{"SharedForReading", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.ShareAccess = 1; },
                      "ShareAccess 0x00000001 opens no resource-hub connection; expected 0x00000000 (exclusive)"},
        OpenFieldCase{"SharedForReadingAndWriting", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.ShareAccess = 3; },
                      "ShareAccess 0x00000003 opens no resource-hub connection; expected 0x00000000 (exclusive)"},
        OpenFieldCase{"NoAttributes", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.FileAttributes = 0; },
                      "FileAttributes 0x00000000 opens no resource-hub connection; expected 0x00000080 "
                      "(FILE_ATTRIBUTE_NORMAL)"},
        OpenFieldCase{"Supersede", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.CreateDisposition = 0; },
                      "CreateDisposition 0x00000000 opens no resource-hub connection; expected 0x00000001 (FILE_OPEN)"},
        OpenFieldCase{"OpenIf", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.CreateDisposition = 3; },
                      "CreateDisposition 0x00000003 opens no resource-hub connection; expected 0x00000001 (FILE_OPEN)"},
        OpenFieldCase{"NoCreateOptions", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.CreateOptions = 0; },
                      "CreateOptions 0x00000000 opens no resource-hub connection; expected 0x00000040 "
                      "(FILE_NON_DIRECTORY_FILE)"},
        OpenFieldCase{"DirectoryFile", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.CreateOptions = 1; },
                      "CreateOptions 0x00000001 opens no resource-hub connection; expected 0x00000040 "
                      "(FILE_NON_DIRECTORY_FILE)"},
        OpenFieldCase{"SynchronousToo", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.CreateOptions = 0x60; },
                      "CreateOptions 0x00000060 opens no resource-hub connection; expected 0x00000040 "
                      "(FILE_NON_DIRECTORY_FILE)"},
        OpenFieldCase{"ByDeviceObject", [](WDF_IO_TARGET_OPEN_PARAMS& p) { p.Type = WdfIoTargetOpenUseExistingDevice; },
                      "open type 1 is not supported; targets are opened by name (WdfIoTargetOpenByName)"}),
    [](const ::testing::TestParamInfo<OpenFieldCase>& info) { return std::string(info.param.Name); });

TEST_F(IoTargetTest, InjectedFailuresOfCreateAndOpen) {
    platform::FailCall("WdfIoTargetCreate", STATUS_INSUFFICIENT_RESOURCES);
    // Starts as a non-null value so that the check below proves the failing create wrote null into
    // it.
    WDFIOTARGET target = reinterpret_cast<WDFIOTARGET>(uintptr_t{1});
    EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(target, nullptr);

    // The injected failure is used up by one call, so this create succeeds. The same holds for the
    // open below, which works on the second try.
    target = CreateTarget();
    platform::FailCall("WdfIoTargetOpen", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Open(target, kChipPath), STATUS_INSUFFICIENT_RESOURCES);
    ULONG_PTR written = 0;
    // A failed open must not leave the target half open; the send is refused exactly as on one
    // that was never opened.
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Open(target, kChipPath), STATUS_SUCCESS);
}

TEST_F(IoTargetTest, RegisteringIdZeroIsAViolation) {
    FakeI2c other;
    // Zero is refused as an id at registration, and HubPathTest shows that the matching path of
    // sixteen zeros is not found either.
    platform::RegisterI2cConnection(0, &other);
    EXPECT_EQ(NewViolations().size(), 1u);
}

// ---- Sends on a remote target ----------------------------------------------------------------

TEST_F(IoTargetTest, ReadSequenceMovesTheRegisterByteAndTheData) {
    WDFIOTARGET target = OpenTarget();
    ReadSequence read(0x68, 2);
    WDF_REQUEST_SEND_OPTIONS options = TimeoutOptions(WDF_REL_TIMEOUT_IN_MS(300));
    // Starting from 99 shows that the send stores the count itself; other tests use the same value
    // to see that a failure stores 0.
    ULONG_PTR bytes = 99;
    EXPECT_EQ(Read(target, read, &bytes, &options), STATUS_SUCCESS);
    // One register byte out and two data bytes in.
    EXPECT_EQ(bytes, 3u);
    EXPECT_TRUE(chip.LastWasRead);
    EXPECT_EQ(chip.WrittenBytes(), std::vector<uint8_t>{0x68});
    EXPECT_EQ(chip.ReadCount, 2u);
    EXPECT_EQ(read.Buffer[0], 0xA0);
    EXPECT_EQ(read.Buffer[1], 0xA1);
    // The byte behind the requested two is untouched, so the device was given a span of exactly
    // the entry's length.
    EXPECT_EQ(read.Buffer[2], 0x00);
    // An answered send costs no virtual time, even with a timeout of 300 ms set; only waiting for
    // a missing answer moves the clock.
    EXPECT_EQ(platform::NowUs(), 0u);
}

TEST_F(IoTargetTest, WritesGoOutAsOnePlainWrite) {
    WDFIOTARGET target = OpenTarget();
    ULONG_PTR written = 0;
    // The register byte and its data have to reach the device in one call, since a bus device
    // takes the first byte of a write as the start of one transaction.
    EXPECT_EQ(Write(target, {0xC8, 1, 2, 3}, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_FALSE(chip.LastWasRead);
    EXPECT_EQ(chip.WrittenBytes(), (std::vector<uint8_t>{0xC8, 1, 2, 3}));
}

TEST_F(IoTargetTest, OneEntrySequenceIsAWrite) {
    WDFIOTARGET target = OpenTarget();
    uint8_t bytes[2] = {0x1A, 0x0A};
    SPB_TRANSFER_LIST list;
    SPB_TRANSFER_LIST_INIT(&list, 1);
    list.Transfers[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, bytes, 2);
    WDF_MEMORY_DESCRIPTOR input;
    // One entry fits in the list structure itself, so its plain size covers everything. With
    // nothing to read, the send goes to the device's Write and not to WriteRead.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, &list, sizeof list);
    ULONG_PTR moved = 0;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_SPB_EXECUTE_SEQUENCE, &input, nullptr, nullptr,
                                                &moved),
              STATUS_SUCCESS);
    EXPECT_EQ(moved, 2u);
    EXPECT_FALSE(chip.LastWasRead);
    EXPECT_EQ(chip.WrittenBytes(), (std::vector<uint8_t>{0x1A, 0x0A}));
}

TEST_F(IoTargetTest, SendsAllocateNothing) {
    WDFIOTARGET target = OpenTarget();
    ReadSequence read(0x68, 1);
    WDF_REQUEST_SEND_OPTIONS options = TimeoutOptions(WDF_REL_TIMEOUT_IN_MS(300));
    uint8_t bytes[2] = {0x1A, 0x05};
    WDF_MEMORY_DESCRIPTOR input;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes, 2);
    ULONG_PTR moved = 0;
    // Everything the sends need is built before this point, so that setup cannot add to the tally.
    tAllocations = 0;
    tCountAllocations = true;
    NTSTATUS readStatus = Read(target, read, &moved, &options);
    // The call is made directly because the Write helper would allocate a vector. Both statuses
    // are kept in locals and checked after the flag is lowered, so that the checks themselves are
    // not counted.
    NTSTATUS writeStatus = WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, &options, &moved);
    tCountAllocations = false;
    EXPECT_EQ(readStatus, STATUS_SUCCESS);
    EXPECT_EQ(writeStatus, STATUS_SUCCESS);
    EXPECT_EQ(tAllocations, 0u);
}

// How each device answer comes back, for a read and for a write, with and without a timeout.
struct AnswerCase {
    const char* Title;
    platform::I2cAnswer Reply;
    // Taken off the full count of the transfer. Both sends in the test move 3 bytes in full, so 1
    // leaves 2.
    size_t ShortBy;
    // When false, the test passes null options and Timeout has no effect. This keeps having no
    // timeout apart from having a timeout of 0.
    bool WithTimeout;
    LONGLONG Timeout;
    NTSTATUS Expected;
    ULONG_PTR ReadBytes;   // returned for a 2-byte read
    ULONG_PTR WriteBytes;  // returned for a 3-byte write
    uint64_t WaitUs;       // virtual time the send took
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.Title; }

class AnswerTest : public IoTargetTest, public ::testing::WithParamInterface<AnswerCase> {};

// Each case runs a read and then a write on the same target, and both must give the same status.
// One register byte plus a 2-byte read and a 3-byte write both come to 3 bytes, so the counts
// match as well.
TEST_P(AnswerTest, StatusCountAndWait) {
    const AnswerCase& c = GetParam();
    WDFIOTARGET target = OpenTarget();
    chip.Reply = c.Reply;
    chip.ShortBy = c.ShortBy;
    WDF_REQUEST_SEND_OPTIONS options = TimeoutOptions(c.Timeout);
    PWDF_REQUEST_SEND_OPTIONS sendOptions = c.WithTimeout ? &options : nullptr;

    ReadSequence read(0x95, 2);
    ULONG_PTR bytes = 99;
    EXPECT_EQ(Read(target, read, &bytes, sendOptions), c.Expected);
    EXPECT_EQ(bytes, c.ReadBytes);
    EXPECT_EQ(platform::NowUs(), c.WaitUs);

    ULONG_PTR written = 99;
    EXPECT_EQ(Write(target, {0x1A, 0x4A, 0x99}, &written, sendOptions), c.Expected);
    EXPECT_EQ(written, c.WriteBytes);
    // A relative timeout starts anew with each send, so two unanswered sends of 300,000 us bring
    // the clock to 600,000 us.
    EXPECT_EQ(platform::NowUs(), 2 * c.WaitUs);
}

// A short acknowledged transfer is still a success, so a caller learns of the missing bytes only
// from the count. A relative timeout of -3,000,000 units of 100 ns is a wait of 300,000 us.
// Without a timeout, or with one of 0, a missing answer comes back as a timeout at once instead of
// blocking.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"Ack", platform::I2cAnswer::Ack, 0, true, -3000000, STATUS_SUCCESS, 3, 3, 0},
        AnswerCase{"ShortAck", platform::I2cAnswer::Ack, 1, true, -3000000, STATUS_SUCCESS, 2, 2, 0},
        AnswerCase{"RegisterByteOnly", platform::I2cAnswer::Ack, 2, true, -3000000, STATUS_SUCCESS, 1, 1, 0},
        AnswerCase{"Nak", platform::I2cAnswer::Nak, 0, true, -3000000, STATUS_NO_SUCH_DEVICE, 0, 0, 0},
        AnswerCase{"NoAnswerRelativeTimeout", platform::I2cAnswer::NoAnswer, 0, true, -3000000, STATUS_IO_TIMEOUT, 0, 0,
                   300000},
        AnswerCase{"NoAnswerWithoutTimeout", platform::I2cAnswer::NoAnswer, 0, false, 0, STATUS_IO_TIMEOUT, 0, 0, 0},
        AnswerCase{"NoAnswerZeroTimeout", platform::I2cAnswer::NoAnswer, 0, true, 0, STATUS_IO_TIMEOUT, 0, 0, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.Title); });

TEST_F(IoTargetTest, NoAnswerWithAnAbsoluteTimeoutWaitsUntilThen) {
    WDFIOTARGET target = OpenTarget();
    chip.Reply = platform::I2cAnswer::NoAnswer;
    WDF_REQUEST_SEND_OPTIONS options = TimeoutOptions(5000000);  // 500 ms on the stand-in's clock
    ULONG_PTR written = 0;
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written, &options), STATUS_IO_TIMEOUT);
    EXPECT_EQ(platform::NowUs(), 500000u);
    // The point in time has already been reached, so the second send fails without any further
    // wait; a relative timeout would have added its length again.
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written, &options), STATUS_IO_TIMEOUT);
    EXPECT_EQ(platform::NowUs(), 500000u);
}

// Transfer lists the bus refuses before anything reaches the device.
struct ListCase {
    const char* Title;
    // Damages one part of a list that is otherwise valid, so the refusal can only come from that
    // part.
    std::function<void(ReadSequence&)> Spoil;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.Title; }

class BadListTest : public IoTargetTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(BadListTest, RefusedWithInvalidParameter) {
    WDFIOTARGET target = OpenTarget();
    ReadSequence read(0x68, 1);
    GetParam().Spoil(read);
    ULONG_PTR bytes = 99;
    EXPECT_EQ(Read(target, read, &bytes), STATUS_INVALID_PARAMETER);
    // A refused list must report 0 moved bytes, and the device must not have seen any part of it,
    // not even the register byte.
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(chip.Calls, 0);
}

// The valid shape is a write entry followed by a read entry, both with simple, non-empty buffers,
// and an input long enough for the entries it announces. ThreeEntries announces one more than the
// list holds. The last two cases leave the list alone and shorten only the descriptor.
INSTANTIATE_TEST_SUITE_P(
    Lists, BadListTest,
    ::testing::Values(
        ListCase{"SizeOfWholeList", [](ReadSequence& r) { r.List.List.Size = sizeof(r.List); }},
        ListCase{"NoEntries", [](ReadSequence& r) { r.List.List.TransferCount = 0; }},
        ListCase{"ThreeEntries", [](ReadSequence& r) { r.List.List.TransferCount = 3; }},
        ListCase{"ReadFirst", [](ReadSequence& r) { r.Entry(0).Direction = SpbTransferDirectionFromDevice; }},
        ListCase{"TwoWrites", [](ReadSequence& r) { r.Entry(1).Direction = SpbTransferDirectionToDevice; }},
        ListCase{"ListFormat", [](ReadSequence& r) { r.Entry(1).Buffer.Format = SpbTransferBufferFormatList; }},
        ListCase{"NullBuffer", [](ReadSequence& r) { r.Entry(0).Buffer.Simple.Buffer = nullptr; }},
        ListCase{"EmptyRead", [](ReadSequence& r) { r.Entry(1).Buffer.Simple.BufferCb = 0; }},
        ListCase{"InputShorterThanTwoEntries", [](ReadSequence& r) { r.Input.u.BufferType.Length = 60; }},
        ListCase{"InputShorterThanTheHeader", [](ReadSequence& r) { r.Input.u.BufferType.Length = 40; }}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.Title); });

TEST_F(IoTargetTest, RemoteTargetsTakeOnlyTheSequenceControl) {
    WDFIOTARGET target = OpenTarget();
    ReadSequence read(0x68, 1);
    ULONG_PTR bytes = 99;
    // The list is valid, so the refusal is due to the control code alone. The next call has the
    // right code but goes out as an internal control, which is refused as well.
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, 0x32C020, &read.Input, nullptr, nullptr, &bytes),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(WdfIoTargetSendInternalIoctlSynchronously(target, nullptr, IOCTL_SPB_EXECUTE_SEQUENCE, &read.Input,
                                                        nullptr, nullptr, &bytes),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(bytes, 0u);
    ULONG_PTR written = 99;
    // An empty write is refused like a bad list and does not become a transfer of zero bytes.
    EXPECT_EQ(Write(target, {}, &written), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(chip.Calls, 0);
}

TEST_F(IoTargetTest, MemoryHandleDescriptorsWithAndWithoutOffsets) {
    WDFIOTARGET target = OpenTarget();
    ReadSequence read(0xC4, 4);
    WDFMEMORY listMemory = nullptr;
    void* listBuffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, sizeof(read.List), &listMemory, &listBuffer),
              STATUS_SUCCESS);
    // Only the list moves into framework memory. Its entries still point at the register and the
    // buffer inside read, so the data arrives there.
    std::memcpy(listBuffer, &read.List, sizeof(read.List));
    WDF_MEMORY_DESCRIPTOR input;
    // Null offsets stand for the whole memory object.
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&input, listMemory, nullptr);
    ULONG_PTR bytes = 0;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_SPB_EXECUTE_SEQUENCE, &input, nullptr, nullptr,
                                                &bytes),
              STATUS_SUCCESS);
    // One register byte and four data bytes, the last of which is 0xA3.
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(read.Buffer[3], 0xA3);

    uint8_t frame[6] = {0xFF, 0xFF, 0xA1, 0x01, 0x01, 0xFF};
    WDFMEMORY frameMemory = nullptr;
    // The memory object wraps frame without copying it, so frame has to exist until the object is
    // deleted at the end of the test.
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, frame, sizeof frame, &frameMemory), STATUS_SUCCESS);
    // An offset of 2 and a length of 3 select A1 01 01. The surrounding 0xFF bytes would appear in
    // the chip's record if either number were ignored.
    WDFMEMORY_OFFSET offsets = {2, 3};
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&input, frameMemory, &offsets);
    EXPECT_EQ(WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(chip.WrittenBytes(), (std::vector<uint8_t>{0xA1, 0x01, 0x01}));

    // The descriptor holds a pointer to offsets, so changing the variable is enough. Now 4 + 3 = 7
    // reaches past the 6 bytes of the frame, which is refused and reported.
    offsets = {4, 3};
    EXPECT_EQ(WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, &bytes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations().size(), 1u);
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(listMemory));
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(frameMemory));
}

TEST_F(IoTargetTest, MisusedSendsAreViolations) {
    WDFIOTARGET target = OpenTarget();
    ReadSequence read(0x68, 1);
    ULONG_PTR bytes = 0;

    WDF_REQUEST_SEND_OPTIONS options = TimeoutOptions(-3000000);
    // A wrong size marks options that were not set up by the initializer, and the send stops with
    // a report before it uses them.
    options.Size = 8;
    EXPECT_EQ(Read(target, read, &bytes, &options), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NewViolations().size(), 1u);

    // A request handle is optional, but one that is given has to exist. This number names no
    // object.
    WDFREQUEST bogus = reinterpret_cast<WDFREQUEST>(uintptr_t{999999});
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, bogus, IOCTL_SPB_EXECUTE_SEQUENCE, &read.Input, nullptr,
                                                nullptr, &bytes),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(NewViolations().size(), 1u);

    // A descriptor of the MDL kind is refused by its type alone, so the zeroed rest is not needed.
    WDF_MEMORY_DESCRIPTOR mdl{};
    mdl.Type = WdfMemoryDescriptorTypeMdl;
    EXPECT_EQ(WdfIoTargetSendWriteSynchronously(target, nullptr, &mdl, nullptr, nullptr, &bytes),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations().size(), 1u);

    EXPECT_EQ(Read(nullptr, read, &bytes), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NewViolations().size(), 1u);
    // None of the four misuses got as far as the device.
    EXPECT_EQ(chip.Calls, 0);
}

TEST_F(IoTargetTest, InjectedSendFailure) {
    WDFIOTARGET target = OpenTarget();
    // The failure is keyed by the name of the call and strikes before the device is reached: the
    // count is set to 0 and the chip sees nothing. The next write goes through.
    platform::FailCall("WdfIoTargetSendWriteSynchronously", STATUS_INSUFFICIENT_RESOURCES);
    ULONG_PTR written = 99;
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(chip.Calls, 0);
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_SUCCESS);
}

// ---- Open, close, delete ---------------------------------------------------------------------

TEST_F(IoTargetTest, SendsNeedAnOpenTargetAndCloseIsHarmlessTwice) {
    WDFIOTARGET target = CreateTarget();
    ULONG_PTR written = 0;
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_INVALID_DEVICE_STATE);
    // Closing a target that was never opened, and closing one twice, must cause neither a failure
    // nor a change that prevents a later open.
    WdfIoTargetClose(target);  // never opened
    ASSERT_EQ(Open(target, kChipPath), STATUS_SUCCESS);
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_SUCCESS);
    WdfIoTargetClose(target);
    WdfIoTargetClose(target);
    ReadSequence read(0x68, 1);
    EXPECT_EQ(Read(target, read, &written), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Open(target, kChipPath), STATUS_SUCCESS);  // a closed target opens again
    // Only the write between the open and the first close reached the chip.
    EXPECT_EQ(chip.Calls, 1);
}

TEST_F(IoTargetTest, DeletingATargetOrItsDeviceEndsIt) {
    size_t before = platform::LiveObjectCount();
    WDFIOTARGET first = OpenTarget();
    WDFIOTARGET second = OpenTarget();
    // Each target counts as one live object, and opening it adds none that remains.
    EXPECT_EQ(platform::LiveObjectCount(), before + 2);
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(first));
    EXPECT_EQ(platform::LiveObjectCount(), before + 1);
    ULONG_PTR written = 0;
    // A deleted handle is still recognized as such: the report says it was used after deletion,
    // not merely that it is unknown.
    EXPECT_EQ(Write(first, {0x1A, 0x05}, &written), STATUS_INVALID_HANDLE);
    auto violations = NewViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("was used after it was deleted"), std::string::npos) << violations[0];

    // Removing the device also ends the targets created on it. That is the normal way for them to
    // go, so it causes no report; only the later use of the handle does.
    platform::RemoveTestDevice(device);
    EXPECT_TRUE(NewViolations().empty());
    EXPECT_EQ(Write(second, {0x1A, 0x05}, &written), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NewViolations().size(), 1u);
    EXPECT_EQ(chip.Calls, 0);
}

TEST_F(IoTargetTest, ADeviceThatLeftTheHubNaks) {
    WDFIOTARGET target = OpenTarget();
    // The target stays open while its connection goes away. Its sends then fail with the same
    // status as a Nak, whereas a new open no longer finds the path.
    platform::UnregisterI2cConnection(kChipId);
    ULONG_PTR written = 0;
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_NO_SUCH_DEVICE);
    WDFIOTARGET later = CreateTarget();
    EXPECT_EQ(Open(later, kChipPath), STATUS_OBJECT_NAME_NOT_FOUND);
    platform::UnregisterI2cConnection(kChipId);  // unknown now: nothing happens
    // Once unregistered, the device object must not be called again, because its owner may destroy
    // it.
    EXPECT_EQ(chip.Calls, 0);
}

TEST_F(IoTargetTest, ResetEmptiesTheHub) {
    // The reset also ends the driver and the device made by SetUp, so both are created again and
    // stored in the fixture. The chip is left unregistered on purpose, since its absence is what
    // the open must show.
    platform::Reset(platform::RunMode::Deterministic);
    driver = platform::CreateTestDriver();
    device = CreateDeviceOver(nullptr);
    WDFIOTARGET target = CreateTarget();
    EXPECT_EQ(Open(target, kChipPath), STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---- The default target ----------------------------------------------------------------------

TEST_F(IoTargetTest, DefaultTargetHandsControlsToTheDriverBelow) {
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    ASSERT_NE(target, nullptr);
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[3] = {};
    WDF_MEMORY_DESCRIPTOR input, output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, in, sizeof in);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, out, sizeof out);
    // A status that is not a plain success, with an information value far above the 3 output
    // bytes, shows that the target passes both on as they are, with no clamping or translation.
    lower.Status = STATUS_BUFFER_OVERFLOW;
    lower.Information = 300;
    ULONG_PTR information = 0;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, 0x32C020, &input, &output, nullptr, &information),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(information, 300u);
    EXPECT_EQ(lower.Code, 0x32C020u);
    EXPECT_FALSE(lower.Internal);
    EXPECT_EQ(lower.Input, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(lower.OutputSize, 3u);
    // The lower driver writes straight through to the caller's buffer; its third byte is 0x11 * 3.
    EXPECT_EQ(out[2], 0x33);

    lower.Status = STATUS_SUCCESS;
    lower.Information = 3;
    EXPECT_EQ(WdfIoTargetSendInternalIoctlSynchronously(target, nullptr, 0x32C018, &input, &output, nullptr,
                                                        &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 3u);
    EXPECT_EQ(lower.Code, 0x32C018u);
    // The internal flag is the only thing that tells the driver below which of the two send calls
    // was used.
    EXPECT_TRUE(lower.Internal);
    EXPECT_EQ(lower.Calls, 2);

    // The default target passes on controls only. A write is refused by the target itself, as the
    // unchanged call count shows.
    EXPECT_EQ(WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, &information),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(lower.Calls, 2);
}

TEST_F(IoTargetTest, DefaultTargetWithoutADriverBelow) {
    WDFDEVICE alone = CreateDeviceOver(nullptr);
    uint8_t out[8] = {};
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, out, sizeof out);
    // Starts at 7 to show that the failing send stores 0.
    ULONG_PTR information = 7;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(alone), nullptr, 0x32C020, nullptr, &output,
                                                nullptr, &information),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(information, 0u);
}

TEST_F(IoTargetTest, DefaultTargetBelongsToTheFramework) {
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    // Deleting or closing the default target is reported and has no other effect. The send at the
    // end proves this by still reaching the driver below.
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(target));
    EXPECT_EQ(NewViolations().size(), 1u);
    WdfIoTargetClose(target);
    EXPECT_EQ(NewViolations().size(), 1u);
    ULONG_PTR information = 0;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, 0x32C020, nullptr, nullptr, nullptr, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(lower.Calls, 1);
}

// ---- Threads ---------------------------------------------------------------------------------

// Counts calls from any thread; a call can be held inside the device until released.
class GatedI2c : public platform::I2cDevice {
public:
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        return Answer(write.size() + read.size());
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override { return Answer(bytes.size()); }
    // Calls and Inside go up before the wait, so a test can see that a send has arrived while it
    // is still held. The wait gives up the mutex, which lets the test lock it, clear Hold and wake
    // the call.
    platform::I2cOutcome Answer(size_t bytes) {
        std::unique_lock<std::mutex> lock(m);
        ++Calls;
        ++Inside;
        cv.notify_all();
        cv.wait(lock, [&] { return !Hold; });
        --Inside;
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(bytes)};
    }
    // Guards Hold, Inside and Calls. The same condition variable serves both directions: a call
    // announces its arrival, and a test announces that the gate is open.
    std::mutex m;
    std::condition_variable cv;
    bool Hold = false;
    int Inside = 0;
    int Calls = 0;
};

TEST_F(IoTargetTest, ConcurrentSendsOnOneTarget) {
    // Switching the run mode empties the platform, so the driver, the device and the registration
    // all have to be made again before a target can be opened.
    platform::Reset(platform::RunMode::Threaded);
    driver = platform::CreateTestDriver();
    device = CreateDeviceOver(nullptr);
    GatedI2c gated;
    platform::RegisterI2cConnection(kChipId, &gated);
    WDFIOTARGET target = OpenTarget();
    constexpr int kThreads = 4;
    constexpr int kSends = 200;
    // Results are gathered in an atomic and checked once on the test's own thread. A send counts
    // only if it succeeded and moved both bytes.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i) {
                // Each send has its own buffer and descriptor on its thread's stack; the threads
                // share only the target and the device behind it.
                uint8_t bytes[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                WDF_MEMORY_DESCRIPTOR input;
                WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes, 2);
                ULONG_PTR written = 0;
                if (WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, &written) ==
                        STATUS_SUCCESS &&
                    written == 2)
                    ++succeeded;
            }
        });
    }
    // After the joins no other thread touches the device, so Calls can be read without its mutex.
    // The expected total is 4 * 200 = 800.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), kThreads * kSends);
    EXPECT_EQ(gated.Calls, kThreads * kSends);
    // Empties the hub while gated still exists, so that no registration outlives the local device,
    // and puts the run mode back.
    platform::Reset(platform::RunMode::Deterministic);
}

TEST_F(IoTargetTest, UnregisteringWaitsForTheSendInProgress) {
    platform::Reset(platform::RunMode::Threaded);
    driver = platform::CreateTestDriver();
    device = CreateDeviceOver(nullptr);
    GatedI2c gated;
    // The gate is closed before the device is registered, so the very first send is held inside
    // it.
    gated.Hold = true;
    platform::RegisterI2cConnection(kChipId, &gated);
    WDFIOTARGET target = OpenTarget();

    // Starts as STATUS_PENDING, so the success checked at the end must have been stored by the
    // send.
    NTSTATUS sendStatus = STATUS_PENDING;
    std::thread sender([&] {
        uint8_t bytes[2] = {0x1A, 0x05};
        WDF_MEMORY_DESCRIPTOR input;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes, 2);
        ULONG_PTR written = 0;
        sendStatus = WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, &written);
    });
    {
        // The unregistering may start only once the send is inside the device. Otherwise it could
        // win the race, and the send would find the connection already gone.
        std::unique_lock<std::mutex> lock(gated.m);
        gated.cv.wait(lock, [&] { return gated.Inside == 1; });
    }
    // -1 cannot be a real count, so the check below also proves that the remover got as far as
    // storing one.
    int insideWhenUnregistered = -1;
    std::thread remover([&] {
        platform::UnregisterI2cConnection(kChipId);
        // Inside is read right after the unregistering returns. It is 0 only when the held send
        // has left the device, which is the promise that lets an owner destroy a device once it is
        // unregistered.
        std::lock_guard<std::mutex> guard(gated.m);
        insideWhenUnregistered = gated.Inside;
    });
    {
        // The gate has to open before either join. The remover waits for the send and the send
        // waits for the gate, so joining first would hang the test.
        std::lock_guard<std::mutex> guard(gated.m);
        gated.Hold = false;
        gated.cv.notify_all();
    }
    remover.join();
    sender.join();
    EXPECT_EQ(insideWhenUnregistered, 0);
    EXPECT_EQ(sendStatus, STATUS_SUCCESS);
    ULONG_PTR written = 0;
    // The target is still open, but its connection has left the hub, so a later send gets the
    // status of an absent device.
    EXPECT_EQ(Write(target, {0x1A, 0x05}, &written), STATUS_NO_SUCH_DEVICE);
    platform::Reset(platform::RunMode::Deterministic);
}

}  // namespace
