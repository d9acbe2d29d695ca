// The stand-in's own controls, used by tests, the simulator and tools (never by the driver):
// run modes and the event loop, the clock, the resource hub, interrupt lines, the verifier,
// the connector manager's view, the debug-text sink and the trace sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/ucmcx.h"
#include "platform/wdf.h"

namespace platform {

// ---- Run modes and the event loop ----------------------------------------------------------
//
// Deterministic: one thread and a virtual clock. Kernel waits and bus time advance the clock
// without sleeping; interrupts, work items and role requests run from RunOnce/RunUntilIdle in
// a fixed order: an asserted connected interrupt first, then the oldest queued work item, then
// the oldest connector-manager role request, then (when nothing else is pending) the earliest
// timer, with the clock moved to its time. Framework timers (WdfTimerStart) run only this
// way, never from inside AdvanceTime, because their callbacks call into the driver.
//
// Threaded: an interrupt thread, a worker thread and a connector-manager thread, real time.

enum class RunMode { Deterministic, Threaded };

// Tears down everything the stand-in holds (objects, hub, lines, logs, connector manager,
// verifier state) and starts afresh in the given mode with the clock at 0.
void Reset(RunMode mode);
RunMode Mode();

uint64_t NowUs();
// Deterministic: moves the clock by us, firing the simulated-hardware timers that fall due.
// Threaded: sleeps.
void AdvanceTime(uint64_t us);
// Time spent by a bus transaction: deterministic moves the clock; threaded does nothing.
void ConsumeBusTime(uint64_t us);
// The clock in nanoseconds: deterministic, the virtual clock (whole microseconds); threaded,
// real time since Reset.
uint64_t NowNs();
// A bus transaction that ends at endNs on that clock. Deterministic: moves the clock to the
// whole microsecond it falls in (the bus keeps the fraction), firing the simulated-hardware
// timers that fall due. Threaded: the requester's thread sleeps until then on a timer of
// nanosecond precision (no spinning), so that short transfers keep their length; with the
// fast bus it returns at once.
void BusTimeUntilNs(uint64_t endNs);
// Threaded mode: transfers take no time (stress runs). Reset turns it off.
void SetFastBus(bool fast);
bool FastBus();
// Runs fn at (or after) the given time, on the loop (deterministic) or a timer thread.
// Timers are for simulated hardware only: they never call into the driver.
void ScheduleAt(uint64_t us, std::function<void()> fn);

// Deterministic mode: runs one pending event; false when nothing was pending.
bool RunOnce();
// Deterministic mode: runs events until none is pending or maxEvents ran; returns the count.
size_t RunUntilIdle(size_t maxEvents = 100000);
// Threaded mode: waits until no interrupt, work item or role request is pending or running.
bool WaitIdle(std::chrono::milliseconds timeout);

// Runs fn on behalf of the given device's callbacks, the way the framework would, so that
// objects it creates are attributed to that device.
void RunAsDevice(WDFDEVICE device, const std::function<void()>& fn);

// ---- Stimuli -------------------------------------------------------------------------------
//
// What the running thread is doing on the driver's behalf: the stand-in marks each call into
// the driver that an outside event caused, so that a tool can say which event a bus transfer
// belongs to. Calls nested inside one (a request completed from an interrupt, say) stay the
// outer one's.

enum class StimulusKind {
    None,         // no call into the driver runs on this thread
    Interrupt,    // the interrupt service routine (or a deferred routine of it)
    WorkItem,     // a work-item routine
    Timer,        // a framework timer's callback
    RoleRequest,  // a role callback of the connector manager
    IoControl,    // an I/O control request presented to the driver
    Pnp,          // a PnP or power callback
};
const char* StimulusKindName(StimulusKind kind);  // "interrupt", "work item", ...

struct Stimulus {
    StimulusKind Kind = StimulusKind::None;
    uint64_t Id = 0;      // numbered from 1 in the order they began since Reset
    uint32_t Detail = 0;  // the I/O control code; the role asked for (bit 8: a power role)
};
Stimulus CurrentStimulus();

// ---- Verifier ------------------------------------------------------------------------------

// Called with a clearly worded description of each misuse. The default handler prints it
// and aborts; tests install their own to observe violations.
void SetVerifierHandler(std::function<void(const std::string&)> handler);
const std::vector<std::string>& VerifierViolations();

// The deadlock watchdog's bound: a wait for a wait lock, spin lock, fast mutex or kernel
// mutex (without a timeout of its own) that lasts longer is reported through the verifier
// with who holds the lock, since when and where it was taken; the wait then goes on. Reset
// restores the default of 30 s.
void SetLockWaitBound(std::chrono::milliseconds bound);

// ---- Injected failures --------------------------------------------------------------------

// Makes calls of the named operation ("WdfMemoryCreate", "WdfIoTargetOpen",
// "UcmConnectorTypeCAttach", ...) fail with status: the call after `skip` successful ones,
// and the `times` calls after it (times 0: every call from then on). Cleared by Reset.
void FailCall(const std::string& operation, NTSTATUS status, uint32_t times = 1, uint32_t skip = 0);
void ClearFailures();

// ---- Hold points ---------------------------------------------------------------------------
//
// A test holds the next thread that reaches a named point of the stand-in until it lets it go,
// so that another thread's order against it is forced instead of hit by luck. The driver knows
// nothing of it. Points:
//   "KeWaitForSingleObject"  as a thread calls it, before it waits
//   "KeReleaseMutex"         as a thread calls it, before the mutex is released
//   "WdfRequestComplete", "WdfRequestCompleteWithInformation"
//                            as the call returns, after the request was completed
//   "EvtIoStop"              before the framework calls the queue's EvtIoStop for a request
namespace hold {
// Arms the point for one thread.
void Arm(const std::string& point);
// Waits until a thread is held at the point; false when none arrived within the timeout (a
// safety net for a test that fails, never a measure of time).
bool WaitHeld(const std::string& point, std::chrono::milliseconds timeout);
// Lets the held thread (or the next one, if none arrived yet) go on and disarms the point.
void Release(const std::string& point);
// Releases every point (Reset does this first).
void ReleaseAll();
}  // namespace hold

// ---- Objects -------------------------------------------------------------------------------

// Live framework objects, for leak checks.
size_t LiveObjectCount();
std::vector<std::string> DescribeLiveObjects();

// The configuration a live work item was created with, as its creator passed it. None for a
// null handle; any other handle that is not a live work item is a misuse, reported as such.
std::optional<WDF_WORKITEM_CONFIG> WorkItemConfig(WDFWORKITEM item);

// Creates a framework driver object without a loader (for tests that drive parts directly).
WDFDRIVER CreateTestDriver();
// Creates a device on the given driver with a context of the given type, without PnP.
WDFDEVICE CreateTestDevice(WDFDRIVER driver, PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType);
// Deletes a device the way removal does, then checks for objects leaked past it.
void RemoveTestDevice(WDFDEVICE device);

// ---- Resource hub and interrupt lines ------------------------------------------------------

void RegisterI2cConnection(uint64_t connectionId, I2cDevice* device);
void UnregisterI2cConnection(uint64_t connectionId);
void RegisterInterruptLine(ULONG vector, InterruptLine* line);

// Connects or disconnects an interrupt object to its line (the PnP host does this around D0).
void ConnectInterrupt(WDFINTERRUPT interrupt);
void DisconnectInterrupt(WDFINTERRUPT interrupt);
// Number of consecutive service-routine calls with the line still asserted after which the
// stand-in declares an interrupt storm, reports it and masks the line.
void SetInterruptStormLimit(uint32_t calls);
struct InterruptStats {
    uint64_t IsrCalls = 0;
    uint64_t Claimed = 0;
    bool StormDetected = false;
};
InterruptStats GetInterruptStats(WDFINTERRUPT interrupt);

// ---- Connector manager ---------------------------------------------------------------------

namespace ucm {

// One report call as the driver made it.
struct Report {
    uint64_t Seq = 0;
    uint64_t TimeUs = 0;
    UCMCONNECTOR Connector = nullptr;
    uint64_t ConnectorId = 0;
    std::string Function;  // e.g. "UcmConnectorTypeCAttach"
    NTSTATUS Status = STATUS_SUCCESS;
    std::optional<UCM_CONNECTOR_TYPEC_ATTACH_PARAMS> Attach;
    std::optional<UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS> PdConnState;
    std::optional<ULONG> Value;  // current advertisement or charging state
    std::optional<bool> Success;
    std::optional<ULONG> Role;   // data or power role
    std::vector<ULONG> Pdos;     // copied at the call
};

// What the connector manager now believes about one connector.
struct ConnectorView {
    bool Attached = false;
    ULONG Partner = 0;
    ULONG CurrentAdvertisement = 0;
    ULONG ChargingState = 0;
    ULONG PdConnState = 0;
    ULONG Rdo = 0;
    std::vector<ULONG> SourceCaps;
    std::vector<ULONG> PartnerSourceCaps;
    ULONG DataRole = 0;
    ULONG PowerRole = 0;
};

// Config's two record pointers are null (they led into the creator's frame); TypeC and Pd
// hold copies of the records, Pd.Size 0 when none was given.
struct ConnectorInfo {
    UCMCONNECTOR Handle = nullptr;
    WDFDEVICE Device = nullptr;
    uint64_t ConnectorId = 0;
    UCM_CONNECTOR_CONFIG Config{};
    UCM_CONNECTOR_TYPEC_CONFIG TypeC{};
    UCM_CONNECTOR_PD_CONFIG Pd{};
};

// The reports so far, the latest kReportLogCapacity at most: beyond that the older half goes.
inline constexpr size_t kReportLogCapacity = size_t{1} << 16;
const std::vector<Report>& Reports();
void ClearReports();
// Reports dropped from the log to keep it within its capacity (clearing drops none).
uint64_t ReportsDropped();
// Called with each report right after it is recorded, outside the connector manager's lock
// (the simulator shows them live). Null removes it.
void SetReportListener(std::function<void(const Report&)> listener);
std::vector<ConnectorInfo> Connectors();
std::optional<ConnectorView> View(uint64_t connectorId);
bool DeviceInitialized(WDFDEVICE device);

// Role requests, delivered to the connector's callback from the connector manager's own
// context (the loop or its thread), never from inside a report call, and serialized per
// connector (see PendingRoleSwaps).
void RequestDataRole(uint64_t connectorId, UCM_TYPE_C_DATA_ROLE role);
void RequestPowerRole(uint64_t connectorId, UCM_POWER_ROLE role);
struct RoleRequestResult {
    uint64_t ConnectorId = 0;
    bool DataRole = false;  // false: power role
    ULONG Requested = 0;
    NTSTATUS Status = STATUS_SUCCESS;
    uint64_t TimeUs = 0;  // when the callback returned
};
// The latest kReportLogCapacity results at most, like the reports; cleared by Reset.
const std::vector<RoleRequestResult>& RoleRequestResults();
void ClearRoleRequestResults();
// Called with each role request's result as the driver's callback returned it, outside the
// manager's lock. Null removes it; it stays across resets.
void SetRoleRequestListener(std::function<void(const RoleRequestResult&)> listener);
// Swaps the manager asked for that still wait for their outcome. The manager asks for at most
// one swap per connector at a time: a request made while one is pending is held until the
// outcome (a direction-changed report of the same kind) and delivered then.
size_t PendingRoleSwaps();

}  // namespace ucm

// ---- Debug texts ---------------------------------------------------------------------------

namespace debug {
struct Text {
    uint64_t TimeUs = 0;
    std::string Format;  // the format as the driver passed it
    std::string Text;    // formatted
};
// The texts so far, the latest kTextLogCapacity at most: beyond that the older half goes.
inline constexpr size_t kTextLogCapacity = size_t{1} << 16;
const std::vector<Text>& Texts();
void Clear();
// Texts dropped from the log to keep it within its capacity (Clear drops none).
uint64_t Dropped();
// Called for every text as it is printed (the simulator shows them live).
void SetListener(std::function<void(const Text&)> listener);
}  // namespace debug

// ---- Trace sessions ------------------------------------------------------------------------

namespace trace {
// A trace provider registers with the session host; the host tells it the enable state.
struct ProviderControl {
    std::function<void(ULONG flags, UCHAR level)> OnEnable;
};
void RegisterProvider(const GUID& guid, ProviderControl control);
void UnregisterProvider(const GUID& guid);
bool ProviderRegistered(const GUID& guid);
// Enables a provider (flags: bit n-1 enables flag n; level: highest level emitted).
void Enable(const GUID& guid, ULONG flags, UCHAR level);
struct Message {
    uint64_t TimeUs = 0;
    UCHAR Level = 0;
    ULONG Flag = 0;
    std::string Text;
};
// Providers hand emitted messages to the session host.
void Emit(const GUID& guid, UCHAR level, ULONG flag, const char* text);
const std::vector<Message>& Messages();
void Clear();
void SetListener(std::function<void(const Message&)> listener);
}  // namespace trace

}  // namespace platform
