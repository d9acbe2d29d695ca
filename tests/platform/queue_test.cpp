// The default queue and its requests as a caller of the device interface meets them: buffered
// I/O with one shared system buffer, minimum sizes, requests held until D0, EvtIoStop for the
// requests the driver holds when the device leaves D0, exactly-once completion, requests left
// at removal, the access check of the interface and the driver's own requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/pnp.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using platform::RunMode;
using platform::pnp::Caller;
using platform::pnp::InterfaceHandle;

constexpr GUID kInterface = {0xC70AF3D9, 0xD71C, 0x6C8D, {0x2D, 0x6E, 0x56, 0xE2, 0xD1, 0x34, 0x79, 0x8C}};
constexpr GUID kOtherInterface = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr ULONG kCode = CTL_CODE(0x22, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The packing is (0x22 << 16) | (0 << 14) | (0x801 << 2) | 0, so 0x220000 + 0x2004 gives
// 0x00222004, which is 2236420 in decimal. The tests below compare the code in both spellings, so
// a changed function number breaks their expected strings as well as this check.
static_assert(kCode == 0x00222004);

using IoctlFn = std::function<void(WDFQUEUE, WDFREQUEST, size_t outputLength, size_t inputLength, ULONG code)>;
using StopFn = std::function<void(WDFQUEUE, WDFREQUEST, ULONG actionFlags)>;

// The test's driver: a device with the interface and a default queue as the test asks.
struct QueueDriver {
    bool CreateInterface = true;
    bool CreateQueue = true;
    bool RegisterStop = true;
    WDF_IO_QUEUE_DISPATCH_TYPE Dispatch = WdfIoQueueDispatchParallel;
    // Left empty, no descriptor is assigned to the device at all, which is a different case from a
    // descriptor with an empty list.
    std::wstring Sddl;
    IoctlFn OnIoctl;
    StopFn OnStop;
    WDFQUEUE Queue = nullptr;
    WDFDEVICE Device = nullptr;
    // Some tests also push a request that is already completed, just to have its handle for the id
    // in an expected message.
    std::vector<WDFREQUEST> Kept;  // requests the handler kept
};
// The framework callbacks are plain functions that capture nothing, so they reach the current
// test's driver through this pointer. It is set in SetUp and cleared in TearDown.
QueueDriver* g = nullptr;

void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
    // Without a handler from the test the request is completed at once, so tests that only look at
    // opening or power states need not supply one.
    if (g->OnIoctl) g->OnIoctl(queue, request, outputLength, inputLength, code);
    else WdfRequestComplete(request, STATUS_SUCCESS);
}

void EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    // The default acknowledges without requeueing, so the request stays with the driver and must
    // still be completed later.
    if (g->OnStop) g->OnStop(queue, request, actionFlags);
    else WdfRequestStopAcknowledge(request, FALSE);
}

NTSTATUS EvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }
NTSTATUS EvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = EvtD0Entry;
    callbacks.EvtDeviceD0Exit = EvtD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    if (!g->Sddl.empty()) {
        // Both lengths count bytes, not characters, and leave out the terminator. The descriptor
        // string only points into g->Sddl, so that string must stay unchanged during the call.
        UNICODE_STRING sddl{static_cast<USHORT>(g->Sddl.size() * sizeof(WCHAR)), static_cast<USHORT>(g->Sddl.size() * sizeof(WCHAR)),
                            g->Sddl.data()};
        NTSTATUS status = WdfDeviceInitAssignSDDLString(init, &sddl);
        if (!NT_SUCCESS(status)) return status;
    }
    // Creating the device uses up init, so the power callbacks and the security descriptor have to
    // be assigned before this call.
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g->Device);
    if (!NT_SUCCESS(status)) return status;
    if (g->CreateInterface) {
        status = WdfDeviceCreateDeviceInterface(g->Device, &kInterface, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    if (g->CreateQueue) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, g->Dispatch);
        config.EvtIoDeviceControl = EvtIoDeviceControl;
        if (g->RegisterStop) config.EvtIoStop = EvtIoStop;
        // The status is not passed on: when creation fails, EvtDeviceAdd still succeeds and the
        // device starts with Queue left null. FailedQueueCreationLeavesTheDeviceWithoutAQueue
        // depends on this.
        WdfIoQueueCreate(g->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g->Queue);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

using rttest::Hex;
using rttest::Id;

class QueueTest : public rttest::HostTest {
protected:
    void SetUp() override {
        rttest::HostTest::SetUp();
        driver = std::make_unique<QueueDriver>();
        g = driver.get();
    }
    void TearDown() override {
        // The base class is torn down first, while g still points at the driver, so a callback
        // that runs during the teardown finds its state. Swapping the two lines would make such a
        // callback dereference null.
        rttest::HostTest::TearDown();
        g = nullptr;
    }
    // Loads the driver and adds the device but does not start it. A request sent in this state
    // waits in the queue, which the tests of held requests rely on.
    void Added() { LoadAndAdd(DriverEntry); }
    void Started() {
        Added();
        ASSERT_EQ(host->Start({}), STATUS_SUCCESS);
    }
    // Opens the interface and hands back the handle. A failure is recorded without ending the
    // test, and the caller then goes on with whatever handle the call left.
    InterfaceHandle Open(Caller caller = Caller::System) {
        InterfaceHandle handle = InterfaceHandle::Invalid;
        EXPECT_EQ(platform::pnp::OpenInterface(kInterface, caller, &handle), STATUS_SUCCESS);
        return handle;
    }
    std::string DeviceId() const { return Id(host->Device()); }

    std::unique_ptr<QueueDriver> driver;
};

TEST_F(QueueTest, DefaultQueueConfigurationInitializer) {
    WDF_IO_QUEUE_CONFIG config;
    // The structure is filled with a nonzero pattern first, so a field that the initializer
    // forgets shows up as 0x5A bytes instead of passing by luck as zero or null.
    std::memset(&config, 0x5A, sizeof(config));
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    EXPECT_EQ(config.Size, sizeof(WDF_IO_QUEUE_CONFIG));
    EXPECT_EQ(config.DispatchType, WdfIoQueueDispatchParallel);
    EXPECT_EQ(config.PowerManaged, WdfUseDefault);
    EXPECT_EQ(config.AllowZeroLengthRequests, FALSE);
    EXPECT_EQ(config.DefaultQueue, TRUE);
    // All bits set means no limit on the number of requests presented at the same time.
    EXPECT_EQ(config.Settings.Parallel.NumberOfPresentedRequests, 0xFFFFFFFFu);
    EXPECT_EQ(config.EvtIoDeviceControl, nullptr);
    EXPECT_EQ(config.EvtIoStop, nullptr);
}

TEST_F(QueueTest, QueueBelongsToItsDeviceAndToTheFramework) {
    Added();
    ASSERT_NE(g->Queue, nullptr);
    EXPECT_EQ(WdfIoQueueGetDevice(g->Queue), host->Device());
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    WDFQUEUE second = nullptr;
    // A device takes one default queue, and the driver already made it in EvtDeviceAdd. The second
    // attempt is refused with a status and is also reported as a violation.
    EXPECT_EQ(WdfIoQueueCreate(host->Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &second), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(second, nullptr);
    // The delete is refused and reported. The handle stays usable for Id() in the expected text
    // below.
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(g->Queue));
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{
                                   "WdfIoQueueCreate: WDFDEVICE #" + DeviceId() + " already has a default queue",
                                   "WdfObjectDelete: WDFQUEUE #" + Id(g->Queue) +
                                       " belongs to the framework and may not be deleted by the driver"}));
}

TEST_F(QueueTest, BufferedIoSharesOneSystemBuffer) {
    std::vector<std::string> seen;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
        PVOID in = nullptr, out = nullptr;
        size_t inLength = 0, outLength = 0;
        ASSERT_EQ(WdfRequestRetrieveInputBuffer(request, 1, &in, &inLength), STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request, 1, &out, &outLength), STATUS_SUCCESS);
        // With buffered I/O, input and output are the same memory, so a driver that writes its
        // output before it has read all its input destroys that input.
        seen.push_back(in == out ? "one buffer" : "two buffers");
        seen.push_back("lengths " + std::to_string(inLength) + "/" + std::to_string(outLength) + " args " +
                       std::to_string(inputLength) + "/" + std::to_string(outputLength) + " code " +
                       std::to_string(code));
        auto* bytes = static_cast<uint8_t*>(out);
        // Read through the output pointer before anything is written, the buffer shows the 4 input
        // bytes followed by zeros up to the output length of 8: 01 02 03 04 00 00 00 00.
        seen.push_back(Hex(bytes, outLength));
        bytes[4] = 0xAA;
        bytes[5] = 0xBB;
        // Information 6 asks for the first 6 bytes to be copied back: the 4 input bytes that were
        // left in place plus the AA and BB written at offsets 4 and 5.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 6);
    };
    Started();
    InterfaceHandle handle = Open();
    const uint8_t input[4] = {1, 2, 3, 4};
    uint8_t output[8];
    // The 0xEE fill marks bytes the completion does not touch. Of the 8 bytes, 6 are overwritten
    // and the last two are still ee afterwards.
    std::memset(output, 0xEE, sizeof(output));
    ULONG_PTR information = 0;
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, input, sizeof(input), output, sizeof(output), &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 6u);
    EXPECT_EQ(Hex(output, sizeof(output)), "01020304aabbeeee");
    EXPECT_EQ(seen, (std::vector<std::string>{"one buffer", "lengths 4/8 args 4/8 code 2236420", "0102030400000000"}));
}

// One completion as the handler makes it, with what the caller must see. Information is expected
// back unchanged in each case, even when the request failed or the number exceeds the buffer.
struct CopyBack {
    const char* Name;
    NTSTATUS Status;
    ULONG_PTR Information;
    const char* Output;  // the caller's 8-byte buffer afterwards
    bool Reported = false;  // the verifier reports the completion
};

class QueueCopyBackTest : public QueueTest, public ::testing::WithParamInterface<CopyBack> {};

// Whether bytes are copied depends on error severity, not on NT_SUCCESS. STATUS_BUFFER_OVERFLOW is
// a warning, so NT_SUCCESS is false for it and yet its data comes back, while
// STATUS_INVALID_PARAMETER is an error and leaves the caller's buffer as it was.
TEST_P(QueueCopyBackTest, CompletionReturnsTheFirstInformationBytesUnlessItFailed) {
    const CopyBack& c = GetParam();
    std::string requestId;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // The id is taken before the completion because the expected report names the request by
        // it.
        requestId = Id(request);
        PVOID out = nullptr;
        size_t length = 0;
        ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request, 8, &out, &length), STATUS_SUCCESS);
        // Byte i gets the value 0x10 + i, so the number of bytes copied can be read straight from
        // the result: Information 2 gives 10 11 and then ee.
        for (size_t i = 0; i < length; ++i) static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(0x10 + i);
        WdfRequestCompleteWithInformation(request, c.Status, c.Information);
    };
    Started();
    uint8_t output[8];
    std::memset(output, 0xEE, sizeof(output));
    ULONG_PTR information = 0;
    EXPECT_EQ(platform::pnp::DeviceIoControl(Open(), kCode, nullptr, 0, output, sizeof(output), &information), c.Status);
    // Checked against the driver's value, not the number of bytes copied. With Information 300 the
    // caller is told 300 although just 8 bytes could be copied.
    EXPECT_EQ(information, c.Information);
    EXPECT_EQ(Hex(output, sizeof(output)), c.Output);
    std::vector<std::string> expected;
    if (c.Reported)
        expected.push_back("WdfRequestCompleteWithInformation: WDFREQUEST #" + requestId +
                           ": completed with Information " + std::to_string(c.Information) +
                           " above its output buffer of 8 bytes (buffered I/O copies that many bytes back)");
    EXPECT_EQ(NewViolations(), expected);
}

// The cases go around the edge of the 8-byte buffer: 8 is accepted quietly, 9 is reported and the
// copy stops at 8 bytes. The rule holds for warnings as well as for success.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueCopyBackTest,
    ::testing::Values(CopyBack{"Success", STATUS_SUCCESS, 6, "101112131415eeee"},
                      CopyBack{"Warning", STATUS_BUFFER_OVERFLOW, 2, "1011eeeeeeeeeeee"},
                      CopyBack{"Error", STATUS_INVALID_PARAMETER, 6, "eeeeeeeeeeeeeeee"},
                      CopyBack{"MoreThanTheBuffer", STATUS_SUCCESS, 300, "1011121314151617", true},
                      CopyBack{"OneMoreThanTheBuffer", STATUS_SUCCESS, 9, "1011121314151617", true},
                      CopyBack{"WarningMoreThanTheBuffer", STATUS_BUFFER_OVERFLOW, 9, "1011121314151617", true},
                      CopyBack{"ExactlyTheBuffer", STATUS_SUCCESS, 8, "1011121314151617"},
                      // A failed request copies nothing back, so its Information is not checked.
                      CopyBack{"ErrorMoreThanTheBuffer", STATUS_INVALID_PARAMETER, 300, "eeeeeeeeeeeeeeee"}),
    [](const ::testing::TestParamInfo<CopyBack>& info) { return std::string(info.param.Name); });

// Buffer sizes the caller sends, the minimum the driver asks for, and the status each retrieve
// call must give. Input and output are judged separately, so one may fail while the other
// succeeds.
struct MinimumCase {
    size_t Input, Output, MinInput, MinOutput;
    NTSTATUS InputStatus, OutputStatus;
};

class QueueMinimumTest : public QueueTest, public ::testing::WithParamInterface<MinimumCase> {};

TEST_P(QueueMinimumTest, RetrieveChecksTheMinimumAndRefusesEmptyBuffers) {
    const MinimumCase& c = GetParam();
    // The outputs start with values that match neither outcome (status 1, length 99, pointer 1),
    // so a retrieve call that fails without resetting them is noticed.
    NTSTATUS inStatus = 1, outStatus = 1;
    size_t inLength = 99, outLength = 99;
    PVOID in = reinterpret_cast<PVOID>(1), out = reinterpret_cast<PVOID>(1);
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        inStatus = WdfRequestRetrieveInputBuffer(request, c.MinInput, &in, &inLength);
        outStatus = WdfRequestRetrieveOutputBuffer(request, c.MinOutput, &out, &outLength);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Started();
    std::vector<uint8_t> input(c.Input, 0x11), output(c.Output);
    ULONG_PTR information = 0;
    ASSERT_EQ(platform::pnp::DeviceIoControl(Open(), kCode, input.data(), input.size(), output.data(), output.size(),
                                             &information),
              STATUS_SUCCESS);
    EXPECT_EQ(inStatus, c.InputStatus);
    EXPECT_EQ(outStatus, c.OutputStatus);
    // The length reported on success is the real size of the buffer, not the minimum asked for. On
    // failure the length is 0 and the pointer is null.
    EXPECT_EQ(inLength, NT_SUCCESS(c.InputStatus) ? c.Input : 0u);
    EXPECT_EQ(outLength, NT_SUCCESS(c.OutputStatus) ? c.Output : 0u);
    EXPECT_EQ(in == nullptr, !NT_SUCCESS(c.InputStatus));
    EXPECT_EQ(out == nullptr, !NT_SUCCESS(c.OutputStatus));
}

// The first rows test one byte below the minimum, such as 259 against 260. The last two rows ask
// for a minimum of 0 on an empty buffer and still get STATUS_BUFFER_TOO_SMALL, so passing 0 does
// not make a buffer optional.
INSTANTIATE_TEST_SUITE_P(Cases, QueueMinimumTest,
                         ::testing::Values(MinimumCase{260, 260, 260, 260, STATUS_SUCCESS, STATUS_SUCCESS},
                                           MinimumCase{259, 260, 260, 260, STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
                                           MinimumCase{260, 259, 260, 260, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL},
                                           MinimumCase{1, 7, 1, 7, STATUS_SUCCESS, STATUS_SUCCESS},
                                           MinimumCase{1, 6, 1, 7, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL},
                                           MinimumCase{0, 7, 0, 7, STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
                                           MinimumCase{1, 0, 1, 0, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL}));

TEST_F(QueueTest, RequestsWaitForD0InTheOrderTheyCame) {
    std::vector<std::string> seen;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t inputLength, ULONG) {
        seen.push_back("request of " + std::to_string(inputLength));
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inputLength);
    };
    // Added and not started: the device is not in D0 yet, so both requests below stay in the queue
    // without reaching the handler.
    Added();
    InterfaceHandle handle = Open();
    const uint8_t input[3] = {7, 8, 9};
    uint8_t output[3] = {};
    ULONG_PTR information = 0;
    uint64_t first = 0;
    // The otherwise synchronous call returns STATUS_PENDING here because the request is held. The
    // id written to first is then the way to ask for its result.
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, input, 1, output, 3, &information, &first), STATUS_PENDING);
    uint64_t second = platform::pnp::Submit(handle, kCode, input, 2, 3);
    EXPECT_FALSE(platform::pnp::Result(first).has_value());
    EXPECT_FALSE(platform::pnp::Result(second).has_value());
    EXPECT_TRUE(seen.empty());

    ASSERT_EQ(host->Start({}), STATUS_SUCCESS);
    // Starting presents the held requests before Start returns, in the order they were sent. The
    // input lengths 1 and 2 tell them apart.
    EXPECT_EQ(seen, (std::vector<std::string>{"request of 1", "request of 2"}));
    auto result = platform::pnp::Result(second);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Status, STATUS_SUCCESS);
    EXPECT_EQ(result->Information, 2u);
    // The request offered 3 output bytes but completed with Information 2, so the result is cut to
    // 2 bytes. They equal the input because the handler wrote nothing into the shared buffer.
    EXPECT_EQ(result->Output, (std::vector<uint8_t>{7, 8}));

    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    uint64_t third = platform::pnp::Submit(handle, kCode, input, 3, 3);
    // After the power-down the third request is held as the first two were, so the handler has
    // still seen two.
    EXPECT_EQ(seen.size(), 2u);
    ASSERT_EQ(host->PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(seen.back(), "request of 3");
    ASSERT_TRUE(platform::pnp::Result(third).has_value());
}

// Acknowledging with FALSE lets the power-down go on while the driver keeps the request. The
// caller gets no answer until the driver completes it, which it may do after the device has left
// D0.
TEST_F(QueueTest, KeptRequestIsStoppedAcknowledgedAndCompletedLater) {
    std::vector<std::string> stops;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { g->Kept.push_back(request); };
    g->OnStop = [&](WDFQUEUE queue, WDFREQUEST request, ULONG flags) {
        stops.push_back((queue == g->Queue ? "queue " : "other queue ") + Id(request) + " flags " + std::to_string(flags));
        WdfRequestStopAcknowledge(request, FALSE);
    };
    Started();
    uint64_t id = platform::pnp::Submit(Open(), kCode, nullptr, 0, 0);
    ASSERT_EQ(g->Kept.size(), 1u);
    // Drops the callbacks recorded during start, so the indexes below count from the power-down.
    host->ClearCallbacks();
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(stops, (std::vector<std::string>{"queue " + Id(g->Kept[0]) + " flags 1"}));
    ASSERT_EQ(host->Callbacks().size(), 2u);
    // The order matters to a driver: requests it holds are stopped first, while the device is
    // still in D0, and only then does D0Exit run.
    EXPECT_EQ(host->Callbacks()[0].Callback, "EvtIoStop");
    EXPECT_EQ(host->Callbacks()[1].Callback, "EvtDeviceD0Exit");
    EXPECT_FALSE(platform::pnp::Result(id).has_value());
    WdfRequestCompleteWithInformation(g->Kept[0], STATUS_IO_TIMEOUT, 0);
    ASSERT_TRUE(platform::pnp::Result(id).has_value());
    EXPECT_EQ(platform::pnp::Result(id)->Status, STATUS_IO_TIMEOUT);
}

// Acknowledging with TRUE gives the request back to the queue. The driver no longer owns it, and
// the handler receives it again as a new presentation once the device returns to D0.
TEST_F(QueueTest, RequeuedRequestIsPresentedAgainBackInD0) {
    int presented = 0;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // Only the first presentation is kept. The second one completes the request, which ends
        // the cycle.
        if (++presented == 1) g->Kept.push_back(request);
        else WdfRequestComplete(request, STATUS_SUCCESS);
    };
    g->OnStop = [](WDFQUEUE, WDFREQUEST request, ULONG) { WdfRequestStopAcknowledge(request, TRUE); };
    Started();
    uint64_t id = platform::pnp::Submit(Open(), kCode, nullptr, 0, 0);
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    // Requeueing does not present the request at once: it waits in the queue while the device is
    // out of D0.
    EXPECT_EQ(presented, 1);
    ASSERT_EQ(host->PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(presented, 2);
    ASSERT_TRUE(platform::pnp::Result(id).has_value());
    EXPECT_EQ(platform::pnp::Result(id)->Status, STATUS_SUCCESS);
}

TEST_F(QueueTest, RequestNeitherCompletedNorAcknowledgedAtPowerDownIsAViolation) {
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { g->Kept.push_back(request); };
    // The callback returns without completing, acknowledging or requeueing the request, which is
    // the omission to be reported. PowerDown itself still succeeds.
    g->OnStop = [](WDFQUEUE, WDFREQUEST, ULONG) {};
    Started();
    platform::pnp::Submit(Open(), kCode, nullptr, 0, 0);
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"WDFREQUEST #" + Id(g->Kept[0]) +
                                                         " was neither completed nor acknowledged after EvtIoStop "
                                                         "while WDFDEVICE #" +
                                                         DeviceId() + " left D0"}));
    // The request is completed so that it is not still open when the device goes away, which would
    // be reported as a violation of its own.
    WdfRequestComplete(g->Kept[0], STATUS_SUCCESS);
}

TEST_F(QueueTest, KeptRequestWithoutEvtIoStopAtPowerDownIsAViolation) {
    // Must be cleared before Started(), since the queue configuration is built while the device is
    // added.
    g->RegisterStop = false;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { g->Kept.push_back(request); };
    Started();
    platform::pnp::Submit(Open(), kCode, nullptr, 0, 0);
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"WDFDEVICE #" + DeviceId() + " left D0 while the driver held WDFREQUEST #" +
                                                         Id(g->Kept[0]) + " and its queue has no EvtIoStop"}));
    WdfRequestComplete(g->Kept[0], STATUS_SUCCESS);
}

TEST_F(QueueTest, SecondCompletionIsCaughtInsideAndAfterTheHandler) {
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // The first request is only kept, to be completed twice from the test body. The second
        // finds Kept filled and is completed twice inside the handler.
        if (g->Kept.empty()) {
            g->Kept.push_back(request);
            return;
        }
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        // Pushed after both completions just to have the handle for the expected message.
        g->Kept.push_back(request);
    };
    Started();
    InterfaceHandle handle = Open();
    uint64_t kept = platform::pnp::Submit(handle, kCode, nullptr, 0, 0);
    uint64_t twice = platform::pnp::Submit(handle, kCode, nullptr, 0, 0);
    ASSERT_EQ(g->Kept.size(), 2u);
    WdfRequestComplete(g->Kept[0], STATUS_CANCELLED);
    WdfRequestComplete(g->Kept[0], STATUS_SUCCESS);
    // The order follows the completions, not the submissions: the second request was completed
    // twice inside the handler before the test touched the first one, so Kept[1] comes first.
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{
                                   "WdfRequestComplete: WDFREQUEST #" + Id(g->Kept[1]) + ": request completed twice",
                                   "WdfRequestComplete: WDFREQUEST #" + Id(g->Kept[0]) + ": request completed twice"}));
    EXPECT_EQ(platform::pnp::Result(twice)->Status, STATUS_SUCCESS) << "the first completion counts";
    EXPECT_EQ(platform::pnp::Result(kept)->Status, STATUS_CANCELLED);
}

// Once completed, a request is the framework's again: any call on it is a use after completion,
// whether the framework still holds the object (inside the handler) or has let it go.
TEST_F(QueueTest, RequestTouchedAfterCompletionIsReported) {
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        WdfRequestComplete(request, STATUS_SUCCESS);
        PVOID buffer = nullptr;
        // Inside the handler, right after the completion, the call is refused although the buffer
        // was readable a moment before. A driver must copy what it needs before it completes.
        EXPECT_EQ(WdfRequestRetrieveInputBuffer(request, 1, &buffer, nullptr), STATUS_INVALID_DEVICE_STATE);
        g->Kept.push_back(request);
    };
    Started();
    uint8_t input[4] = {1, 2, 3, 4};
    platform::pnp::Submit(Open(), kCode, input, sizeof(input), 4);
    ASSERT_EQ(g->Kept.size(), 1u);
    const std::string request = "WDFREQUEST #" + Id(g->Kept[0]);
    PVOID buffer = nullptr;
    // Preset to 7 so that the check below shows the refused call resetting the length to 0.
    size_t length = 7;
    EXPECT_EQ(WdfRequestRetrieveOutputBuffer(g->Kept[0], 1, &buffer, &length), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    // Reported as a use after completion, not as an acknowledgement outside a stop: the completed
    // state is what counts first.
    WdfRequestStopAcknowledge(g->Kept[0], FALSE);
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{"WdfRequestRetrieveInputBuffer: " + request + " was used after it was completed",
                                        "WdfRequestRetrieveOutputBuffer: " + request + " was used after it was completed",
                                        "WdfRequestStopAcknowledge: " + request + " was used after it was completed"}));
}

TEST_F(QueueTest, RequestNeverCompletedIsCaughtAtRemovalAndCancelled) {
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { g->Kept.push_back(request); };
    Started();
    uint64_t id = platform::pnp::Submit(Open(), kCode, nullptr, 0, 0);
    // Taken before Remove(), while the host still has its device.
    std::string device = DeviceId();
    host->Remove();
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"WDFREQUEST #" + Id(g->Kept[0]) +
                                                         " (I/O control 0x00222004) was never completed before "
                                                         "WDFDEVICE #" +
                                                         device + " was removed"}));
    // The caller is not left waiting: removal finishes the forgotten request with STATUS_CANCELLED
    // in addition to the report.
    ASSERT_TRUE(platform::pnp::Result(id).has_value());
    EXPECT_EQ(platform::pnp::Result(id)->Status, STATUS_CANCELLED);
}

TEST_F(QueueTest, RequestStillHeldAtRemovalIsCancelledQuietly) {
    // The device is added but not started, so the request stays in the queue and the driver does
    // not get to hold it. Its cancellation at removal is therefore no fault of the driver.
    Added();
    InterfaceHandle handle = Open();
    uint64_t id = platform::pnp::Submit(handle, kCode, nullptr, 0, 0);
    host->Remove();
    ASSERT_TRUE(platform::pnp::Result(id).has_value());
    EXPECT_EQ(platform::pnp::Result(id)->Status, STATUS_CANCELLED);
    ULONG_PTR information = 1;
    // The handle was not closed, but its device is gone. The call fails with STATUS_NO_SUCH_DEVICE
    // and resets information from 1 to 0.
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, &information), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(information, 0u);
}

TEST_F(QueueTest, SequentialQueueHandsOutOneRequestAtATime) {
    g->Dispatch = WdfIoQueueDispatchSequential;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { g->Kept.push_back(request); };
    Started();
    InterfaceHandle handle = Open();
    platform::pnp::Submit(handle, kCode, nullptr, 0, 0);
    uint64_t second = platform::pnp::Submit(handle, kCode, nullptr, 0, 0);
    // The second request waits because the first is still held by the driver, even though its
    // handler has returned. What frees a sequential queue is the completion, not the return.
    EXPECT_EQ(g->Kept.size(), 1u);
    // Completing the first request presents the second before the call returns, so a handler can
    // run in the middle of a driver's own WdfRequestComplete.
    WdfRequestComplete(g->Kept[0], STATUS_SUCCESS);
    ASSERT_EQ(g->Kept.size(), 2u);
    WdfRequestComplete(g->Kept[1], STATUS_SUCCESS);
    EXPECT_EQ(platform::pnp::Result(second)->Status, STATUS_SUCCESS);
}

// A security descriptor and the status that opening must give to each of the three kinds of
// caller.
struct AccessCase {
    const char* Name;
    const wchar_t* Sddl;  // empty: none
    NTSTATUS System, Administrator, User;
};

class QueueAccessTest : public QueueTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(QueueAccessTest, OpenChecksTheCallerAgainstTheSecurityDescriptor) {
    const AccessCase& c = GetParam();
    // Assigned before Started() because the descriptor is given to the device when it is created.
    g->Sddl = c.Sddl;
    Started();
    const std::pair<Caller, NTSTATUS> expected[] = {
        {Caller::System, c.System}, {Caller::Administrator, c.Administrator}, {Caller::User, c.User}};
    for (auto [caller, status] : expected) {
        InterfaceHandle handle = InterfaceHandle::Invalid;
        EXPECT_EQ(platform::pnp::OpenInterface(kInterface, caller, &handle), status) << static_cast<int>(caller);
        // A refused open must leave the handle invalid, and a granted one must not.
        EXPECT_EQ(handle == InterfaceHandle::Invalid, !NT_SUCCESS(status));
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
            platform::pnp::CloseInterface(handle);
        }
    }
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kDenied = STATUS_ACCESS_DENIED;

// Entries are read in order: in DenyFirst the users' deny stops administrators and users before
// the entry for everyone, while System is no member of users and gets in. GRGW suffices but GR
// alone does not, so opening needs both read and write access. An empty list refuses everybody,
// unlike no descriptor at all.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, QueueAccessTest,
    ::testing::Values(AccessCase{"SystemAndAdministrators", L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", kOk, kOk, kDenied},
                      AccessCase{"NoDescriptor", L"", kOk, kOk, kOk},
                      AccessCase{"Everyone", L"D:P(A;;GA;;;WD)", kOk, kOk, kOk},
                      AccessCase{"Users", L"D:P(A;;GRGW;;;BU)", kDenied, kOk, kOk},
                      AccessCase{"ReadOnlyIsNotEnough", L"D:P(A;;GA;;;SY)(A;;GR;;;BU)", kOk, kDenied, kDenied},
                      AccessCase{"NumericSids", L"D:P(A;;FA;;;S-1-5-18)(A;;0x10000000;;;S-1-5-32-544)", kOk, kOk, kDenied},
                      AccessCase{"DenyFirst", L"D:P(D;;GA;;;BU)(A;;GA;;;WD)", kOk, kDenied, kDenied},
                      AccessCase{"EmptyList", L"D:P", kDenied, kDenied, kDenied}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.Name); });

TEST_F(QueueTest, UnreadableSecurityDescriptorDeniesAndIsReported) {
    // The entry has five fields where six are needed, as one semicolon before SY is missing. The
    // device still starts with it. The text is read when the interface is opened, and an
    // unreadable one refuses even System.
    g->Sddl = L"D:P(A;;GA;;SY)";
    Started();
    InterfaceHandle handle = InterfaceHandle::Invalid;
    EXPECT_EQ(platform::pnp::OpenInterface(kInterface, Caller::System, &handle), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"OpenInterface: the security descriptor \"D:P(A;;GA;;SY)\" of "
                                                         "WDFDEVICE #" +
                                                         DeviceId() +
                                                         " cannot be read: access entry \"A;;GA;;SY\" does not have "
                                                         "six fields"}));
}

TEST_F(QueueTest, InterfaceWithoutQueueUnknownClassAndClosedHandle) {
    g->CreateQueue = false;
    Started();
    InterfaceHandle handle = InterfaceHandle::Invalid;
    EXPECT_EQ(platform::pnp::OpenInterface(kOtherInterface, Caller::System, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(handle, InterfaceHandle::Invalid);
    // Opening needs just the registered interface, so it works without a queue. The missing queue
    // shows only when a request is sent.
    handle = Open();
    ULONG_PTR information = 5;
    uint64_t id = 0;
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, &information, &id),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(information, 0u);
    // The refused request still gets an id and a stored result, so a caller that asks by id sees
    // the same status as the direct return.
    ASSERT_TRUE(platform::pnp::Result(id).has_value());
    EXPECT_EQ(platform::pnp::Result(id)->Status, STATUS_INVALID_DEVICE_REQUEST);
    platform::pnp::CloseInterface(handle);
    // A closed handle gives STATUS_INVALID_HANDLE, distinct from the STATUS_NO_SUCH_DEVICE of an
    // open handle whose device was removed.
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(QueueTest, InterfaceOfADeviceThatDidNotRegisterItIsNotFound) {
    g->CreateInterface = false;
    Started();
    InterfaceHandle handle = InterfaceHandle::Invalid;
    EXPECT_EQ(platform::pnp::OpenInterface(kInterface, Caller::System, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(QueueTest, FailedQueueCreationLeavesTheDeviceWithoutAQueue) {
    // Armed before Started() because the queue is created while the device is added.
    platform::FailCall("WdfIoQueueCreate", STATUS_INSUFFICIENT_RESOURCES);
    Started();
    EXPECT_EQ(g->Queue, nullptr);
    EXPECT_EQ(platform::pnp::DeviceIoControl(Open(), kCode, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(QueueTest, DriverRequestsForTargetsAreTheDriversOwn) {
    Started();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = reinterpret_cast<WDFOBJECT>(host->Device());
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(&attributes, nullptr, &request), STATUS_SUCCESS);
    ASSERT_NE(request, nullptr);
    // A request the driver created did not come from a caller, so there is nobody to complete it
    // to. The call is reported and the object stays alive, as the later delete shows.
    WdfRequestComplete(request, STATUS_SUCCESS);
    PVOID buffer = reinterpret_cast<PVOID>(1);
    // Even a minimum of 0 is refused because such a request has no buffers, and the pointer is
    // reset from 1 to null.
    EXPECT_EQ(WdfRequestRetrieveInputBuffer(request, 0, &buffer, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(buffer, nullptr);
    WdfRequestStopAcknowledge(request, FALSE);
    const std::string name = "WDFREQUEST #" + Id(request);
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfRequestComplete: " + name + " was created by the driver; it is deleted, not completed",
                  "WdfRequestRetrieveInputBuffer: " + name + " was created by the driver and carries no buffers",
                  "WdfRequestStopAcknowledge: " + name + " was created by the driver; the framework never stops it"}));
    // Counted after the refused calls. The delete then lowers the count by exactly one, so none of
    // those calls had released the request.
    size_t live = platform::LiveObjectCount();
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(request));
    EXPECT_EQ(platform::LiveObjectCount(), live - 1);

    // Parented to the device, a request goes with it and is no leak.
    ASSERT_EQ(WdfRequestCreate(&attributes, nullptr, &request), STATUS_SUCCESS);
    // The failure is set up after the successful creation, so it hits the next call, which must
    // also reset the output handle to null.
    platform::FailCall("WdfRequestCreate", STATUS_INSUFFICIENT_RESOURCES);
    WDFREQUEST failed = reinterpret_cast<WDFREQUEST>(1);
    EXPECT_EQ(WdfRequestCreate(&attributes, nullptr, &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, nullptr);
    host->Remove();
}

TEST_F(QueueTest, StopAcknowledgeOutsideAStopIsAViolation) {
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // The handler owns the request but no stop is under way, so the acknowledgement is
        // reported and changes nothing: the completion that follows still reaches the caller with
        // success.
        WdfRequestStopAcknowledge(request, FALSE);
        WdfRequestComplete(request, STATUS_SUCCESS);
        g->Kept.push_back(request);
    };
    Started();
    EXPECT_EQ(platform::pnp::DeviceIoControl(Open(), kCode, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"WdfRequestStopAcknowledge: WDFREQUEST #" + Id(g->Kept[0]) +
                                                         " is not being stopped (no EvtIoStop is in progress for it)"}));
}

// Runs the same fixture in threaded mode, so a handler can block on one thread while the test
// drives power changes or completions from another.
class ThreadedQueueTest : public QueueTest {
protected:
    RunMode ModeOfTest() const override { return RunMode::Threaded; }
};

TEST_F(ThreadedQueueTest, EvtIoStopReachesARequestInsideTheHandlerBeforeD0Exit) {
    // The first semaphore tells the test that the handler has the request, the second keeps the
    // handler blocked until the test allows it to go on.
    std::binary_semaphore entered(0), release(0);
    WDFREQUEST inside = nullptr;
    std::vector<std::string> stops;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // Stored before entered is released, so the stop callback, which can run only after the
        // test passed that semaphore, reads a value that is already set.
        inside = request;
        entered.release();
        release.acquire();
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    };
    g->OnStop = [&](WDFQUEUE, WDFREQUEST request, ULONG flags) {
        stops.push_back((request == inside ? std::string("the request inside") : Id(request)) + " flags " +
                        std::to_string(flags));
        WdfRequestStopAcknowledge(request, FALSE);
    };
    Started();
    InterfaceHandle handle = Open();
    uint64_t id = 0;
    std::thread caller([&] { id = platform::pnp::Submit(handle, kCode, nullptr, 0, 0); });
    entered.acquire();
    host->ClearCallbacks();
    // PowerDown has to return while the handler is still blocked, since release is signalled only
    // further down. If it waited for the handler to return, the test would hang here.
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(stops, (std::vector<std::string>{"the request inside flags 1"}));
    ASSERT_EQ(host->Callbacks().size(), 2u);
    EXPECT_EQ(host->Callbacks()[0].Callback, "EvtIoStop");
    EXPECT_EQ(host->Callbacks()[1].Callback, "EvtDeviceD0Exit");
    release.release();
    // The caller thread writes id, so it must be joined before id is read.
    caller.join();
    ASSERT_TRUE(platform::pnp::Result(id).has_value());
    EXPECT_EQ(platform::pnp::Result(id)->Status, STATUS_SUCCESS);
}

TEST_F(ThreadedQueueTest, ParallelQueueHasSeveralCallersInsideAtOnce) {
    std::mutex m;
    std::condition_variable cv;
    int insideNow = 0, most = 0;
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        std::unique_lock<std::mutex> lock(m);
        // Records the highest number of handlers inside at once. The counter and the maximum are
        // changed only under the lock.
        most = std::max(most, ++insideNow);
        cv.notify_all();
        // Each waits for the other; a queue that presents one at a time would leave it alone.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return most >= 2; });
        --insideNow;
        // Unlocked before completing, so no framework code runs while the test's mutex is held.
        lock.unlock();
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Started();
    InterfaceHandle handle = Open();
    NTSTATUS results[2] = {1, 1};
    std::thread a([&] { results[0] = platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, nullptr); });
    std::thread b([&] { results[1] = platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, nullptr); });
    a.join();
    b.join();
    // A queue that presented one request at a time would leave this at 1: the first handler would
    // give up after ten seconds, and the test would fail instead of hanging.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_SUCCESS);
}

TEST_F(ThreadedQueueTest, SynchronousCallWaitsForACompletionFromAnotherThread) {
    std::binary_semaphore entered(0);
    g->OnIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        g->Kept.push_back(request);
        // Released only after the request is stored, so the test thread finds Kept[0] filled once
        // it gets past acquire.
        entered.release();
    };
    Started();
    InterfaceHandle handle = Open();
    NTSTATUS status = 1;
    ULONG_PTR information = 0;
    uint8_t output[2] = {};
    std::thread caller([&] {
        const uint8_t input[2] = {0x12, 0x34};
        status = platform::pnp::DeviceIoControl(handle, kCode, input, 2, output, 2, &information);
    });
    entered.acquire();
    // The handler has returned by itself without completing, and this call from the test's thread
    // is what lets the blocked DeviceIoControl return.
    WdfRequestCompleteWithInformation(g->Kept[0], STATUS_SUCCESS, 2);
    // status, information and output are written by the caller thread, so they may be read only
    // after the join.
    caller.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(information, 2u);
    // No handler code wrote output. The bytes are the input 12 34, still in the shared system
    // buffer and copied back because Information is 2.
    EXPECT_EQ(Hex(output, 2), "1234");
}

}  // namespace
