// The connector manager: device initialization, connector configuration checks, the nine
// reports with their recorded arguments and the view they build, injected failures, and role
// requests delivered from the manager's own lane and serialized per connector.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/ucmcx.h"
#include "platform/wdf.h"

namespace {

namespace ucm = platform::ucm;

// Typed context that NewDevice names when it makes a device. The tests do not read its field,
// because the type only has to give the device a context of its own kind.
struct UCM_TEST_DEVICE {
    ULONG Value;
};
WDF_DECLARE_CONTEXT_TYPE(UCM_TEST_DEVICE)

struct UCM_TEST_CONNECTOR {
    // The creation test expects this to read 0 right after UcmConnectorCreate, so a new
    // connector's context has to start zero-filled.
    ULONG Marker;
    ULONG Spare[3];
};
WDF_DECLARE_CONTEXT_TYPE(UCM_TEST_CONNECTOR)

// What the role callbacks saw.
struct RoleCall {
    // Together with Data and Role this identifies a delivery. Role holds a data role or a power
    // role depending on Data, and the two enumerations overlap: 2 is Dfp when Data is true and
    // Source when it is false.
    UCMCONNECTOR Connector = nullptr;
    bool Data = false;
    ULONG Role = 0;
    // Taken inside the callback, so the threaded test can tell whether all the deliveries came
    // from one thread and whether that thread differs from the test's own.
    std::thread::id Thread;
};
// Guards gCalls, which is appended to on whatever thread runs the role callbacks. In threaded mode
// that is not the test's thread.
std::mutex gCallsLock;
std::vector<RoleCall> gCalls;
// What EvtTestSetDataRole and EvtTestSetPowerRole return. A success or STATUS_PENDING leaves the
// swap waiting for a direction report, while a failure status ends it at once. SetUp restores it
// so that one test's choice does not reach the next.
NTSTATUS gRoleStatus = STATUS_SUCCESS;
// The callbacks report the requested role as the outcome before they return.
bool gConfirmInside = false;

// The lock is released when this returns, so a callback that goes on to report an outcome calls
// into the manager without holding gCallsLock.
void Log(UCMCONNECTOR connector, bool data, ULONG role) {
    std::lock_guard<std::mutex> guard(gCallsLock);
    gCalls.push_back(RoleCall{connector, data, role, std::this_thread::get_id()});
}

NTSTATUS EvtTestSetDataRole(UCMCONNECTOR Connector, UCM_TYPE_C_DATA_ROLE DataRole) {
    Log(Connector, true, DataRole);
    // The report is made while the manager is still waiting for this callback to return, so the
    // outcome arrives before the callback's own status does. The manager has to accept that order
    // and must not leave the swap pending afterwards.
    if (gConfirmInside) (void)UcmConnectorDataDirectionChanged(Connector, TRUE, DataRole);
    return gRoleStatus;
}

NTSTATUS EvtTestSetPowerRole(UCMCONNECTOR Connector, UCM_POWER_ROLE PowerRole) {
    Log(Connector, false, PowerRole);
    if (gConfirmInside) (void)UcmConnectorPowerDirectionChanged(Connector, TRUE, PowerRole);
    return gRoleStatus;
}

// Confirms the requested role at once, the way a driver does when the port already has it.
NTSTATUS EvtConfirmDataRole(UCMCONNECTOR Connector, UCM_TYPE_C_DATA_ROLE DataRole) {
    // Unlike EvtTestSetDataRole, this ignores gConfirmInside and gRoleStatus, so a test can
    // install it on one connector without changing the shared settings.
    Log(Connector, true, DataRole);
    (void)UcmConnectorDataDirectionChanged(Connector, TRUE, DataRole);
    return STATUS_SUCCESS;
}

// The three configuration records of one connector, filled the way the driver fills them.
struct ConnectorConfigs {
    UCM_CONNECTOR_CONFIG Config{};
    UCM_CONNECTOR_TYPEC_CONFIG TypeC{};
    UCM_CONNECTOR_PD_CONFIG Pd{};

    // Builds a configuration that UcmConnectorCreate accepts as it stands. Tests then change
    // single fields, so that a refusal can be traced to the field they changed.
    explicit ConnectorConfigs(ULONGLONG id) {
        Config.Size = sizeof(Config);
        Config.ConnectorId = id;
        // Config points at the sibling members of this same object. A member-wise copy would still
        // point into the source object, which is why copying is deleted below.
        Config.TypeCConfig = &TypeC;
        Config.PdConfig = &Pd;
        TypeC.Size = sizeof(TypeC);
        TypeC.IsSupported = TRUE;
        TypeC.SupportedOperatingModes = UcmTypeCOperatingModeDrp;
        // The three low bits. The refusal test uses 8, the next bit up, as a capability the
        // manager does not know.
        TypeC.SupportedPowerSourcingCapabilities = 7;
        TypeC.EvtSetDataRole = EvtTestSetDataRole;
        Pd.Size = sizeof(Pd);
        Pd.IsSupported = TRUE;
        // Both power roles together: Sink is 1 and Source is 2, so 3 allows either. A value of 0
        // is refused when the connector is created.
        Pd.SupportedPowerRoles = 3;
        Pd.EvtSetPowerRole = EvtTestSetPowerRole;
    }
    ConnectorConfigs(const ConnectorConfigs&) = delete;
    ConnectorConfigs& operator=(const ConnectorConfigs&) = delete;
};

// Fixture for the connector manager tests. It collects verifier messages instead of letting them
// end the run, and a test that provokes one has to take it with TakeViolations or
// ExpectOneViolation, or TearDown fails the test.
class UcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before Start, so that a violation raised while resetting or while making the
        // driver and device is collected too.
        platform::SetVerifierHandler([this](const std::string& m) { violations.push_back(m); });
        Start(platform::RunMode::Deterministic);
        // The globals belong to the test program and not to the platform, so platform::Reset does
        // not clear them and it has to be done here.
        std::lock_guard<std::mutex> guard(gCallsLock);
        gCalls.clear();
        gRoleStatus = STATUS_SUCCESS;
        gConfirmInside = false;
    }
    void TearDown() override {
        // The streamed message is evaluated only when the expectation fails, which means the list
        // has an element and front() is valid.
        EXPECT_TRUE(violations.empty()) << "first unexpected violation: " << violations.front();
        // Listeners survive platform::Reset, and the tests' listeners capture locals by reference.
        // Clearing them here keeps one from being called after its test returned early and its
        // locals are gone.
        ucm::SetReportListener(nullptr);
        ucm::SetRoleRequestListener(nullptr);
        platform::Reset(platform::RunMode::Deterministic);
        // The handler captures this fixture, so it has to be removed before the fixture is
        // destroyed. It goes after the Reset, because Reset may still report through it.
        platform::SetVerifierHandler(nullptr);
    }

    void Start(platform::RunMode mode) {
        // Resetting drops the driver and device of an earlier Start, so both members have to be
        // made again. Handles kept from before the call must not be used.
        platform::Reset(mode);
        driver = platform::CreateTestDriver();
        ASSERT_NE(driver, nullptr);
        device = NewDevice();
    }
    WDFDEVICE NewDevice() {
        WDFDEVICE d = platform::CreateTestDevice(driver, WDF_GET_CONTEXT_TYPE_INFO(UCM_TEST_DEVICE));
        // An expectation and not an assertion, because a gtest ASSERT can only return from a
        // function with no return value. A failure is noted and the null handle is passed on to
        // the caller.
        EXPECT_NE(d, nullptr);
        return d;
    }
    // Leaves the device uninitialized when the call fails, so tests can call it again on the same
    // device after an injected failure.
    static NTSTATUS Initialize(WDFDEVICE d) {
        UCM_MANAGER_CONFIG config;
        UCM_MANAGER_CONFIG_INIT(&config);
        return UcmInitializeDevice(d, &config);
    }
    // Creates a connector that is expected to succeed, on d or, when d is null, on the fixture's
    // device. Tests that expect a refusal call UcmConnectorCreate themselves, since a failure here
    // is recorded as a test failure and returns null.
    UCMCONNECTOR Create(ConnectorConfigs& configs, WDFDEVICE d = nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UCM_TEST_CONNECTOR);
        // The parent has to be the same device that is passed to UcmConnectorCreate, so the choice
        // between d and the fixture's device is made the same way in both places.
        attributes.ParentObject = reinterpret_cast<WDFOBJECT>(d != nullptr ? d : device);
        UCMCONNECTOR connector = nullptr;
        EXPECT_EQ(UcmConnectorCreate(d != nullptr ? d : device, &configs.Config, &attributes, &connector),
                  STATUS_SUCCESS);
        return connector;
    }
    // The records are locals that end with this call, so whatever the tests later read about the
    // connector must come from what the manager kept. It can be used once per device, because a
    // second initialization is refused.
    UCMCONNECTOR InitializeAndCreate(ULONGLONG id) {
        EXPECT_EQ(Initialize(device), STATUS_SUCCESS);
        ConnectorConfigs configs(id);
        return Create(configs);
    }
    // The violations seen so far, forgotten once taken.
    std::vector<std::string> TakeViolations() {
        std::vector<std::string> taken;
        // Swapping leaves the member empty, which is what lets TearDown accept a test that
        // provoked violations on purpose.
        taken.swap(violations);
        return taken;
    }
    void ExpectOneViolation(const std::string& fragment) {
        auto taken = TakeViolations();
        // Stops before taken[0] is read when nothing was reported. The count must be exactly one,
        // so a misuse reported twice fails as well.
        ASSERT_EQ(taken.size(), 1u) << "expected one violation containing: " << fragment;
        EXPECT_NE(taken[0].find(fragment), std::string::npos) << taken[0];
    }

    WDFDRIVER driver = nullptr;
    WDFDEVICE device = nullptr;
    std::vector<std::string> violations;
};

// Compares field by field, so that a failure names the field that differs instead of only saying
// that two views are unequal.
void ExpectSameView(const ucm::ConnectorView& actual, const ucm::ConnectorView& expected) {
    EXPECT_EQ(actual.Attached, expected.Attached);
    EXPECT_EQ(actual.Partner, expected.Partner);
    EXPECT_EQ(actual.CurrentAdvertisement, expected.CurrentAdvertisement);
    EXPECT_EQ(actual.ChargingState, expected.ChargingState);
    EXPECT_EQ(actual.PdConnState, expected.PdConnState);
    EXPECT_EQ(actual.Rdo, expected.Rdo);
    EXPECT_EQ(actual.SourceCaps, expected.SourceCaps);
    EXPECT_EQ(actual.PartnerSourceCaps, expected.PartnerSourceCaps);
    EXPECT_EQ(actual.DataRole, expected.DataRole);
    EXPECT_EQ(actual.PowerRole, expected.PowerRole);
}

// Compares the arguments of a report (not its sequence, time or connector).
void ExpectSameArguments(const ucm::Report& actual, const ucm::Report& expected) {
    // Function and Status are compared along with the arguments. An expected report that leaves
    // Status alone therefore relies on the default of ucm::Report being STATUS_SUCCESS.
    EXPECT_EQ(actual.Function, expected.Function);
    EXPECT_EQ(actual.Status, expected.Status);
    // Presence is asserted first, since the block below dereferences both optionals after testing
    // only the expected one. The assertion leaves this helper but not the calling test.
    ASSERT_EQ(actual.Attach.has_value(), expected.Attach.has_value());
    if (expected.Attach) {
        EXPECT_EQ(actual.Attach->Size, expected.Attach->Size);
        EXPECT_EQ(actual.Attach->Partner, expected.Attach->Partner);
        EXPECT_EQ(actual.Attach->CurrentAdvertisement, expected.Attach->CurrentAdvertisement);
        EXPECT_EQ(actual.Attach->ChargingState, expected.Attach->ChargingState);
    }
    ASSERT_EQ(actual.PdConnState.has_value(), expected.PdConnState.has_value());
    if (expected.PdConnState) {
        EXPECT_EQ(actual.PdConnState->Size, expected.PdConnState->Size);
        EXPECT_EQ(actual.PdConnState->PdConnState, expected.PdConnState->PdConnState);
        EXPECT_EQ(actual.PdConnState->Rdo.Ul, expected.PdConnState->Rdo.Ul);
        EXPECT_EQ(actual.PdConnState->ChargingState, expected.PdConnState->ChargingState);
    }
    // Value, Success and Role are optional, so equality also demands that an argument the function
    // does not have stays empty in the record.
    EXPECT_EQ(actual.Value, expected.Value);
    EXPECT_EQ(actual.Success, expected.Success);
    EXPECT_EQ(actual.Role, expected.Role);
    EXPECT_EQ(actual.Pdos, expected.Pdos);
}

// The status the last report was recorded with: the direction reports return nothing.
NTSTATUS LastReportStatus() {
    auto reports = ucm::Reports();
    // With no report at all this gives a failure status, so a direction report that was never
    // recorded cannot pass for a successful one.
    return reports.empty() ? STATUS_UNSUCCESSFUL : reports.back().Status;
}

// One row per report function: how to call it, what must be recorded, what the view becomes.
struct ReportCase {
    // Serves as the expected name in the record and also as the key for platform::FailCall, so it
    // has to match the reported function name exactly.
    const char* Function;
    std::function<NTSTATUS(UCMCONNECTOR)> Call;
    // Fills in a default report. Only the arguments need to be set, because the test sets Function
    // and, for an injected failure, Status.
    std::function<void(ucm::Report&)> Expected;
    // Applies the report's effect to a default view, so it describes a connector that has had no
    // other report. It does not fit a connector that already has some state.
    std::function<void(ucm::ConnectorView&)> View;
};

// The single table behind the recording, ordering and failure tests. A row added here is picked up
// by all three. Calls pass named constants where they exist while the expectations mostly use
// plain numbers, so the numeric values of the enumerations are checked as well.
std::vector<ReportCase> ReportCases() {
    return {
        {"UcmConnectorTypeCAttach",
         [](UCMCONNECTOR c) {
             // The leading 16 is the record's Size field, and the manager refuses the attach when
             // it is anything else.
             UCM_CONNECTOR_TYPEC_ATTACH_PARAMS p{16, UcmTypeCPartnerDfp, UcmTypeCCurrent1500mA,
                                                 UcmChargingStateNominalCharging};
             return UcmConnectorTypeCAttach(c, &p);
         },
         [](ucm::Report& r) {
             r.Attach = UCM_CONNECTOR_TYPEC_ATTACH_PARAMS{16, UcmTypeCPartnerDfp, UcmTypeCCurrent1500mA,
                                                          UcmChargingStateNominalCharging};
         },
         [](ucm::ConnectorView& v) {
             // Attaching sets four fields of the view at once. UcmTypeCPartnerDfp,
             // UcmTypeCCurrent1500mA and UcmChargingStateNominalCharging all happen to be 2, so
             // this row alone would not notice two of them being swapped.
             v.Attached = true;
             v.Partner = 2;
             v.CurrentAdvertisement = 2;
             v.ChargingState = 2;
         }},
        {"UcmConnectorTypeCDetach", [](UCMCONNECTOR c) { return UcmConnectorTypeCDetach(c); },
         [](ucm::Report&) {}, [](ucm::ConnectorView&) {}},
        {"UcmConnectorTypeCCurrentAdChanged",
         [](UCMCONNECTOR c) { return UcmConnectorTypeCCurrentAdChanged(c, UcmTypeCCurrent3000mA); },
         [](ucm::Report& r) { r.Value = 4; }, [](ucm::ConnectorView& v) { v.CurrentAdvertisement = 4; }},
        {"UcmConnectorChargingStateChanged",
         [](UCMCONNECTOR c) { return UcmConnectorChargingStateChanged(c, UcmChargingStateNominalCharging); },
         [](ucm::Report& r) { r.Value = 2; }, [](ucm::ConnectorView& v) { v.ChargingState = 2; }},
        {"UcmConnectorPdConnectionStateChanged",
         [](UCMCONNECTOR c) {
             // The request object is a union-like record filled through its first member, and the
             // same 32 bits are expected back through Rdo.Ul and in the view's Rdo.
             UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS p{16, UcmPdConnStateNegotiationSucceeded, {0x1304B15E},
                                                          UcmChargingStateNominalCharging};
             return UcmConnectorPdConnectionStateChanged(c, &p);
         },
         [](ucm::Report& r) {
             r.PdConnState = UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS{16, UCM_PD_CONN_STATE(3), {0x1304B15E},
                                                                        UCM_CHARGING_STATE(2)};
         },
         [](ucm::ConnectorView& v) {
             // This report carries a charging state too, so it changes the same view field that an
             // attach and UcmConnectorChargingStateChanged change.
             v.PdConnState = 3;
             v.Rdo = 0x1304B15E;
             v.ChargingState = 2;
         }},
        {"UcmConnectorDataDirectionChanged",
         [](UCMCONNECTOR c) {
             UcmConnectorDataDirectionChanged(c, TRUE, UcmTypeCDataRoleDfp);
             // The call returns nothing, so the status is read back from the record it has just
             // made. An injected failure becomes visible to the caller of the row only this way.
             return LastReportStatus();
         },
         [](ucm::Report& r) {
             r.Success = true;
             r.Role = 2;
         },
         [](ucm::ConnectorView& v) { v.DataRole = 2; }},
        {"UcmConnectorPowerDirectionChanged",
         // A failed swap still reports the role the connector now has.
         [](UCMCONNECTOR c) {
             UcmConnectorPowerDirectionChanged(c, FALSE, UcmPowerRoleSink);
             return LastReportStatus();
         },
         [](ucm::Report& r) {
             // Success is false, yet the role is still recorded and still reaches the view. The
             // view follows the role that was reported and not whether the swap worked.
             r.Success = false;
             r.Role = 1;
         },
         [](ucm::ConnectorView& v) { v.PowerRole = 1; }},
        {"UcmConnectorPdPartnerSourceCaps",
         [](UCMCONNECTOR c) {
             // Three objects with the matching count. The record and the view hold them as plain
             // 32-bit values in the same order.
             UCM_PD_POWER_DATA_OBJECT pdos[] = {{0x0001912C}, {0x0002D12C}, {0x0004B12C}};
             return UcmConnectorPdPartnerSourceCaps(c, pdos, 3);
         },
         [](ucm::Report& r) { r.Pdos = {0x0001912C, 0x0002D12C, 0x0004B12C}; },
         [](ucm::ConnectorView& v) { v.PartnerSourceCaps = {0x0001912C, 0x0002D12C, 0x0004B12C}; }},
        {"UcmConnectorPdSourceCaps",
         [](UCMCONNECTOR c) {
             // The local port's own capabilities go to SourceCaps, apart from PartnerSourceCaps in
             // the previous row. Using different values in the two rows exposes a mix-up.
             UCM_PD_POWER_DATA_OBJECT pdos[] = {{0x0001905A}};
             return UcmConnectorPdSourceCaps(c, pdos, 1);
         },
         [](ucm::Report& r) { r.Pdos = {0x0001905A}; },
         [](ucm::ConnectorView& v) { v.SourceCaps = {0x0001905A}; }},
    };
}

// ---- Device initialization -----------------------------------------------------------------

TEST_F(UcmTest, InitializeDeviceOnceWithASizedConfiguration) {
    UCM_MANAGER_CONFIG config;
    // Fills the record with non-zero bytes first, so the Size check below can pass only if the
    // initializer really wrote the field.
    std::memset(&config, 0xCC, sizeof(config));
    UCM_MANAGER_CONFIG_INIT(&config);
    EXPECT_EQ(config.Size, sizeof(UCM_MANAGER_CONFIG));

    EXPECT_FALSE(ucm::DeviceInitialized(device));
    EXPECT_EQ(UcmInitializeDevice(device, &config), STATUS_SUCCESS);
    EXPECT_TRUE(ucm::DeviceInitialized(device));

    // Repeating the call is both a failure status and a verifier violation. The violation has to
    // be taken here, or it would be counted with the next one.
    EXPECT_EQ(UcmInitializeDevice(device, &config), STATUS_INVALID_DEVICE_STATE);
    ExpectOneViolation("is already initialized for the connector manager");

    // A fresh device, because on the first one the refusal could come from its already being
    // initialized and not from the missing Size.
    WDFDEVICE other = NewDevice();
    UCM_MANAGER_CONFIG unsized{};
    EXPECT_EQ(UcmInitializeDevice(other, &unsized), STATUS_INVALID_PARAMETER);
    ExpectOneViolation("UCM_MANAGER_CONFIG has Size 0, expected 4");
    EXPECT_FALSE(ucm::DeviceInitialized(other));
}

TEST_F(UcmTest, InitializeDeviceTakesAnInjectedFailure) {
    platform::FailCall("UcmInitializeDevice", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Initialize(device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(ucm::DeviceInitialized(device));
    // This succeeds only if the failed attempt left no trace. Had the device been marked as
    // initialized, the answer would be STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(Initialize(device), STATUS_SUCCESS);
}

// ---- Connector creation --------------------------------------------------------------------

TEST_F(UcmTest, ConnectorKeepsItsIdentifierConfigurationAndCallbacks) {
    UCMCONNECTOR connector = InitializeAndCreate(0x0101);
    ASSERT_NE(connector, nullptr);

    auto connectors = ucm::Connectors();
    ASSERT_EQ(connectors.size(), 1u);
    const auto& info = connectors[0];
    EXPECT_EQ(info.Handle, connector);
    EXPECT_EQ(info.Device, device);
    EXPECT_EQ(info.ConnectorId, 0x0101u);
    // The sizes are written as numbers to fix the layout with 8-byte pointers. Here a 4-byte Size,
    // 4 bytes of padding, an 8-byte identifier and two pointers make 32.
    EXPECT_EQ(info.Config.Size, 32u);
    EXPECT_EQ(info.Config.ConnectorId, 0x0101u);
    EXPECT_EQ(info.TypeC.Size, 32u);
    EXPECT_EQ(info.TypeC.IsSupported, TRUE);
    // UcmTypeCOperatingModeDrp as a number, so the constant's value is checked together with the
    // copy.
    EXPECT_EQ(info.TypeC.SupportedOperatingModes, 4u);
    EXPECT_EQ(info.TypeC.SupportedPowerSourcingCapabilities, 7u);
    EXPECT_EQ(info.TypeC.AudioAccessoryCapable, FALSE);
    EXPECT_EQ(info.TypeC.EvtSetDataRole, &EvtTestSetDataRole);
    EXPECT_EQ(info.Pd.Size, 24u);
    EXPECT_EQ(info.Pd.IsSupported, TRUE);
    EXPECT_EQ(info.Pd.SupportedPowerRoles, 3u);
    EXPECT_EQ(info.Pd.EvtSetPowerRole, &EvtTestSetPowerRole);

    // The connector carries the typed context it was created with, zero-filled.
    auto* context = WdfObjectGetTypedContext(connector, UCM_TEST_CONNECTOR);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Marker, 0u);

    // A fresh connector's view is all defaults.
    auto view = ucm::View(0x0101);
    ASSERT_TRUE(view.has_value());
    ExpectSameView(*view, ucm::ConnectorView{});
}

TEST_F(UcmTest, ConnectorBelongsToTheFrameworkAndDiesWithItsDevice) {
    UCMCONNECTOR connector = InitializeAndCreate(7);
    // The delete is expected to be refused: it raises a violation and the connector stays in the
    // list. Its lifetime ends with the device and not through the driver.
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(connector));
    ExpectOneViolation("belongs to the framework");
    ASSERT_EQ(ucm::Connectors().size(), 1u);

    UCM_CONNECTOR_TYPEC_ATTACH_PARAMS params{16, UCM_TYPEC_PARTNER(0), UCM_TYPEC_CURRENT(1), UCM_CHARGING_STATE(0)};
    // Gives the view a state that differs from the default, so the check after the removal can
    // tell a kept view from a fresh one.
    ASSERT_EQ(UcmConnectorTypeCAttach(connector, &params), STATUS_SUCCESS);
    platform::RemoveTestDevice(device);
    EXPECT_TRUE(ucm::Connectors().empty());
    // The last view stays readable after the connector is gone.
    auto view = ucm::View(7);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->Attached);

    // A report on the deleted connector is a misuse and is not recorded.
    size_t before = ucm::Reports().size();
    EXPECT_EQ(UcmConnectorTypeCDetach(connector), STATUS_INVALID_HANDLE);
    ExpectOneViolation("was used after it was deleted");
    EXPECT_EQ(ucm::Reports().size(), before);
}

TEST_F(UcmTest, CreateRefusesBadConfigurations) {
    // Each row takes the valid records, damages one thing and names the text the verifier must
    // print. Keeping to one change matters, since the test expects exactly one violation per row.
    struct Case {
        const char* Name;
        std::function<void(ConnectorConfigs&)> Spoil;
        const char* Violation;
    };
    const Case cases[] = {
        {"connector size", [](ConnectorConfigs& c) { c.Config.Size = 28; },
         "UCM_CONNECTOR_CONFIG has Size 28, expected 32"},
        {"no Type-C record", [](ConnectorConfigs& c) { c.Config.TypeCConfig = nullptr; },
         "the connector has no Type-C configuration"},
        {"Type-C size", [](ConnectorConfigs& c) { c.TypeC.Size = 24; },
         "UCM_CONNECTOR_TYPEC_CONFIG has Size 24, expected 32"},
        {"Type-C unsupported", [](ConnectorConfigs& c) { c.TypeC.IsSupported = FALSE; },
         "Type-C is not supported"},
        {"no operating mode", [](ConnectorConfigs& c) { c.TypeC.SupportedOperatingModes = 0; },
         "SupportedOperatingModes 0x0 is not"},
        {"unknown operating mode", [](ConnectorConfigs& c) { c.TypeC.SupportedOperatingModes = 0x9; },
         "SupportedOperatingModes 0x9 is not"},
        {"unknown sourcing current", [](ConnectorConfigs& c) { c.TypeC.SupportedPowerSourcingCapabilities = 8; },
         "SupportedPowerSourcingCapabilities 0x8 names unknown"},
        {"PD size", [](ConnectorConfigs& c) { c.Pd.Size = 20; }, "UCM_CONNECTOR_PD_CONFIG has Size 20, expected 24"},
        {"PD without roles", [](ConnectorConfigs& c) { c.Pd.SupportedPowerRoles = 0; },
         "SupportedPowerRoles 0x0 is not"},
    };
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ConnectorConfigs configs(1);
        c.Spoil(configs);
        // Starts from a handle that is not null, so the check for null below proves that the
        // refused call cleared the output itself. It is never used as a connector.
        UCMCONNECTOR connector = reinterpret_cast<UCMCONNECTOR>(1);
        EXPECT_EQ(UcmConnectorCreate(device, &configs.Config, WDF_NO_OBJECT_ATTRIBUTES, &connector),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(connector, nullptr);
        // Also empties the list, so the next row starts with no violations and its own count of
        // one holds.
        ExpectOneViolation(c.Violation);
        EXPECT_TRUE(ucm::Connectors().empty());
    }
}

TEST_F(UcmTest, CreateAcceptsMissingPdAndNullRoleCallbacks) {
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    ConnectorConfigs configs(3);
    // A connector without a PD record is valid, and so is a missing role callback. Neither shows
    // at creation, only later as STATUS_NOT_SUPPORTED when a role is requested.
    configs.Config.PdConfig = nullptr;
    configs.TypeC.EvtSetDataRole = nullptr;
    ASSERT_NE(Create(configs), nullptr);
    auto connectors = ucm::Connectors();
    ASSERT_EQ(connectors.size(), 1u);
    EXPECT_EQ(connectors[0].TypeC.EvtSetDataRole, nullptr);
    EXPECT_EQ(connectors[0].Pd.Size, 0u);  // no PD record was given
}

TEST_F(UcmTest, CreateRequiresAnInitializedDevice) {
    // The records are valid, so the refusal can only come from the device not having been
    // initialized.
    ConnectorConfigs configs(1);
    UCMCONNECTOR connector = nullptr;
    EXPECT_EQ(UcmConnectorCreate(device, &configs.Config, WDF_NO_OBJECT_ATTRIBUTES, &connector),
              STATUS_INVALID_DEVICE_STATE);
    ExpectOneViolation("was not initialized with UcmInitializeDevice");
    EXPECT_EQ(connector, nullptr);
}

TEST_F(UcmTest, CreateRefusesASecondConnectorWithTheSameIdentifierOnTheDevice) {
    ASSERT_NE(InitializeAndCreate(0x0100), nullptr);
    ConnectorConfigs same(0x0100);
    UCMCONNECTOR connector = nullptr;
    // A duplicate identifier is an ordinary failure that a driver can handle, so unlike a
    // malformed record it must raise no violation.
    EXPECT_EQ(UcmConnectorCreate(device, &same.Config, WDF_NO_OBJECT_ATTRIBUTES, &connector),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(connector, nullptr);
    EXPECT_TRUE(TakeViolations().empty());

    ConnectorConfigs next(0x0101);
    EXPECT_NE(Create(next), nullptr);
    // Another device may use the same identifiers.
    WDFDEVICE other = NewDevice();
    ASSERT_EQ(Initialize(other), STATUS_SUCCESS);
    ConnectorConfigs elsewhere(0x0100);
    EXPECT_NE(Create(elsewhere, other), nullptr);
    // Identifiers 0x0100 and 0x0101 on the first device and 0x0100 on the second. The refused
    // duplicate added nothing.
    EXPECT_EQ(ucm::Connectors().size(), 3u);
}

TEST_F(UcmTest, CreateTakesAnInjectedFailure) {
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    platform::FailCall("UcmConnectorCreate", STATUS_INSUFFICIENT_RESOURCES);
    ConnectorConfigs configs(1);
    UCMCONNECTOR connector = nullptr;
    EXPECT_EQ(UcmConnectorCreate(device, &configs.Config, WDF_NO_OBJECT_ATTRIBUTES, &connector),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(connector, nullptr);
    EXPECT_TRUE(ucm::Connectors().empty());
}

// ---- Reports -------------------------------------------------------------------------------

TEST_F(UcmTest, EveryReportIsRecordedWithItsArgumentsAndUpdatesTheView) {
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    auto cases = ReportCases();
    uint64_t seq = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Function);
        // Each row gets a connector of its own, numbered 0x10, 0x11 and so on. The expected view
        // starts from the defaults, so effects of earlier rows must not be in it.
        ULONGLONG id = 0x10 + i;
        ConnectorConfigs configs(id);
        UCMCONNECTOR connector = Create(configs);
        // Moves the clock between rows, so a report stamped with the time of an earlier row would
        // not match NowUs below.
        platform::AdvanceTime(100);

        EXPECT_EQ(cases[i].Call(connector), STATUS_SUCCESS);

        ASSERT_FALSE(ucm::Reports().empty());
        const ucm::Report& actual = ucm::Reports().back();
        ucm::Report expected;
        expected.Function = cases[i].Function;
        cases[i].Expected(expected);
        ExpectSameArguments(actual, expected);
        EXPECT_EQ(actual.Connector, connector);
        EXPECT_EQ(actual.ConnectorId, id);
        EXPECT_EQ(actual.TimeUs, platform::NowUs());
        // With seq starting at 0 the first number has to be at least 1, and each later one has to
        // be larger than the one before.
        EXPECT_GT(actual.Seq, seq);
        seq = actual.Seq;

        ucm::ConnectorView view;
        cases[i].View(view);
        auto actualView = ucm::View(id);
        ASSERT_TRUE(actualView.has_value());
        ExpectSameView(*actualView, view);
    }
    // One record for each call and none for creating connectors.
    EXPECT_EQ(ucm::Reports().size(), cases.size());
}

TEST_F(UcmTest, ReportsAreKeptInCallOrder) {
    UCMCONNECTOR connector = InitializeAndCreate(1);
    auto cases = ReportCases();
    // All rows run on one connector here. Their combined effect on the view does not matter, since
    // only the order and numbering are checked.
    for (auto& c : cases) ASSERT_EQ(c.Call(connector), STATUS_SUCCESS);
    const auto& reports = ucm::Reports();
    ASSERT_EQ(reports.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reports[i].Function, cases[i].Function);
        // Sequence numbers must have no gaps: with nine rows the last report carries the first
        // one's number plus 8.
        EXPECT_EQ(reports[i].Seq, reports[0].Seq + i);
    }
    ucm::ClearReports();
    EXPECT_TRUE(ucm::Reports().empty());
}

TEST_F(UcmTest, InjectedFailuresAreReturnedRecordedAndLeaveTheViewAlone) {
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    auto cases = ReportCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Function);
        ULONGLONG id = 0x20 + i;
        ConnectorConfigs configs(id);
        UCMCONNECTOR connector = Create(configs);
        // Everything a report could touch is set first, so that a stray change shows.
        UCM_CONNECTOR_TYPEC_ATTACH_PARAMS attach{16, UCM_TYPEC_PARTNER(1), UCM_TYPEC_CURRENT(1), UCM_CHARGING_STATE(0)};
        UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS pd{16, UCM_PD_CONN_STATE(2), {0x13016864}, UCM_CHARGING_STATE(0)};
        UCM_PD_POWER_DATA_OBJECT pdos[] = {{0x1234}};
        ASSERT_EQ(UcmConnectorTypeCAttach(connector, &attach), STATUS_SUCCESS);
        ASSERT_EQ(UcmConnectorPdConnectionStateChanged(connector, &pd), STATUS_SUCCESS);
        ASSERT_EQ(UcmConnectorPdSourceCaps(connector, pdos, 1), STATUS_SUCCESS);
        ASSERT_EQ(UcmConnectorPdPartnerSourceCaps(connector, pdos, 1), STATUS_SUCCESS);
        // The roles set here are the opposite of the table's: Ufp is 1 where its row reports 2,
        // and Source is 2 where its row reports 1. The attach and capability values also differ
        // from the rows', so a failed report that still changed the view would be seen.
        UcmConnectorDataDirectionChanged(connector, TRUE, UcmTypeCDataRoleUfp);
        UcmConnectorPowerDirectionChanged(connector, TRUE, UcmPowerRoleSource);
        auto before = ucm::View(id);
        ASSERT_TRUE(before.has_value());

        // Armed only after the preparing calls, because several of them are the same function as
        // the row's and would have used up the failure.
        platform::FailCall(cases[i].Function, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(cases[i].Call(connector), STATUS_DEVICE_NOT_CONNECTED);
        ucm::Report expected;
        expected.Function = cases[i].Function;
        cases[i].Expected(expected);
        // Set after the row has filled in its arguments. A failed report is recorded with the same
        // arguments as a successful one, and only the status differs.
        expected.Status = STATUS_DEVICE_NOT_CONNECTED;
        ExpectSameArguments(ucm::Reports().back(), expected);
        ExpectSameView(*ucm::View(id), *before);

        // The failure was armed for one call only.
        EXPECT_EQ(cases[i].Call(connector), STATUS_SUCCESS);
    }
}

TEST_F(UcmTest, DetachEndsTheAttachmentButKeepsTheRoles) {
    UCMCONNECTOR connector = InitializeAndCreate(5);
    UCM_CONNECTOR_TYPEC_ATTACH_PARAMS attach{16, UcmTypeCPartnerUfp, UcmTypeCCurrent3000mA,
                                             UcmChargingStateNominalCharging};
    UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS pd{16, UcmPdConnStateNegotiationSucceeded, {0x1304B15E},
                                                  UcmChargingStateNominalCharging};
    UCM_PD_POWER_DATA_OBJECT pdos[] = {{0x0001912C}, {0x0002D12C}};
    ASSERT_EQ(UcmConnectorTypeCAttach(connector, &attach), STATUS_SUCCESS);
    ASSERT_EQ(UcmConnectorPdConnectionStateChanged(connector, &pd), STATUS_SUCCESS);
    ASSERT_EQ(UcmConnectorPdSourceCaps(connector, pdos, 2), STATUS_SUCCESS);
    ASSERT_EQ(UcmConnectorPdPartnerSourceCaps(connector, pdos, 1), STATUS_SUCCESS);
    UcmConnectorDataDirectionChanged(connector, TRUE, UcmTypeCDataRoleDfp);
    UcmConnectorPowerDirectionChanged(connector, TRUE, UcmPowerRoleSource);

    ASSERT_EQ(UcmConnectorTypeCDetach(connector), STATUS_SUCCESS);

    // Starts from the defaults, so the partner, charging state, PD state, request and both
    // capability lists must all be cleared. Only the two roles are carried over.
    ucm::ConnectorView expected;
    expected.DataRole = UcmTypeCDataRoleDfp;
    expected.PowerRole = UcmPowerRoleSource;
    ExpectSameView(*ucm::View(5), expected);
}

TEST_F(UcmTest, ReportLogKeepsTheLatestAndCountsTheDropped) {
    UCMCONNECTOR connector = InitializeAndCreate(5);
    constexpr size_t kCap = ucm::kReportLogCapacity;
    // The count is compared as a difference, so drops that happened earlier do not disturb the
    // check.
    const uint64_t before = ucm::ReportsDropped();
    // Runs one time more than the capacity, because the extra report is what makes the log drop
    // its older half. With a capacity of 8, nine reports are made, 4 are dropped and 5 remain,
    // numbered 5 to 9.
    for (size_t i = 0; i <= kCap; ++i)
        ASSERT_EQ(UcmConnectorTypeCCurrentAdChanged(connector, static_cast<UCM_TYPEC_CURRENT>(i % 3 + 1)),
                  STATUS_SUCCESS);
    const auto& reports = ucm::Reports();
    ASSERT_EQ(reports.size(), kCap / 2 + 1);
    EXPECT_EQ(ucm::ReportsDropped() - before, kCap / 2);
    // Numbered from 1: the first kept is the one after the dropped half.
    EXPECT_EQ(reports.front().Seq, kCap / 2 + 1);
    EXPECT_EQ(reports.back().Seq, kCap + 1);
    EXPECT_EQ(reports.back().Function, "UcmConnectorTypeCCurrentAdChanged");
    // The last round has i equal to the capacity, so its value follows from the same formula as in
    // the loop. With a capacity of 8 that is 8 % 3 + 1 = 3.
    EXPECT_EQ(reports.back().Value, std::optional<ULONG>(kCap % 3 + 1));
}

TEST_F(UcmTest, ParameterRecordsOfTheWrongSizeAreRefused) {
    UCMCONNECTOR connector = InitializeAndCreate(9);
    UCM_CONNECTOR_TYPEC_ATTACH_PARAMS attach{12, UCM_TYPEC_PARTNER(1), UCM_TYPEC_CURRENT(1), UCM_CHARGING_STATE(0)};
    EXPECT_EQ(UcmConnectorTypeCAttach(connector, &attach), STATUS_INVALID_PARAMETER);
    ExpectOneViolation("UCM_CONNECTOR_TYPEC_ATTACH_PARAMS has Size 12, expected 16");
    // A refused report is still logged, with its status and with the arguments as they were
    // passed, including the wrong Size. This differs from a report on a deleted connector, which
    // leaves no record.
    ASSERT_EQ(ucm::Reports().size(), 1u);
    EXPECT_EQ(ucm::Reports()[0].Status, STATUS_INVALID_PARAMETER);
    ASSERT_TRUE(ucm::Reports()[0].Attach.has_value());
    EXPECT_EQ(ucm::Reports()[0].Attach->Size, 12u);

    UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS pd{0, UCM_PD_CONN_STATE(3), {0x1304B15E}, UCM_CHARGING_STATE(2)};
    EXPECT_EQ(UcmConnectorPdConnectionStateChanged(connector, &pd), STATUS_INVALID_PARAMETER);
    ExpectOneViolation("UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS has Size 0, expected 16");

    EXPECT_EQ(UcmConnectorTypeCAttach(connector, nullptr), STATUS_INVALID_PARAMETER);
    ExpectOneViolation("called without attach parameters");

    // A null array is wrong only together with a count above zero. The next test passes null with
    // a count of 0 and succeeds.
    EXPECT_EQ(UcmConnectorPdSourceCaps(connector, nullptr, 2), STATUS_INVALID_PARAMETER);
    ExpectOneViolation("2 PDOs announced without an array");

    // None of the four refused calls may have touched the view.
    ExpectSameView(*ucm::View(9), ucm::ConnectorView{});
}

TEST_F(UcmTest, CapabilityListsAreCopiedAtTheCallAndMayBeEmpty) {
    UCMCONNECTOR connector = InitializeAndCreate(2);
    UCM_PD_POWER_DATA_OBJECT pdos[] = {{0x0001912C}, {0x0002D12C}};
    ASSERT_EQ(UcmConnectorPdPartnerSourceCaps(connector, pdos, 2), STATUS_SUCCESS);
    // Overwrites the caller's array after the call. The record and the view must still show the
    // old value, so neither may keep a pointer to the array.
    pdos[0].Ul = 0xDEADBEEF;
    EXPECT_EQ(ucm::Reports().back().Pdos, (std::vector<ULONG>{0x0001912C, 0x0002D12C}));
    EXPECT_EQ(ucm::View(2)->PartnerSourceCaps, (std::vector<ULONG>{0x0001912C, 0x0002D12C}));

    // An empty list is a valid report that replaces the earlier one, so the view's list of two
    // becomes empty instead of staying as it was.
    ASSERT_EQ(UcmConnectorPdPartnerSourceCaps(connector, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(ucm::Reports().back().Pdos.empty());
    EXPECT_TRUE(ucm::View(2)->PartnerSourceCaps.empty());
}

TEST_F(UcmTest, AListenerThatReportsInTurnKeepsItsOwnReport) {
    UCMCONNECTOR connector = InitializeAndCreate(8);
    std::vector<std::string> seen;
    ucm::SetReportListener([&](const ucm::Report& r) {
        // The nested report calls this listener again before the outer call goes on. The condition
        // ends the recursion, since a detach reports nothing further. It also adds to the log
        // while r is in use, so r must stay valid when the log grows.
        if (r.Function == "UcmConnectorTypeCCurrentAdChanged") (void)UcmConnectorTypeCDetach(connector);
        seen.push_back(r.Function);  // read after the nested report
    });
    ASSERT_EQ(UcmConnectorTypeCCurrentAdChanged(connector, UcmTypeCCurrent1500mA), STATUS_SUCCESS);
    ucm::SetReportListener(nullptr);
    // The inner call finishes first, so the detach comes before the report that caused it,
    // although it was recorded second.
    EXPECT_EQ(seen, (std::vector<std::string>{"UcmConnectorTypeCDetach", "UcmConnectorTypeCCurrentAdChanged"}));
}

TEST_F(UcmTest, ReportListenerSeesEachReportOnceRecordedAndOutlivesAReset) {
    UCMCONNECTOR connector = InitializeAndCreate(8);
    std::vector<std::string> seen;
    ucm::SetReportListener([&](const ucm::Report& r) {
        // Called outside the manager's lock, after the report was recorded.
        ASSERT_FALSE(ucm::Reports().empty());
        EXPECT_EQ(ucm::Reports().back().Seq, r.Seq);
        // A report without a Value is shown as 0, which is why the detach appears as "9 0" in the
        // expected list.
        seen.push_back(r.Function + " " + std::to_string(r.ConnectorId) + " " +
                       std::to_string(r.Value.value_or(0)));
    });
    ASSERT_EQ(UcmConnectorTypeCCurrentAdChanged(connector, UcmTypeCCurrent1500mA), STATUS_SUCCESS);
    // A report that fails is passed to the listener as well, with its argument. It appears as the
    // second expected entry.
    platform::FailCall("UcmConnectorChargingStateChanged", STATUS_UNSUCCESSFUL);
    ASSERT_EQ(UcmConnectorChargingStateChanged(connector, UcmChargingStateNominalCharging), STATUS_UNSUCCESSFUL);

    platform::Reset(platform::RunMode::Deterministic);
    // The reset ended the old driver, device and connector, so the fixture's members have to be
    // replaced before InitializeAndCreate uses them.
    driver = platform::CreateTestDriver();
    device = NewDevice();
    connector = InitializeAndCreate(9);
    ASSERT_EQ(UcmConnectorTypeCDetach(connector), STATUS_SUCCESS);
    ucm::SetReportListener(nullptr);
    // Made after the listener was removed, so it must not add a fourth entry.
    ASSERT_EQ(UcmConnectorTypeCDetach(connector), STATUS_SUCCESS);

    EXPECT_EQ(seen, (std::vector<std::string>{"UcmConnectorTypeCCurrentAdChanged 8 2",
                                              "UcmConnectorChargingStateChanged 8 2",
                                              "UcmConnectorTypeCDetach 9 0"}));
}

// ---- Role requests -------------------------------------------------------------------------

TEST_F(UcmTest, RoleRequestsAreDeliveredFromTheLoopInOrder) {
    UCMCONNECTOR connector = InitializeAndCreate(0x0101);
    // STATUS_PENDING counts as an accepted swap, just like success: the connector stays busy until
    // a direction report arrives.
    gRoleStatus = STATUS_PENDING;
    ucm::RequestDataRole(0x0101, UcmTypeCDataRoleDfp);
    ucm::RequestPowerRole(0x0101, UcmPowerRoleSource);
    // A request is only queued. The callback must not run inside RequestDataRole, but later, when
    // the test runs the loop.
    EXPECT_TRUE(gCalls.empty());
    EXPECT_TRUE(ucm::RoleRequestResults().empty());

    ASSERT_TRUE(platform::RunOnce());
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].Connector, connector);
    EXPECT_TRUE(gCalls[0].Data);
    EXPECT_EQ(gCalls[0].Role, 2u);
    // The result is recorded as soon as the callback returns and does not wait for the swap's
    // outcome.
    ASSERT_EQ(ucm::RoleRequestResults().size(), 1u);
    // The power-role request waits for the data-role swap's outcome.
    platform::RunUntilIdle();
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(ucm::PendingRoleSwaps(), 1u);
    // The outcome of the data-role swap frees the connector. The held request does not run inside
    // this call but needs the next RunOnce.
    UcmConnectorDataDirectionChanged(connector, TRUE, UcmTypeCDataRoleDfp);

    ASSERT_TRUE(platform::RunOnce());
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_FALSE(gCalls[1].Data);
    EXPECT_EQ(gCalls[1].Role, 2u);
    EXPECT_FALSE(platform::RunOnce());

    const auto& results = ucm::RoleRequestResults();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].ConnectorId, 0x0101u);
    EXPECT_TRUE(results[0].DataRole);
    EXPECT_EQ(results[0].Requested, 2u);
    EXPECT_EQ(results[0].Status, STATUS_PENDING);
    EXPECT_EQ(results[1].ConnectorId, 0x0101u);
    EXPECT_FALSE(results[1].DataRole);
    EXPECT_EQ(results[1].Requested, 2u);
    EXPECT_EQ(results[1].Status, STATUS_PENDING);
    // Requests make no report of their own.
    ASSERT_EQ(ucm::Reports().size(), 1u);
    EXPECT_EQ(ucm::Reports()[0].Function, "UcmConnectorDataDirectionChanged");
}

TEST_F(UcmTest, RoleRequestWithoutACallbackIsNotSupported) {
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    ConnectorConfigs noCallbacks(1);
    noCallbacks.TypeC.EvtSetDataRole = nullptr;
    noCallbacks.Pd.EvtSetPowerRole = nullptr;
    ConnectorConfigs noPd(2);
    noPd.Config.PdConfig = nullptr;
    Create(noCallbacks);
    Create(noPd);

    ucm::RequestDataRole(1, UcmTypeCDataRoleUfp);
    ucm::RequestPowerRole(1, UcmPowerRoleSink);
    ucm::RequestPowerRole(2, UcmPowerRoleSink);
    ucm::RequestDataRole(99, UcmTypeCDataRoleUfp);  // no such connector
    // All four finish in one run. Requests 1 and 2 are for the same connector, so a request
    // answered with STATUS_NOT_SUPPORTED must not leave a pending swap that holds back the next.
    EXPECT_EQ(platform::RunUntilIdle(), 4u);

    EXPECT_TRUE(gCalls.empty());
    const auto& results = ucm::RoleRequestResults();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(results[1].Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(results[2].Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(results[3].Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(results[3].ConnectorId, 99u);
}

TEST_F(UcmTest, RoleCallbackMayConfirmAtOnce) {
    ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
    ConnectorConfigs configs(4);
    // Replaced before Create, because the manager keeps the callbacks it is given at creation.
    configs.TypeC.EvtSetDataRole = EvtConfirmDataRole;
    UCMCONNECTOR connector = Create(configs);

    ucm::RequestDataRole(4, UcmTypeCDataRoleUfp);
    ASSERT_TRUE(platform::RunOnce());
    // The report made from inside the callback is recorded like any other, and the request itself
    // still ends with the callback's own status.
    ASSERT_EQ(ucm::Reports().size(), 1u);
    EXPECT_EQ(ucm::Reports()[0].Function, "UcmConnectorDataDirectionChanged");
    EXPECT_EQ(ucm::Reports()[0].Connector, connector);
    EXPECT_EQ(ucm::Reports()[0].Role, std::optional<ULONG>(1));
    EXPECT_EQ(ucm::View(4)->DataRole, 1u);
    ASSERT_EQ(ucm::RoleRequestResults().size(), 1u);
    EXPECT_EQ(ucm::RoleRequestResults()[0].Status, STATUS_SUCCESS);
}

TEST_F(UcmTest, ResetForgetsConnectorsReportsAndResults) {
    UCMCONNECTOR connector = InitializeAndCreate(6);
    ASSERT_EQ(UcmConnectorTypeCDetach(connector), STATUS_SUCCESS);
    ucm::RequestDataRole(6, UcmTypeCDataRoleDfp);
    // Delivers the request so that there is a result to forget. No outcome is reported, so the
    // swap is still pending when the reset comes.
    platform::RunUntilIdle();
    ASSERT_FALSE(ucm::RoleRequestResults().empty());

    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_TRUE(ucm::Reports().empty());
    EXPECT_TRUE(ucm::Connectors().empty());
    EXPECT_TRUE(ucm::RoleRequestResults().empty());
    // A reset removes the view as well, whereas removing the device leaves the last view readable.
    EXPECT_FALSE(ucm::View(6).has_value());
}

// Runs the fixture's tests with the manager on its own thread. The base SetUp starts in
// deterministic mode, and the second Start resets again and replaces its driver and device, while
// the verifier handler stays in place.
class UcmThreadedTest : public UcmTest {
protected:
    void SetUp() override {
        UcmTest::SetUp();
        Start(platform::RunMode::Threaded);
    }
};

TEST_F(UcmThreadedTest, RoleRequestsRunOnTheConnectorManagerThread) {
    // Each callback reports its outcome, which lets the next request go out.
    gConfirmInside = true;
    UCMCONNECTOR connector = InitializeAndCreate(0x0100);
    for (int i = 0; i < 20; ++i)
        ucm::RequestDataRole(0x0100, i % 2 == 0 ? UcmTypeCDataRoleDfp : UcmTypeCDataRoleUfp);
    // Waits for the other thread to finish all the deliveries. Without the confirmation inside the
    // callback only the first of the twenty requests would go out, and the count below would be 1.
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));

    std::lock_guard<std::mutex> guard(gCallsLock);
    ASSERT_EQ(gCalls.size(), 20u);
    for (size_t i = 0; i < gCalls.size(); ++i) {
        EXPECT_EQ(gCalls[i].Connector, connector);
        // The role alternates with the index, so 2, 1, 2, 1 shows that the order of the requests
        // was kept.
        EXPECT_EQ(gCalls[i].Role, i % 2 == 0 ? 2u : 1u);
        EXPECT_NE(gCalls[i].Thread, std::this_thread::get_id());
        EXPECT_EQ(gCalls[i].Thread, gCalls[0].Thread);
    }
    EXPECT_EQ(ucm::RoleRequestResults().size(), 20u);
}

}  // namespace

namespace {

// ---- Serialized role swaps ---------------------------------------------------------------------

// One step of a role-swap script on connector 1 (or, with Other, on connector 2).
struct SwapStep {
    // Request steps use Role. Report steps do not: they pass fixed roles, because an outcome is
    // matched by its kind and connector. Run delivers whatever may go out at that point.
    enum Op { RequestData, RequestPower, ReportData, ReportPower, Run, DeleteConnectors } What;
    ULONG Role = 1;
    // Used by report steps only. A row that sets it must also give a Role before it, as in
    // {S::ReportPower, 2, false}, since the fields are filled by position.
    bool Success = true;
    bool Other = false;
};

// A script of steps and the state expected at its end. Calls lists what reached the callbacks,
// while Results also includes requests that were answered without a callback, so the two can
// differ in length.
struct SwapCase {
    const char* Name;
    NTSTATUS CallbackStatus;
    bool ConfirmInside;
    std::vector<SwapStep> Steps;
    std::vector<std::pair<bool, ULONG>> Calls;  // (data role, role) in the order delivered
    // Counts the swaps of both connectors, so the row with one unanswered swap on each expects 2.
    size_t PendingAfter;
    std::vector<NTSTATUS> Results;  // every recorded result's status, in order
};

using S = SwapStep;
// In the row about held requests, the first Run delivers data 1 and holds the other two. The data
// report lets the next Run deliver power 1, the power report lets the last one deliver data 2, and
// that swap has no outcome yet, so one stays pending.
std::vector<SwapCase> SwapCases() {
    const NTSTATUS ok = STATUS_SUCCESS;
    // Two rows end a swap without a report. A failing callback leaves nothing pending, so the next
    // request goes out in the same Run. Deleting the connector drops its pending swap, and the
    // held request is then answered with STATUS_NO_SUCH_DEVICE without a second callback.
    return {
        {"a request waits for the pending swap's outcome", ok, false,
         {{S::RequestData, 1}, {S::RequestPower, 2}, {S::Run}},
         {{true, 1}}, 1, {ok}},
        {"data and power swaps are serialized together; the outcome releases the next", ok, false,
         {{S::RequestData, 1}, {S::RequestPower, 2}, {S::Run}, {S::ReportData}, {S::Run}},
         {{true, 1}, {false, 2}}, 1, {ok, ok}},
        {"an outcome of the other kind completes nothing", ok, false,
         {{S::RequestData, 1}, {S::RequestPower, 2}, {S::Run}, {S::ReportPower}, {S::Run}},
         {{true, 1}}, 1, {ok}},
        {"a failed swap is an outcome too", ok, false,
         {{S::RequestPower, 1}, {S::RequestData, 2}, {S::Run}, {S::ReportPower, 2, false}, {S::Run}},
         {{false, 1}, {true, 2}}, 1, {ok, ok}},
        {"a report on another connector completes nothing", ok, false,
         {{S::RequestData, 1}, {S::RequestData, 2}, {S::Run}, {S::ReportData, 1, true, true}, {S::Run}},
         {{true, 1}}, 1, {ok}},
        {"a report before the request is not its outcome", ok, false,
         {{S::ReportData}, {S::RequestData, 1}, {S::RequestData, 2}, {S::Run}},
         {{true, 1}}, 1, {ok}},
        {"held requests go out one at a time in the order they came", ok, false,
         {{S::RequestData, 1}, {S::RequestPower, 1}, {S::RequestData, 2}, {S::Run}, {S::ReportData}, {S::Run},
          {S::ReportPower}, {S::Run}},
         {{true, 1}, {false, 1}, {true, 2}}, 1, {ok, ok, ok}},
        {"an outcome reported inside the callback releases the next request", ok, true,
         {{S::RequestData, 1}, {S::RequestPower, 2}, {S::RequestData, 2}, {S::Run}},
         {{true, 1}, {false, 2}, {true, 2}}, 0, {ok, ok, ok}},
        {"a callback that fails has no outcome to wait for", STATUS_INVALID_PARAMETER, false,
         {{S::RequestData, 3}, {S::RequestPower, 2}, {S::Run}},
         {{true, 3}, {false, 2}}, 0, {STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}},
        {"connectors are serialized apart", ok, false,
         {{S::RequestData, 1}, {S::RequestData, 2, true, true}, {S::Run}},
         {{true, 1}, {true, 2}}, 2, {ok, ok}},
        {"deleting the connector forgets its swap; held requests find no connector", ok, false,
         {{S::RequestData, 1}, {S::RequestPower, 2}, {S::Run}, {S::DeleteConnectors}, {S::Run}},
         {{true, 1}}, 0, {ok, STATUS_NO_SUCH_DEVICE}},
    };
}

TEST_F(UcmTest, RoleSwapsAreSerializedPerConnector) {
    for (const SwapCase& c : SwapCases()) {
        SCOPED_TRACE(c.Name);
        // Every row uses identifiers 1 and 2 and reads the complete list of results, so
        // connectors, pending swaps and results of the previous row have to be gone.
        platform::Reset(platform::RunMode::Deterministic);
        driver = platform::CreateTestDriver();
        device = NewDevice();
        ASSERT_EQ(Initialize(device), STATUS_SUCCESS);
        ConnectorConfigs first(1), second(2);
        UCMCONNECTOR connectors[2] = {Create(first), Create(second)};
        {
            std::lock_guard<std::mutex> guard(gCallsLock);
            // Reset does not know about the test's own log, so it is cleared separately for each
            // row.
            gCalls.clear();
        }
        gRoleStatus = c.CallbackStatus;
        gConfirmInside = c.ConfirmInside;
        for (const SwapStep& step : c.Steps) {
            const ULONGLONG id = step.Other ? 2 : 1;
            UCMCONNECTOR connector = connectors[step.Other ? 1 : 0];
            switch (step.What) {
            case S::RequestData:
                ucm::RequestDataRole(id, static_cast<UCM_TYPE_C_DATA_ROLE>(step.Role));
                break;
            case S::RequestPower:
                ucm::RequestPowerRole(id, static_cast<UCM_POWER_ROLE>(step.Role));
                break;
            case S::ReportData:
                // The reported role is Ufp even where Dfp was requested. That still completes the
                // swap, because what counts is that an outcome of this kind arrived for this
                // connector.
                UcmConnectorDataDirectionChanged(connector, step.Success, UcmTypeCDataRoleUfp);
                break;
            case S::ReportPower:
                UcmConnectorPowerDirectionChanged(connector, step.Success, UcmPowerRoleSink);
                break;
            case S::Run:
                // Returns once nothing can be delivered. Requests held behind a pending swap do
                // not count as work, so this does not wait for them.
                platform::RunUntilIdle();
                break;
            case S::DeleteConnectors:
                // Deletes both connectors with their device, after which the handles in connectors
                // are stale. A script may therefore follow this step with Run or requests but not
                // with reports.
                platform::RemoveTestDevice(device);
                break;
            }
        }
        std::vector<std::pair<bool, ULONG>> calls;
        // The connector is left out of the comparison, so the row that uses both connectors gives
        // them different roles to tell their calls apart.
        for (const RoleCall& call : gCalls) calls.emplace_back(call.Data, call.Role);
        EXPECT_EQ(calls, c.Calls);
        EXPECT_EQ(ucm::PendingRoleSwaps(), c.PendingAfter);
        std::vector<NTSTATUS> results;
        for (const auto& r : ucm::RoleRequestResults()) results.push_back(r.Status);
        EXPECT_EQ(results, c.Results);
    }
}

TEST_F(UcmTest, RoleRequestListenerSeesEachResultWithItsTime) {
    UCMCONNECTOR connector = InitializeAndCreate(9);
    std::vector<ucm::RoleRequestResult> seen;
    ucm::SetRoleRequestListener([&](const ucm::RoleRequestResult& r) {
        // Called outside the manager's lock: the manager may be asked from here.
        EXPECT_EQ(ucm::RoleRequestResults().size(), seen.size() + 1);
        seen.push_back(r);
    });
    gRoleStatus = STATUS_SUCCESS;
    platform::AdvanceTime(250);
    ucm::RequestPowerRole(9, UcmPowerRoleSource);
    ucm::RequestDataRole(9, UcmTypeCDataRoleUfp);
    platform::RunUntilIdle();
    // Both requests are queued, but the power-role swap has no outcome yet, so the data-role
    // request is held and only one result exists.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(ucm::PendingRoleSwaps(), 1u);
    platform::AdvanceTime(1000);
    UcmConnectorPowerDirectionChanged(connector, TRUE, UcmPowerRoleSource);
    // The report call itself ran no callback.
    EXPECT_EQ(seen.size(), 1u);
    platform::RunUntilIdle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].ConnectorId, 9u);
    EXPECT_FALSE(seen[0].DataRole);
    EXPECT_EQ(seen[0].Requested, 2u);
    EXPECT_EQ(seen[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(seen[0].TimeUs, 250u);
    EXPECT_TRUE(seen[1].DataRole);
    EXPECT_EQ(seen[1].Requested, 1u);
    // The time is that of the delivery and not of the request: both requests were made at 250, and
    // the second was delivered after the clock had moved on by 1000.
    EXPECT_EQ(seen[1].TimeUs, 1250u);
    EXPECT_EQ(ucm::PendingRoleSwaps(), 1u);

    ucm::SetRoleRequestListener(nullptr);
    UcmConnectorDataDirectionChanged(connector, TRUE, UcmTypeCDataRoleUfp);
    // The outcome of the last swap frees the connector, so the request below is delivered at once
    // instead of being held.
    EXPECT_EQ(ucm::PendingRoleSwaps(), 0u);
    ucm::RequestDataRole(9, UcmTypeCDataRoleDfp);
    platform::RunUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
    // The manager goes on recording without a listener: three results are kept, of which the
    // listener saw two.
    EXPECT_EQ(ucm::RoleRequestResults().size(), 3u);
}

}  // namespace
