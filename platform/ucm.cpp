// The connector manager: device initialization, connector objects, the nine report functions
// and the role requests it sends back to a connector's callbacks.
//
// What the manager believes about a connector (its view) changes only with a report that
// succeeded. A detach ends the attachment: partner, current, charging state, PD state, the
// contract's RDO and both capability lists go back to their defaults, while the data and
// power roles keep the last value reported, since a role is only ever changed by a role
// report.
//
// Reports never call back into the driver. Role requests reach the driver only from the
// manager's own context (its lane of the event loop), never from inside a report.
//
// Role swaps are serialized per connector, across data and power roles: from the moment a
// callback is called until the connector reports the outcome (the first direction-changed
// report of the same kind, whatever its success flag), the swap is pending and later requests
// for the connector are held, then delivered one at a time in the order they came. A callback
// that fails has no outcome to wait for. Deleting the connector forgets its pending swap.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/boundedlog.h"
#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/lockcheck.h"
#include "platform/runtime.h"

namespace platform {

namespace {

using detail::Kind;
using detail::Object;

constexpr ULONG kOperatingModes = UcmTypeCOperatingModeDfp | UcmTypeCOperatingModeUfp | UcmTypeCOperatingModeDrp;
constexpr ULONG kSourcingCurrents = UcmTypeCCurrentDefaultUsb | UcmTypeCCurrent1500mA | UcmTypeCCurrent3000mA;
// The PD configuration names its power roles as a set: sink 0x1, source 0x2.
constexpr ULONG kPowerRoles = UcmPowerRoleSink | UcmPowerRoleSource;

struct Connector;

struct HeldRequest {
    bool DataRole = false;
    ULONG Role = 0;
};

// One connector the manager knows, live or already deleted (its view stays readable).
struct Entry {
    Connector* Live = nullptr;  // null once the object is deleted
    ucm::ConnectorInfo Info;
    ucm::ConnectorView View;
    bool SwapPending = false;
    bool PendingDataRole = false;
    uint64_t PendingSeq = 0;
    std::deque<HeldRequest> Held;
};

struct Manager {
    std::mutex lock;
    std::vector<uint64_t> initializedDevices;
    std::vector<std::unique_ptr<Entry>> entries;  // creation order
    // Reports given up by clearing or trimming keep their storage: a new report is built in
    // one, so that the log stops allocating.
    BoundedLog<ucm::Report, true> reports{ucm::kReportLogCapacity};
    void ForgetReports() { reports.Clear(); }
    ucm::Report TakeReport() {
        ucm::Report r = reports.Take();
        r.Seq = 0;
        r.TimeUs = 0;
        r.Connector = nullptr;
        r.ConnectorId = 0;
        r.Status = STATUS_SUCCESS;
        r.Attach.reset();
        r.PdConnState.reset();
        r.Value.reset();
        r.Success.reset();
        r.Role.reset();
        r.Pdos.clear();
        return r;
    }
    BoundedLog<ucm::RoleRequestResult> roleResults{ucm::kReportLogCapacity};
    uint64_t nextSeq = 1;
    uint64_t nextSwapSeq = 1;
    std::shared_ptr<const std::function<void(const ucm::RoleRequestResult&)>> roleListener;
    // Shown each report as it is recorded; stays across resets like the debug-text listener.
    std::shared_ptr<const std::function<void(const ucm::Report&)>> reportListener;

    bool Initialized(uint64_t device) const {
        return std::find(initializedDevices.begin(), initializedDevices.end(), device) != initializedDevices.end();
    }
    bool Known(const Entry* entry) const {
        for (auto& e : entries)
            if (e.get() == entry) return true;
        return false;
    }
    Entry* EntryOf(const Connector* connector) {
        for (auto& e : entries)
            if (e->Live == connector) return e.get();
        return nullptr;
    }
    // The newest connector with that identifier, live ones first.
    Entry* Newest(uint64_t connectorId, bool liveOnly) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if ((*it)->Info.ConnectorId == connectorId && (*it)->Live != nullptr) return it->get();
        if (liveOnly) return nullptr;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if ((*it)->Info.ConnectorId == connectorId) return it->get();
        return nullptr;
    }
};

Manager& Ucm() {
    static Manager* manager = [] {
        auto* m = new Manager();
        detail::AddResetHook([m] {
            std::lock_guard<std::mutex> guard(m->lock);
            m->initializedDevices.clear();
            m->entries.clear();
            m->ForgetReports();
            m->roleResults.Clear();
            m->nextSeq = 1;
            m->nextSwapSeq = 1;
        });
        return m;
    }();
    return *manager;
}

// Registers the reset hook while the program starts rather than in the middle of a run.
[[maybe_unused]] const bool kManagerReady = (Ucm(), true);

void ReleaseHeld(Entry* entry);

struct Connector : Object {
    Connector() : Object(Kind::UcmConnector) { frameworkOwned = true; }
    void OnDelete() override {
        auto& m = Ucm();
        Entry* release = nullptr;
        {
            std::lock_guard<std::mutex> guard(m.lock);
            if (Entry* e = m.EntryOf(this)) {
                e->Live = nullptr;
                e->SwapPending = false;
                if (!e->Held.empty()) release = e;
            }
        }
        // Held requests still get their result: the connector is gone.
        if (release != nullptr) detail::Post(detail::Lane::ConnectorManager, [release] { ReleaseHeld(release); });
    }
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// ---- Connector creation ------------------------------------------------------------------

// Checks a connector configuration; on a misuse reports it and returns false.
bool ConfigurationValid(const UCM_CONNECTOR_CONFIG* config) {
    const char* api = "UcmConnectorCreate";
    auto fail = [&](const std::string& what) {
        detail::Violation(std::string(api) + ": " + what);
        return false;
    };
    if (config == nullptr) return fail("called without a connector configuration");
    if (config->Size != sizeof(UCM_CONNECTOR_CONFIG))
        return fail("UCM_CONNECTOR_CONFIG has Size " + std::to_string(config->Size) + ", expected " +
                    std::to_string(sizeof(UCM_CONNECTOR_CONFIG)));
    const UCM_CONNECTOR_TYPEC_CONFIG* typeC = config->TypeCConfig;
    if (typeC == nullptr) return fail("the connector has no Type-C configuration");
    if (typeC->Size != sizeof(UCM_CONNECTOR_TYPEC_CONFIG))
        return fail("UCM_CONNECTOR_TYPEC_CONFIG has Size " + std::to_string(typeC->Size) + ", expected " +
                    std::to_string(sizeof(UCM_CONNECTOR_TYPEC_CONFIG)));
    if (!typeC->IsSupported) return fail("the Type-C configuration says Type-C is not supported");
    if (typeC->SupportedOperatingModes == 0 || (typeC->SupportedOperatingModes & ~kOperatingModes) != 0)
        return fail("SupportedOperatingModes " + Hex(typeC->SupportedOperatingModes) +
                    " is not a non-empty set of DFP, UFP and DRP");
    if ((typeC->SupportedPowerSourcingCapabilities & ~kSourcingCurrents) != 0)
        return fail("SupportedPowerSourcingCapabilities " + Hex(typeC->SupportedPowerSourcingCapabilities) +
                    " names unknown current advertisements");
    const UCM_CONNECTOR_PD_CONFIG* pd = config->PdConfig;
    if (pd != nullptr) {
        if (pd->Size != sizeof(UCM_CONNECTOR_PD_CONFIG))
            return fail("UCM_CONNECTOR_PD_CONFIG has Size " + std::to_string(pd->Size) + ", expected " +
                        std::to_string(sizeof(UCM_CONNECTOR_PD_CONFIG)));
        if (pd->IsSupported && (pd->SupportedPowerRoles == 0 || (pd->SupportedPowerRoles & ~kPowerRoles) != 0))
            return fail("SupportedPowerRoles " + Hex(pd->SupportedPowerRoles) +
                        " is not a non-empty set of sink and source");
    }
    return true;
}

// ---- Reports -----------------------------------------------------------------------------

// Resolves the connector of a report; null (after a violation) when the handle is bad.
Connector* ReportConnector(UCMCONNECTOR handle, const char* api) {
    return static_cast<Connector*>(detail::Resolve(handle, Kind::UcmConnector, api));
}

bool ParamsSizeValid(ULONG size, const char* record, const char* api) {
    if (size == 16) return true;
    detail::Violation(std::string(api) + ": " + record + " has Size " + std::to_string(size) +
                      ", expected 16 (not initialized?)");
    return false;
}

// Records a report and, when it succeeded, applies it to the connector's view.
template <class Apply>
NTSTATUS Finish(Connector* connector, ucm::Report report, Apply apply) {
    report.TimeUs = NowUs();
    auto& m = Ucm();
    NTSTATUS status;
    std::shared_ptr<const std::function<void(const ucm::Report&)>> listener;
    // The listener's copy goes into this thread's own report, whose storage is reused; a
    // listener that reports in turn gets a copy of its own for the nested report.
    thread_local ucm::Report tShown;
    thread_local bool tShowing = false;
    ucm::Report nested;
    ucm::Report& shown = tShowing ? nested : tShown;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Entry* entry = m.EntryOf(connector);
        report.Seq = m.nextSeq++;
        report.Connector = detail::HandleAs<UCMCONNECTOR>(connector);
        report.ConnectorId = entry != nullptr ? entry->Info.ConnectorId : 0;
        if (NT_SUCCESS(report.Status) && entry != nullptr) apply(entry->View);
        status = report.Status;
        listener = m.reportListener;
        if (listener) shown = report;
        m.reports.Push(std::move(report));
    }
    // Outside the lock: the listener may read the manager's state.
    if (listener && *listener) {
        const bool outer = !tShowing;
        tShowing = true;
        (*listener)(shown);
        if (outer) tShowing = false;
    }
    return status;
}

// The common shape of a report: resolve, validate, consult the injected failures, record.
template <class Fill, class Apply>
NTSTATUS Report(UCMCONNECTOR handle, const char* api, bool valid, Fill fill, Apply apply) {
    Connector* connector = ReportConnector(handle, api);
    if (connector == nullptr) return STATUS_INVALID_HANDLE;
    if (detail::Device* device = detail::DeviceObjectOf(connector); detail::OutOfD0(device))
        detail::ReportOutOfD0(device, api, "a report for " + connector->Describe());
    ucm::Report report;
    {
        auto& m = Ucm();
        std::lock_guard<std::mutex> guard(m.lock);
        report = m.TakeReport();
    }
    report.Function.assign(api);
    fill(report);
    report.Status = valid ? detail::InjectedFailure(api) : STATUS_INVALID_PARAMETER;
    return Finish(connector, std::move(report), apply);
}

NTSTATUS CapsReport(UCMCONNECTOR handle, const char* api, const UCM_PD_POWER_DATA_OBJECT* pdos, UCHAR count,
                    bool partner) {
    bool valid = true;
    if (pdos == nullptr && count != 0) {
        detail::Violation(std::string(api) + ": " + std::to_string(count) + " PDOs announced without an array");
        valid = false;
    }
    // Copied straight into the report and the view, whose storage is reused.
    auto copyTo = [&](std::vector<ULONG>& to) {
        to.clear();
        if (valid)
            for (UCHAR i = 0; i < count; ++i) to.push_back(pdos[i].Ul);
        else to.clear();
    };
    return Report(
        handle, api, valid, [&](ucm::Report& r) { copyTo(r.Pdos); },
        [&](ucm::ConnectorView& v) { copyTo(partner ? v.PartnerSourceCaps : v.SourceCaps); });
}

// ---- Role requests -----------------------------------------------------------------------

// Calls the connector's role callback (entry null: no such connector) and records the result.
void InvokeRoleCallback(Entry* entry, uint64_t connectorId, bool dataRole, ULONG role) {
    ucm::RoleRequestResult result;
    result.ConnectorId = connectorId;
    result.DataRole = dataRole;
    result.Requested = role;
    UCMCONNECTOR handle = nullptr;
    uint64_t device = 0;
    PFN_UCM_CONNECTOR_SET_DATA_ROLE setData = nullptr;
    PFN_UCM_CONNECTOR_SET_POWER_ROLE setPower = nullptr;
    bool found = false;
    uint64_t seq = 0;
    auto& m = Ucm();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (entry != nullptr && m.Known(entry) && entry->Live != nullptr) {
            found = true;
            handle = entry->Info.Handle;
            device = detail::DeviceOf(entry->Live);
            setData = entry->Info.TypeC.EvtSetDataRole;
            if (entry->Info.Pd.Size != 0 && entry->Info.Pd.IsSupported) setPower = entry->Info.Pd.EvtSetPowerRole;
            if (dataRole ? setData != nullptr : setPower != nullptr) {
                // Pending before the call: the callback may report the outcome from inside.
                entry->SwapPending = true;
                entry->PendingDataRole = dataRole;
                entry->PendingSeq = seq = m.nextSwapSeq++;
            }
        }
    }
    if (!found) {
        result.Status = STATUS_NO_SUCH_DEVICE;
    } else if (dataRole ? setData == nullptr : setPower == nullptr) {
        result.Status = STATUS_NOT_SUPPORTED;
    } else {
        // The callback runs outside the manager's lock: it may report right away.
        detail::DeviceScope scope(device);
        detail::StimulusScope stimulus(StimulusKind::RoleRequest, role | (dataRole ? 0u : 0x100u));
        detail::CallbackLockScope locks(dataRole ? "EvtConnectorSetDataRole" : "EvtConnectorSetPowerRole");
        // The connector manager calls its clients' role callbacks at passive level.
        detail::CallbackIrqlScope irql(dataRole ? "EvtConnectorSetDataRole" : "EvtConnectorSetPowerRole", PASSIVE_LEVEL);
        result.Status = dataRole ? setData(handle, static_cast<UCM_TYPE_C_DATA_ROLE>(role))
                                 : setPower(handle, static_cast<UCM_POWER_ROLE>(role));
    }
    result.TimeUs = NowUs();
    bool release = false;
    std::shared_ptr<const std::function<void(const ucm::RoleRequestResult&)>> listener;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (entry != nullptr && m.Known(entry)) {
            // A refused request has no outcome to wait for.
            if (!NT_SUCCESS(result.Status) && entry->SwapPending && entry->PendingSeq == seq && seq != 0)
                entry->SwapPending = false;
            release = !entry->SwapPending && !entry->Held.empty();
        }
        m.roleResults.Append(result);
        listener = m.roleListener;
    }
    if (release) detail::Post(detail::Lane::ConnectorManager, [entry] { ReleaseHeld(entry); });
    if (listener && *listener) (*listener)(result);
}

// Delivers the oldest held request of a connector whose swap is no longer pending.
void ReleaseHeld(Entry* entry) {
    auto& m = Ucm();
    HeldRequest next;
    uint64_t connectorId = 0;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.Known(entry) || entry->SwapPending || entry->Held.empty()) return;
        next = entry->Held.front();
        entry->Held.pop_front();
        connectorId = entry->Info.ConnectorId;
    }
    InvokeRoleCallback(entry, connectorId, next.DataRole, next.Role);
}

void DeliverRoleRequest(uint64_t connectorId, bool dataRole, ULONG role) {
    auto& m = Ucm();
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        entry = m.Newest(connectorId, true);
        if (entry != nullptr && (entry->SwapPending || !entry->Held.empty())) {
            entry->Held.push_back({dataRole, role});
            return;
        }
    }
    InvokeRoleCallback(entry, connectorId, dataRole, role);
}

// A direction-changed report is the outcome of the connector's pending swap of that kind.
void CompleteSwap(UCMCONNECTOR handle, bool dataRole) {
    auto& m = Ucm();
    Entry* release = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Entry* e = nullptr;
        for (auto& candidate : m.entries)
            if (candidate->Live != nullptr && candidate->Info.Handle == handle) e = candidate.get();
        if (e == nullptr || !e->SwapPending || e->PendingDataRole != dataRole) return;
        e->SwapPending = false;
        if (!e->Held.empty()) release = e;
    }
    // Posted, never run here: a report call does not wait for a role callback.
    if (release != nullptr) detail::Post(detail::Lane::ConnectorManager, [release] { ReleaseHeld(release); });
}

}  // namespace

namespace ucm {

const std::vector<Report>& Reports() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.reports.Entries();
}

uint64_t ReportsDropped() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.reports.Dropped();
}

void ClearReports() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    m.ForgetReports();
}

void SetReportListener(std::function<void(const Report&)> listener) {
    auto shared = listener ? std::make_shared<const std::function<void(const Report&)>>(std::move(listener)) : nullptr;
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    m.reportListener = std::move(shared);
}

std::vector<ConnectorInfo> Connectors() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    std::vector<ConnectorInfo> out;
    for (auto& e : m.entries)
        if (e->Live != nullptr) out.push_back(e->Info);
    return out;
}

std::optional<ConnectorView> View(uint64_t connectorId) {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    if (Entry* e = m.Newest(connectorId, false)) return e->View;
    return std::nullopt;
}

bool DeviceInitialized(WDFDEVICE device) {
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device));
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.Initialized(id);
}

void RequestDataRole(uint64_t connectorId, UCM_TYPE_C_DATA_ROLE role) {
    detail::Post(detail::Lane::ConnectorManager,
                 [connectorId, role] { DeliverRoleRequest(connectorId, true, static_cast<ULONG>(role)); });
}

void RequestPowerRole(uint64_t connectorId, UCM_POWER_ROLE role) {
    detail::Post(detail::Lane::ConnectorManager,
                 [connectorId, role] { DeliverRoleRequest(connectorId, false, static_cast<ULONG>(role)); });
}

void SetRoleRequestListener(std::function<void(const RoleRequestResult&)> listener) {
    auto shared =
        listener ? std::make_shared<const std::function<void(const RoleRequestResult&)>>(std::move(listener)) : nullptr;
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    m.roleListener = std::move(shared);
}

size_t PendingRoleSwaps() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    size_t count = 0;
    for (auto& e : m.entries)
        if (e->SwapPending) ++count;
    return count;
}

const std::vector<RoleRequestResult>& RoleRequestResults() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.roleResults.Entries();
}

void ClearRoleRequestResults() {
    auto& m = Ucm();
    std::lock_guard<std::mutex> guard(m.lock);
    m.roleResults.Clear();
}

}  // namespace ucm

}  // namespace platform

using platform::detail::Kind;
using platform::detail::Violation;
namespace ucm = platform::ucm;

void UCM_MANAGER_CONFIG_INIT(PUCM_MANAGER_CONFIG Config) {
    *Config = UCM_MANAGER_CONFIG{};
    Config->Size = sizeof(UCM_MANAGER_CONFIG);
}

NTSTATUS UcmInitializeDevice(WDFDEVICE WdfDevice, PUCM_MANAGER_CONFIG Config) {
    NTSTATUS status = platform::detail::InjectedFailure("UcmInitializeDevice");
    if (!NT_SUCCESS(status)) return status;
    platform::detail::Object* device = platform::detail::Resolve(WdfDevice, Kind::Device, "UcmInitializeDevice");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Config == nullptr || Config->Size != sizeof(UCM_MANAGER_CONFIG)) {
        Violation("UcmInitializeDevice: UCM_MANAGER_CONFIG has Size " +
                  std::to_string(Config != nullptr ? Config->Size : 0) + ", expected " +
                  std::to_string(sizeof(UCM_MANAGER_CONFIG)) + " (not initialized?)");
        return STATUS_INVALID_PARAMETER;
    }
    auto& m = platform::Ucm();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.Initialized(device->id)) {
            m.initializedDevices.push_back(device->id);
            return STATUS_SUCCESS;
        }
    }
    Violation("UcmInitializeDevice: " + device->Describe() + " is already initialized for the connector manager");
    return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS UcmConnectorCreate(WDFDEVICE WdfDevice, PUCM_CONNECTOR_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                            UCMCONNECTOR* Connector) {
    using namespace platform;
    NTSTATUS status = detail::InjectedFailure("UcmConnectorCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Connector == nullptr) {
        Violation("UcmConnectorCreate: called without a place for the connector handle");
        return STATUS_INVALID_PARAMETER;
    }
    *Connector = nullptr;
    detail::Object* device = detail::Resolve(WdfDevice, Kind::Device, "UcmConnectorCreate");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    auto& m = Ucm();
    bool initialized;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        initialized = m.Initialized(device->id);
    }
    if (!initialized) {
        Violation("UcmConnectorCreate: " + device->Describe() +
                  " was not initialized with UcmInitializeDevice");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!ConfigurationValid(Config)) return STATUS_INVALID_PARAMETER;
    if (Attributes != nullptr && Attributes->ParentObject != nullptr && Attributes->ParentObject != reinterpret_cast<WDFOBJECT>(WdfDevice)) {
        Violation("UcmConnectorCreate: a connector's parent must be its device " + device->Describe());
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(m.lock);
        for (auto& e : m.entries) {
            if (e->Live != nullptr && e->Info.ConnectorId == Config->ConnectorId &&
                detail::DeviceOf(e->Live) == device->id)
                return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    auto* connector = new platform::Connector();
    status = detail::Register(connector, Attributes, device);
    if (!NT_SUCCESS(status)) return status;  // Register has reported it and freed the object

    auto entry = std::make_unique<Entry>();
    entry->Live = connector;
    entry->Info.Handle = detail::HandleAs<UCMCONNECTOR>(connector);
    entry->Info.Device = WdfDevice;
    entry->Info.ConnectorId = Config->ConnectorId;
    entry->Info.Config = *Config;
    // The configuration's pointers lead into the caller's frame; the copies below replace them.
    entry->Info.Config.TypeCConfig = nullptr;
    entry->Info.Config.PdConfig = nullptr;
    entry->Info.TypeC = *Config->TypeCConfig;
    if (Config->PdConfig != nullptr) entry->Info.Pd = *Config->PdConfig;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.entries.push_back(std::move(entry));
    }
    *Connector = detail::HandleAs<UCMCONNECTOR>(connector);
    return STATUS_SUCCESS;
}

NTSTATUS UcmConnectorTypeCAttach(UCMCONNECTOR Connector, PUCM_CONNECTOR_TYPEC_ATTACH_PARAMS Params) {
    const char* api = "UcmConnectorTypeCAttach";
    bool valid = true;
    if (Params == nullptr) {
        Violation(std::string(api) + ": called without attach parameters");
        valid = false;
    } else {
        valid = platform::ParamsSizeValid(Params->Size, "UCM_CONNECTOR_TYPEC_ATTACH_PARAMS", api);
    }
    return platform::Report(
        Connector, api, valid,
        [&](ucm::Report& r) {
            if (Params != nullptr) r.Attach = *Params;
        },
        [&](ucm::ConnectorView& v) {
            v.Attached = true;
            v.Partner = static_cast<ULONG>(Params->Partner);
            v.CurrentAdvertisement = static_cast<ULONG>(Params->CurrentAdvertisement);
            v.ChargingState = static_cast<ULONG>(Params->ChargingState);
        });
}

NTSTATUS UcmConnectorTypeCDetach(UCMCONNECTOR Connector) {
    return platform::Report(
        Connector, "UcmConnectorTypeCDetach", true, [](ucm::Report&) {},
        [](ucm::ConnectorView& v) {
            ucm::ConnectorView cleared;
            cleared.DataRole = v.DataRole;
            cleared.PowerRole = v.PowerRole;
            v = cleared;
        });
}

NTSTATUS UcmConnectorTypeCCurrentAdChanged(UCMCONNECTOR Connector, UCM_TYPEC_CURRENT CurrentAdvertisement) {
    ULONG value = static_cast<ULONG>(CurrentAdvertisement);
    return platform::Report(
        Connector, "UcmConnectorTypeCCurrentAdChanged", true, [&](ucm::Report& r) { r.Value = value; },
        [&](ucm::ConnectorView& v) { v.CurrentAdvertisement = value; });
}

NTSTATUS UcmConnectorChargingStateChanged(UCMCONNECTOR Connector, UCM_CHARGING_STATE ChargingState) {
    ULONG value = static_cast<ULONG>(ChargingState);
    return platform::Report(
        Connector, "UcmConnectorChargingStateChanged", true, [&](ucm::Report& r) { r.Value = value; },
        [&](ucm::ConnectorView& v) { v.ChargingState = value; });
}

NTSTATUS UcmConnectorPdConnectionStateChanged(UCMCONNECTOR Connector,
                                              PUCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS Params) {
    const char* api = "UcmConnectorPdConnectionStateChanged";
    bool valid = true;
    if (Params == nullptr) {
        Violation(std::string(api) + ": called without PD connection state parameters");
        valid = false;
    } else {
        valid = platform::ParamsSizeValid(Params->Size, "UCM_CONNECTOR_PD_CONN_STATE_CHANGED_PARAMS", api);
    }
    return platform::Report(
        Connector, api, valid,
        [&](ucm::Report& r) {
            if (Params != nullptr) r.PdConnState = *Params;
        },
        [&](ucm::ConnectorView& v) {
            v.PdConnState = static_cast<ULONG>(Params->PdConnState);
            v.Rdo = Params->Rdo.Ul;
            v.ChargingState = static_cast<ULONG>(Params->ChargingState);
        });
}

VOID UcmConnectorDataDirectionChanged(UCMCONNECTOR Connector, BOOLEAN Success, UCM_TYPE_C_DATA_ROLE CurrentDataRole) {
    ULONG role = static_cast<ULONG>(CurrentDataRole);
    // The role given is the connector's role after the attempt, whether or not it succeeded.
    NTSTATUS status = platform::Report(
        Connector, "UcmConnectorDataDirectionChanged", true,
        [&](ucm::Report& r) {
            r.Success = Success != 0;
            r.Role = role;
        },
        [&](ucm::ConnectorView& v) { v.DataRole = role; });
    if (NT_SUCCESS(status)) platform::CompleteSwap(Connector, true);
}

VOID UcmConnectorPowerDirectionChanged(UCMCONNECTOR Connector, BOOLEAN Success, UCM_POWER_ROLE CurrentPowerRole) {
    ULONG role = static_cast<ULONG>(CurrentPowerRole);
    NTSTATUS status = platform::Report(
        Connector, "UcmConnectorPowerDirectionChanged", true,
        [&](ucm::Report& r) {
            r.Success = Success != 0;
            r.Role = role;
        },
        [&](ucm::ConnectorView& v) { v.PowerRole = role; });
    if (NT_SUCCESS(status)) platform::CompleteSwap(Connector, false);
}

NTSTATUS UcmConnectorPdPartnerSourceCaps(UCMCONNECTOR Connector, UCM_PD_POWER_DATA_OBJECT Pdos[], UCHAR PdoCount) {
    return platform::CapsReport(Connector, "UcmConnectorPdPartnerSourceCaps", Pdos, PdoCount, true);
}

NTSTATUS UcmConnectorPdSourceCaps(UCMCONNECTOR Connector, UCM_PD_POWER_DATA_OBJECT Pdos[], UCHAR PdoCount) {
    return platform::CapsReport(Connector, "UcmConnectorPdSourceCaps", Pdos, PdoCount, false);
}
