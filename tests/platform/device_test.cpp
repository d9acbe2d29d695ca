// The driver object and framework devices: creation from a device-init, what the driver
// records on a device, the bus-interface query and the injection points of these operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/device_info.h"
#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::Id;
using rttest::O;

// Two types that differ, so the collision test can tell a repeated type from a new one, and the
// query tests can check which type reached the driver below.
constexpr GUID kInterfaceA = {0xC70AF3D9, 0xD71C, 0x6C8D, {0x2D, 0x6E, 0x56, 0xE2, 0xD1, 0x34, 0x79, 0x8C}};
constexpr GUID kInterfaceB = {0x649FDF26, 0x3BC0, 0x4813, {0xAD, 0x24, 0x7E, 0x0C, 0x1E, 0xDA, 0x3F, 0xA3}};

// The handle followed by plain bytes leaves no padding, so the whole struct can be compared with
// memcmp to see that a fresh context is zeroed.
struct DEVICE_SAMPLE_CONTEXT {
    WDFDEVICE Device;
    uint8_t Bytes[40];
};
// Declares the type information that both the attribute macros and the typed context lookup refer
// to, so it has to come before their first use.
WDF_DECLARE_CONTEXT_TYPE(DEVICE_SAMPLE_CONTEXT)

// The driver below: answers interface queries with a fixed status and fills the body.
class FakeLower : public platform::LowerDevice {
public:
    // Refuses control requests with zero bytes transferred. The tests here look only at interface
    // queries, but the base class wants this method too.
    NTSTATUS Ioctl(ULONG, bool, std::span<const uint8_t>, std::span<uint8_t>, ULONG_PTR* information) override {
        *information = 0;
        return STATUS_NOT_SUPPORTED;
    }
    // Records the arguments before deciding anything, so a refused query is counted as well. On
    // success it fills the bytes behind the INTERFACE header and leaves the header to the caller.
    // size must be at least sizeof(INTERFACE), because the subtraction is unsigned.
    NTSTATUS QueryInterface(const GUID& type, void* buffer, USHORT size, USHORT version) override {
        ++Queries;
        Type = type;
        Size = size;
        Version = version;
        if (NT_SUCCESS(Answer)) std::memset(static_cast<uint8_t*>(buffer) + sizeof(INTERFACE), 0x5A, size - sizeof(INTERFACE));
        return Answer;
    }
    // Set by a test before its query. With a failure status here the caller's buffer stays
    // untouched.
    NTSTATUS Answer = STATUS_SUCCESS;
    // Zero after a query means that the call was answered above this driver, without being
    // forwarded.
    int Queries = 0;
    GUID Type{};
    USHORT Size = 0;
    USHORT Version = 0;
};

// The inherited fixture supplies a driver object, held in the member driver. Tests that need a
// driver below their device go through CreateDevice; the others call platform::CreateTestDevice
// directly.
class DeviceTest : public rttest::DriverTest {
protected:
    // A device with the sample context, over the given driver below.
    WDFDEVICE CreateDevice(platform::LowerDevice* lower) {
        // Initializing with the context type sets the structure's Size as well as the type.
        // Attributes with a wrong Size are refused, as UninitializedStructuresAreReported shows.
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_SAMPLE_CONTEXT);
        return rttest::CreateDeviceOver(lower, &attributes);
    }
};

// ---- Driver object ---------------------------------------------------------------------------

int gDriverCleanups = 0;
// A cleanup callback receives nothing but the object handle, so what it saw has to go into
// globals.
WDFOBJECT gCleanedDriver = nullptr;
void CountDriverCleanup(WDFOBJECT object) {
    ++gDriverCleanups;
    gCleanedDriver = object;
}
// Serves by its address: the tests check that this pointer is kept in the driver's configuration.
NTSTATUS SampleDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

// Follows one driver object from creation to deletion. The reset at the start removes the
// fixture's driver, since WdfDriverCreate refuses a second one while another exists.
TEST_F(DeviceTest, DriverCreateKeepsTheLoaderObjectAndConfigAndCleansUpOnDeletion) {
    platform::Reset(platform::RunMode::Deterministic);
    // The counter is a global and outlives a single test run, so it starts from zero here.
    gDriverCleanups = 0;
    DRIVER_OBJECT loaded = {sizeof(DRIVER_OBJECT), nullptr};
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, SampleDeviceAdd);
    // The initializer must give the exact Size, which WdfDriverCreate checks, and leave the fields
    // it was not told about at null or zero.
    EXPECT_EQ(config.Size, sizeof(WDF_DRIVER_CONFIG));
    EXPECT_EQ(config.EvtDriverUnload, nullptr);
    EXPECT_EQ(config.DriverInitFlags, 0u);
    EXPECT_EQ(config.DriverPoolTag, 0u);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = CountDriverCleanup;
    WDFDRIVER created = nullptr;

    ASSERT_EQ(WdfDriverCreate(&loaded, nullptr, &attributes, &config, &created), STATUS_SUCCESS);

    // The very object passed in by the loader must come back, not a copy, hence the comparison of
    // addresses.
    EXPECT_EQ(WdfDriverWdmGetDriverObject(created), &loaded);
    // The stored configuration is read from the internal driver record, and the handle comparison
    // first proves that this record belongs to the driver just created.
    auto* record = static_cast<platform::detail::Driver*>(platform::detail::DriverObject());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(platform::detail::HandleAs<WDFDRIVER>(record), created);
    EXPECT_EQ(record->Config.EvtDriverDeviceAdd, SampleDeviceAdd);
    EXPECT_TRUE(record->frameworkOwned);
    EXPECT_EQ(gDriverCleanups, 0);

    // Resetting the platform deletes the driver, and that is what runs the cleanup callback. The
    // count was still 0 just before, so the 1 afterwards comes from this call, once and with the
    // driver's own handle.
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_EQ(gDriverCleanups, 1);
    EXPECT_EQ(gCleanedDriver, reinterpret_cast<WDFOBJECT>(created));
    EXPECT_EQ(platform::detail::DriverObject(), nullptr);
    // The member still holds the handle from before the first reset, so a fresh test driver takes
    // its place.
    driver = platform::CreateTestDriver();
}

// Both refusals happen while the fixture's driver exists. The second call has two faults, the bad
// Size and the existing driver, and reports only the Size, so that check comes first.
TEST_F(DeviceTest, DriverCreateRefusesABadConfigAndASecondDriver) {
    DRIVER_OBJECT loaded = {sizeof(DRIVER_OBJECT), nullptr};
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, SampleDeviceAdd);
    // Starts as a non-null dummy, so finding nullptr afterwards proves that the failed call
    // cleared the output.
    WDFDRIVER second = reinterpret_cast<WDFDRIVER>(uintptr_t{1});
    EXPECT_EQ(WdfDriverCreate(&loaded, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &second),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(second, nullptr);
    config.Size = 8;
    EXPECT_EQ(WdfDriverCreate(&loaded, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr),
              STATUS_INFO_LENGTH_MISMATCH);
    // NewViolations gives the findings since its previous call, in the order they were made, so
    // this list also fixes that each refusal reports exactly once.
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfDriverCreate: a driver object already exists (WDFDRIVER #" + Id(driver) + ")",
                  "WdfDriverCreate: WDF_DRIVER_CONFIG has Size 8, expected " +
                      std::to_string(sizeof(WDF_DRIVER_CONFIG)) + " (not initialized?)",
              }));
}

// A test driver is created without a configuration of its own, yet it must still have a loader
// object behind it.
TEST_F(DeviceTest, TestDriverHasNoAddDeviceCallback) {
    auto* record = static_cast<platform::detail::Driver*>(platform::detail::DriverObject());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Config.EvtDriverDeviceAdd, nullptr);
    EXPECT_NE(WdfDriverWdmGetDriverObject(driver), nullptr);
}

// ---- Device creation -------------------------------------------------------------------------

NTSTATUS SampleD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }

// Carries settings through the init into the device, then checks that the spent init is refused at
// every entry point that takes one.
TEST_F(DeviceTest, CreateConsumesTheInitAndKeepsWhatWasSetOnIt) {
    FakeLower lower;
    WDFDEVICE_INIT init;
    init.Data.Lower = &lower;
    // Creation takes the address of this pointer so that it can set it to null on success. The
    // init itself lives on the stack and can still be inspected afterwards.
    PWDFDEVICE_INIT pointer = &init;
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    EXPECT_EQ(callbacks.Size, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    EXPECT_EQ(callbacks.EvtDeviceD0Entry, nullptr);
    callbacks.EvtDeviceD0Entry = SampleD0Entry;
    WdfDeviceInitSetPnpPowerEventCallbacks(pointer, &callbacks);
    WCHAR sddl[] = L"D:P(A;;GA;;;SY)";
    // Length leaves out the terminating null and MaximumLength includes it, both in bytes: 15
    // characters against 16. The recorded string must therefore come out without a trailing null.
    UNICODE_STRING sddlString = {sizeof(sddl) - sizeof(WCHAR), sizeof(sddl), sddl};
    ASSERT_EQ(WdfDeviceInitAssignSDDLString(pointer, &sddlString), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_SAMPLE_CONTEXT);
    WDFDEVICE device = nullptr;

    ASSERT_EQ(WdfDeviceCreate(&pointer, &attributes, &device), STATUS_SUCCESS);

    EXPECT_EQ(pointer, nullptr);
    EXPECT_TRUE(init.Data.Consumed);
    auto* context = WdfObjectGetTypedContext(device, DEVICE_SAMPLE_CONTEXT);
    ASSERT_NE(context, nullptr);
    // Nothing has written to the context yet, so this shows that a new context arrives filled with
    // zeros.
    const DEVICE_SAMPLE_CONTEXT zero{};
    EXPECT_EQ(std::memcmp(context, &zero, sizeof(zero)), 0);
    platform::DeviceInfo info = platform::GetDeviceInfo(device);
    EXPECT_TRUE(info.PnpCallbacksSet);
    EXPECT_EQ(info.PnpPower.EvtDeviceD0Entry, SampleD0Entry);
    EXPECT_EQ(info.Sddl, u"D:P(A;;GA;;;SY)");
    // Settings never made on the device stay absent rather than reading as defaults, which is why
    // these two are optional values.
    EXPECT_FALSE(info.State.has_value());
    EXPECT_FALSE(info.Idle.has_value());
    EXPECT_TRUE(info.Interfaces.empty());
    // The device hangs under the driver and owns a default I/O target.
    platform::detail::Object* object = platform::detail::ResolveAny(device, "test");
    // Ownership runs from driver to device to I/O target. The target was never created explicitly
    // here; it comes with the device.
    EXPECT_EQ(object->parent, platform::detail::DriverObject());
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    ASSERT_NE(target, nullptr);
    platform::detail::Object* targetObject = platform::detail::Resolve(target, platform::detail::Kind::IoTarget, "test");
    ASSERT_NE(targetObject, nullptr);
    EXPECT_EQ(targetObject->parent, object);
    EXPECT_TRUE(NewViolations().empty());

    // The spent init can be neither reused nor changed.
    PWDFDEVICE_INIT stale = &init;
    // Creation nulled the other pointer, so a second one is needed to reach the consumed init.
    WDFDEVICE again = nullptr;
    // Two different mistakes with two statuses: pointer is null by now, which makes the parameter
    // invalid, while stale leads to a real init in the wrong state.
    EXPECT_EQ(WdfDeviceCreate(&pointer, &attributes, &again), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfDeviceCreate(&stale, &attributes, &again), STATUS_INVALID_DEVICE_STATE);
    // This setter returns no status, so the violation listed below is the only sign that it
    // refused.
    WdfDeviceInitSetPnpPowerEventCallbacks(stale, &callbacks);
    EXPECT_EQ(WdfDeviceInitAssignSDDLString(stale, &sddlString), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfDeviceCreate: called without a device init (a second create with the same init?)",
                  "WdfDeviceCreate: the device init was already consumed by WdfDeviceCreate",
                  "WdfDeviceInitSetPnpPowerEventCallbacks: the device init was already consumed by WdfDeviceCreate",
                  "WdfDeviceInitAssignSDDLString: the device init was already consumed by WdfDeviceCreate",
              }));
}

// Passes zero-filled structures to calls that expect initialized ones. Each is recognized by its
// Size of 0, reported, and leaves nothing recorded.
TEST_F(DeviceTest, UninitializedStructuresAreReported) {
    WDFDEVICE_INIT init;
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks{};
    WdfDeviceInitSetPnpPowerEventCallbacks(&init, &callbacks);
    EXPECT_FALSE(init.Data.PnpPowerSet);
    WDFDEVICE device = platform::CreateTestDevice(driver, nullptr);
    WDF_DEVICE_STATE state{};
    WdfDeviceSetDeviceState(device, &state);
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{};
    // Unlike the state setter above, this call can return its refusal, so both the status and the
    // violation are checked.
    EXPECT_EQ(WdfDeviceAssignS0IdleSettings(device, &idle), STATUS_INFO_LENGTH_MISMATCH);
    // Zeroed attributes are not the same as WDF_NO_OBJECT_ATTRIBUTES: a structure is present, so
    // its Size is checked and found wrong.
    WDF_OBJECT_ATTRIBUTES attributes{};
    PWDFDEVICE_INIT pointer = &init;
    WDFDEVICE other = nullptr;
    EXPECT_EQ(WdfDeviceCreate(&pointer, &attributes, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pointer, &init);  // a failed create leaves the init to its owner
    EXPECT_FALSE(init.Data.Consumed);

    platform::DeviceInfo info = platform::GetDeviceInfo(device);
    EXPECT_FALSE(info.State.has_value());
    EXPECT_FALSE(info.Idle.has_value());
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfDeviceInitSetPnpPowerEventCallbacks: WDF_PNPPOWER_EVENT_CALLBACKS has Size 0, expected " +
                      std::to_string(sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) + " (not initialized?)",
                  "WdfDeviceSetDeviceState: WDF_DEVICE_STATE has Size 0, expected " +
                      std::to_string(sizeof(WDF_DEVICE_STATE)) + " (not initialized?)",
                  "WdfDeviceAssignS0IdleSettings: WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS has Size 0, expected " +
                      std::to_string(sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)) + " (not initialized?)",
                  "object attributes for a new WDFDEVICE have Size 0, expected " +
                      std::to_string(sizeof(WDF_OBJECT_ATTRIBUTES)) + " (not initialized?)",
              }));
}

// Checks the initializers first, then that the device keeps the settings exactly as passed.
TEST_F(DeviceTest, StateAndIdleSettingsAreRecorded) {
    WDFDEVICE device = platform::CreateTestDevice(driver, WDF_GET_CONTEXT_TYPE_INFO(DEVICE_SAMPLE_CONTEXT));
    ASSERT_NE(device, nullptr);
    ASSERT_NE(WdfObjectGetTypedContext(device, DEVICE_SAMPLE_CONTEXT), nullptr);

    WDF_DEVICE_STATE state;
    // Filling with garbage first exposes a field that the initializer forgets: it would read as
    // 0xEE bytes instead of its default.
    std::memset(&state, 0xEE, sizeof(state));
    WDF_DEVICE_STATE_INIT(&state);
    for (WDF_TRI_STATE value : {state.Disabled, state.DontDisplayInUI, state.Failed, state.NotDisableable,
                                state.Removed, state.ResourcesChanged, state.AssignedToGuest})
        EXPECT_EQ(value, WdfUseDefault);
    EXPECT_EQ(state.Size, sizeof(WDF_DEVICE_STATE));
    // One field is moved off its default, so the comparison below cannot be met by a record that
    // merely holds initialized values.
    state.NotDisableable = WdfFalse;
    WdfDeviceSetDeviceState(device, &state);

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    std::memset(&idle, 0xEE, sizeof(idle));
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    EXPECT_EQ(idle.Size, sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS));
    EXPECT_EQ(idle.IdleCaps, IdleCannotWakeFromS0);
    EXPECT_EQ(idle.DxState, PowerDeviceD3);
    EXPECT_EQ(idle.IdleTimeout, 0u);
    EXPECT_EQ(idle.UserControlOfIdleSettings, IdleAllowUserControl);
    EXPECT_EQ(idle.Enabled, WdfUseDefault);
    EXPECT_EQ(idle.PowerUpIdleDeviceOnSystemWake, WdfUseDefault);
    EXPECT_EQ(idle.IdleTimeoutType, DriverManagedIdleTimeout);
    EXPECT_EQ(idle.ExcludeD3Cold, WdfUseDefault);
    // Three fields now differ from what the initializer gave, among them the timeout, 100000
    // instead of 0.
    idle.IdleTimeout = 100000;
    idle.Enabled = WdfFalse;
    idle.IdleTimeoutType = SystemManagedIdleTimeout;
    ASSERT_EQ(WdfDeviceAssignS0IdleSettings(device, &idle), STATUS_SUCCESS);

    platform::DeviceInfo info = platform::GetDeviceInfo(device);
    ASSERT_TRUE(info.State.has_value());
    // Comparing the raw bytes covers the whole structure, including fields this test never names.
    EXPECT_EQ(std::memcmp(&*info.State, &state, sizeof(state)), 0);
    ASSERT_TRUE(info.Idle.has_value());
    EXPECT_EQ(std::memcmp(&*info.Idle, &idle, sizeof(idle)), 0);
    // State and idle settings are recorded apart from the init's settings, which were never given
    // here.
    EXPECT_FALSE(info.PnpCallbacksSet);
    EXPECT_TRUE(info.Sddl.empty());
}

// An interface is identified by its type together with its reference string. Of the five calls on
// the first device, the two exact repeats collide and three are kept.
TEST_F(DeviceTest, ASecondIdenticalInterfaceCollides) {
    WDFDEVICE device = platform::CreateTestDevice(driver, nullptr);
    WCHAR name[] = L"port";
    UNICODE_STRING reference = {sizeof(name) - sizeof(WCHAR), sizeof(name), name};

    EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterfaceA, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterfaceA, nullptr), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterfaceA, &reference), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterfaceA, &reference), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterfaceB, nullptr), STATUS_SUCCESS);

    platform::DeviceInfo info = platform::GetDeviceInfo(device);
    // The refused repeats must leave no entry behind, and the others stand in the order of their
    // creation.
    ASSERT_EQ(info.Interfaces.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(info.Interfaces[0], kInterfaceA));
    EXPECT_TRUE(IsEqualGUID(info.Interfaces[1], kInterfaceA));
    EXPECT_TRUE(IsEqualGUID(info.Interfaces[2], kInterfaceB));
    // This list runs parallel to Interfaces, entry by entry. A null reference is recorded as an
    // empty string.
    EXPECT_EQ(info.InterfaceReferences, (std::vector<std::u16string>{u"", u"port", u""}));
    // Another device has interfaces of its own.
    WDFDEVICE other = platform::CreateTestDevice(driver, nullptr);
    EXPECT_EQ(WdfDeviceCreateDeviceInterface(other, &kInterfaceA, nullptr), STATUS_SUCCESS);
}

// ---- Bus-interface query ---------------------------------------------------------------------

struct QueryCase {
    // Becomes part of the test's name, so it must be unique among the cases and made of characters
    // that GoogleTest accepts there.
    const char* name;
    bool withLower;
    NTSTATUS answer;      // what the driver below says
    NTSTATUS injected;    // STATUS_SUCCESS: nothing injected
    NTSTATUS expected;
    int expectedQueries;  // calls that reached the driver below
};

// DeviceTest supplies the fixture and WithParamInterface adds GetParam, the GoogleTest way to
// parameterize an existing fixture.
class QueryTest : public DeviceTest, public ::testing::WithParamInterface<QueryCase> {};

// Runs one query and checks three things: the returned status, whether and how the driver below
// was asked, and whether the buffer was filled.
TEST_P(QueryTest, ForwardsToTheDriverBelow) {
    const QueryCase& c = GetParam();
    FakeLower lower;
    lower.Answer = c.answer;
    // Without a driver below, the device is built with nothing to forward to, and the query must
    // fail by itself. lower then stays unasked.
    WDFDEVICE device = c.withLower ? CreateDevice(&lower) : platform::CreateTestDevice(driver, nullptr);
    ASSERT_NE(device, nullptr);
    // STATUS_SUCCESS marks a case without injection, so it must not be passed on as a failure to
    // inject.
    if (c.injected != STATUS_SUCCESS) platform::FailCall("WdfFdoQueryForInterface", c.injected);
    // Zeroed so that a failed query can be seen to have written nothing behind the header.
    uint8_t buffer[80] = {};
    auto* header = reinterpret_cast<PINTERFACE>(buffer);
    header->Size = 80;
    header->Version = 1;

    EXPECT_EQ(WdfFdoQueryForInterface(device, &kInterfaceB, header, 80, 1, nullptr), c.expected);

    EXPECT_EQ(lower.Queries, c.expectedQueries);
    // Type, Size and Version hold meaningful values only once a query has arrived, so cases with
    // zero expected queries skip them.
    if (c.expectedQueries > 0) {
        EXPECT_TRUE(IsEqualGUID(lower.Type, kInterfaceB));
        EXPECT_EQ(lower.Size, 80);
        EXPECT_EQ(lower.Version, 1);
    }
    // 0x5A is what FakeLower writes on success. The loop runs from the end of the INTERFACE header
    // to byte 79, so it also catches a fill that stops short.
    uint8_t body = NT_SUCCESS(c.expected) ? 0x5A : 0x00;
    for (size_t i = sizeof(INTERFACE); i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], body) << "byte " << i;
}

// The injected case shows where injection acts: the driver below would answer with success, yet
// the caller gets STATUS_INSUFFICIENT_RESOURCES and the query count stays 0, so the failure comes
// before forwarding.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryTest,
    ::testing::Values(QueryCase{"answered", true, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 1},
                      QueryCase{"refusedBelow", true, STATUS_NOT_SUPPORTED, STATUS_SUCCESS, STATUS_NOT_SUPPORTED, 1},
                      QueryCase{"nothingBelow", false, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_NOT_SUPPORTED, 0},
                      QueryCase{"injected", true, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES,
                                STATUS_INSUFFICIENT_RESOURCES, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Injection points ------------------------------------------------------------------------

struct InjectionCase {
    // Used twice, as the name given to FailCall and as the test's name, so it must match the
    // operation exactly and be unique in the list.
    const char* operation;
    // Receives the test's device. Operations that do not work on a device ignore it.
    std::function<NTSTATUS(WDFDEVICE)> call;
    bool repeatable = true;  // a second call succeeds once the failure is spent
};

class InjectionPointTest : public DeviceTest, public ::testing::WithParamInterface<InjectionCase> {};

// Each operation must return the injected status, leave no object and no device setting behind,
// and then work again because the injection is spent.
TEST_P(InjectionPointTest, FailsWithTheInjectedStatusAndCreatesNothing) {
    FakeLower lower;
    WDFDEVICE device = CreateDevice(&lower);
    ASSERT_NE(device, nullptr);
    // Counted after the device was created, so the device is in the baseline and any surplus would
    // come from the failing call.
    size_t before = platform::LiveObjectCount();
    platform::FailCall(GetParam().operation, STATUS_DEVICE_PROTOCOL_ERROR);

    EXPECT_EQ(GetParam().call(device), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(platform::LiveObjectCount(), before);
    platform::DeviceInfo info = platform::GetDeviceInfo(device);
    // These two matter for the operations that record something on the device instead of creating
    // an object, which the object count would not show.
    EXPECT_TRUE(info.Interfaces.empty());
    EXPECT_FALSE(info.Idle.has_value());
    // Only the one call fails.
    if (GetParam().repeatable) {
        // For WdfDeviceCreateDeviceInterface this proves more than a spent injection: had the
        // failed call kept an entry, this identical one would collide. The object count is not
        // compared again, since a successful call may create objects.
        EXPECT_EQ(GetParam().call(device), STATUS_SUCCESS);
    }
}

// At namespace scope, where a lambda without captures can use it.
DRIVER_OBJECT gSecondLoaded = {sizeof(DRIVER_OBJECT), nullptr};

// Each lambda prepares its own arguments on every call, so the repeat starts afresh and depends on
// nothing from the failed attempt.
INSTANTIATE_TEST_SUITE_P(
    Operations, InjectionPointTest,
    ::testing::Values(
        InjectionCase{"WdfDriverCreate",
                      [](WDFDEVICE) {
                          WDF_DRIVER_CONFIG config;
                          WDF_DRIVER_CONFIG_INIT(&config, nullptr);
                          // The fixture's driver already exists, which alone would give
                          // STATUS_INVALID_DEVICE_STATE. Getting the injected status instead shows
                          // that injection is looked at before that check.
                          return WdfDriverCreate(&gSecondLoaded, nullptr, nullptr, &config, nullptr);
                      },
                      false},  // a second driver is never allowed
        InjectionCase{"WdfDeviceCreate",
                      [](WDFDEVICE) {
                          // A new init for each call, because a consumed one would be refused on
                          // the repeat.
                          WDFDEVICE_INIT init;
                          PWDFDEVICE_INIT pointer = &init;
                          WDFDEVICE device = nullptr;
                          return WdfDeviceCreate(&pointer, WDF_NO_OBJECT_ATTRIBUTES, &device);
                      }},
        InjectionCase{"WdfDeviceInitAssignSDDLString",
                      [](WDFDEVICE) {
                          WDFDEVICE_INIT init;
                          WCHAR text[] = L"D:P";
                          // The length covers the three characters without the terminating null.
                          UNICODE_STRING sddl = {3 * sizeof(WCHAR), sizeof(text), text};
                          return WdfDeviceInitAssignSDDLString(&init, &sddl);
                      }},
        InjectionCase{"WdfDeviceCreateDeviceInterface",
                      [](WDFDEVICE device) { return WdfDeviceCreateDeviceInterface(device, &kInterfaceA, nullptr); }},
        InjectionCase{"WdfFdoQueryForInterface",
                      [](WDFDEVICE device) {
                          uint8_t buffer[80] = {};
                          // The header is left zeroed here; size and version travel as arguments.
                          // On the repeat, FakeLower answers with its default success.
                          return WdfFdoQueryForInterface(device, &kInterfaceB, reinterpret_cast<PINTERFACE>(buffer),
                                                         80, 1, nullptr);
                      }},
        InjectionCase{"WdfDeviceAssignS0IdleSettings",
                      [](WDFDEVICE device) {
                          WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
                          WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
                          return WdfDeviceAssignS0IdleSettings(device, &idle);
                      }},
        InjectionCase{"WdfMemoryCreate",
                      [](WDFDEVICE device) {
                          WDF_OBJECT_ATTRIBUTES attributes;
                          WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                          // The device becomes the parent, so the memory object made by the
                          // successful repeat is deleted along with it and needs no cleanup here.
                          attributes.ParentObject = O(device);
                          WDFMEMORY memory = nullptr;
                          return WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 32, &memory, nullptr);
                      }},
        InjectionCase{"WdfMemoryCreatePreallocated",
                      [](WDFDEVICE device) {
                          // Static because the memory object wraps this buffer instead of
                          // allocating its own, and it lives on after the lambda returns.
                          static uint8_t buffer[4];
                          WDF_OBJECT_ATTRIBUTES attributes;
                          WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                          attributes.ParentObject = O(device);
                          WDFMEMORY memory = nullptr;
                          return WdfMemoryCreatePreallocated(&attributes, buffer, sizeof(buffer), &memory);
                      }},
        InjectionCase{"WdfCollectionCreate",
                      [](WDFDEVICE device) {
                          WDF_OBJECT_ATTRIBUTES attributes;
                          WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                          // As with the memory objects, the device owns the collection that the
                          // repeat creates.
                          attributes.ParentObject = O(device);
                          WDFCOLLECTION collection = nullptr;
                          return WdfCollectionCreate(&attributes, &collection);
                      }},
        InjectionCase{"WdfCollectionAdd",
                      [](WDFDEVICE device) {
                          WDF_OBJECT_ATTRIBUTES attributes;
                          WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                          attributes.ParentObject = O(device);
                          WDFCOLLECTION collection = nullptr;
                          // The injection is armed for WdfCollectionAdd alone, so creating the
                          // collection succeeds and the failure falls on the add.
                          NTSTATUS status = WdfCollectionCreate(&attributes, &collection);
                          if (!NT_SUCCESS(status)) return status;
                          // The device itself serves as the item, which saves creating another
                          // object that would upset the object count. The status is kept in a
                          // variable so that it survives the deletion that follows.
                          status = WdfCollectionAdd(collection, O(device));
                          WdfObjectDelete(O(collection));  // leaves the object count as it was
                          return status;
                      }}),
    [](const auto& info) { return std::string(info.param.operation); });

}  // namespace
