// Framework resource lists: the descriptors a start hands to prepare-hardware, in the order
// and of the kinds the scenario gave. A start's raw and translated lists describe the same
// resources position by position; an interrupt is on a bus-relative line in the raw list and
// on a system vector, level and processor set in the translated one.
#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/internal.h"
#include "platform/pnp.h"

namespace platform::detail {

namespace {

struct ResourceList;

// Every live list, so that a descriptor handed back to the framework can be traced to the list
// and position it came from.
struct ListRegistry {
    std::mutex m;
    std::vector<const ResourceList*> all;
};

ListRegistry& Lists() {
    static ListRegistry* registry = new ListRegistry();
    return *registry;
}

enum class ListRole { Single, Raw, Translated };

struct ResourceList : Object {
    ResourceList() : Object(Kind::CmResList) {
        frameworkOwned = true;
        std::lock_guard<std::mutex> guard(Lists().m);
        Lists().all.push_back(this);
    }
    ~ResourceList() override {
        std::lock_guard<std::mutex> guard(Lists().m);
        auto& all = Lists().all;
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Descriptors;
    ListRole Role = ListRole::Single;
    ResourceList* Partner = nullptr;  // the other list of the same start
    const Object* Owner = nullptr;    // the device
};

struct Found {
    const ResourceList* List = nullptr;
    size_t Index = 0;
};

// Under the registry's mutex.
Found Locate(const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor) {
    for (const ResourceList* list : Lists().all) {
        const auto& d = list->Descriptors;
        // std::less orders pointers into unrelated arrays too.
        std::less<const CM_PARTIAL_RESOURCE_DESCRIPTOR*> before;
        if (!d.empty() && !before(descriptor, d.data()) && before(descriptor, d.data() + d.size()))
            return Found{list, static_cast<size_t>(descriptor - d.data())};
    }
    return Found{};
}

const char* RoleName(ListRole role) { return role == ListRole::Raw ? "raw" : "translated"; }

}  // namespace

std::string CheckInterruptResources(const Object* device, const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw,
                                    const CM_PARTIAL_RESOURCE_DESCRIPTOR* translated) {
    std::lock_guard<std::mutex> guard(Lists().m);
    Found t = Locate(translated);
    Found r = Locate(raw);
    // Descriptors of a list made on its own (tests that call a resource walk directly) or of
    // the caller's own memory carry no pairing to check, unless the device has a start's lists.
    bool deviceHasStartLists = false;
    for (const ResourceList* list : Lists().all)
        deviceHasStartLists |= list->Owner == device && list->Role != ListRole::Single;
    auto paired = [](const Found& f) { return f.List != nullptr && f.List->Role != ListRole::Single; };
    if (!paired(t) && !paired(r) && !deviceHasStartLists) return {};

    auto where = [](const Found& f) {
        return "descriptor " + std::to_string(f.Index) + " of the " + RoleName(f.List->Role) + " resource list";
    };
    if (paired(t) && t.List->Role == ListRole::Raw)
        return "InterruptTranslated is " + where(t) +
               (paired(r) && r.List->Role == ListRole::Translated ? "; InterruptRaw is " + where(r) +
                                                                        " (the two are swapped)"
                                                                  : std::string());
    if (paired(r) && r.List->Role == ListRole::Translated) return "InterruptRaw is " + where(r);
    if (!paired(t) || t.List->Owner != device)
        return "InterruptTranslated is not a descriptor of the device's translated resource list";
    const ResourceList* rawList = t.List->Partner;
    if (rawList == nullptr || t.Index >= rawList->Descriptors.size())
        return "InterruptTranslated is " + where(t) + ", which has no raw descriptor";
    if (r.List != rawList || r.Index != t.Index)
        return "InterruptRaw is not descriptor " + std::to_string(t.Index) +
               " of the raw resource list, the raw form of InterruptTranslated";
    return {};
}

}  // namespace platform::detail

namespace platform::pnp {

CM_PARTIAL_RESOURCE_DESCRIPTOR ConnectionResource(uint64_t connectionId, UCHAR connectionClass, UCHAR connectionType) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeConnection;
    d.ShareDisposition = 1;  // device exclusive
    d.u.Connection.Class = connectionClass;
    d.u.Connection.Type = connectionType;
    d.u.Connection.IdLowPart = static_cast<ULONG>(connectionId & 0xFFFFFFFFu);
    d.u.Connection.IdHighPart = static_cast<ULONG>(connectionId >> 32);
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG vector) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = 1;  // device exclusive
    d.Flags = 0;             // level sensitive
    d.u.Interrupt.Level = vector;
    d.u.Interrupt.Vector = vector;
    d.u.Interrupt.Affinity = 1;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR RawResource(const CM_PARTIAL_RESOURCE_DESCRIPTOR& translated) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d = translated;
    if (d.Type == CmResourceTypeInterrupt) {
        const ULONG line = translated.u.Interrupt.Vector + kRawInterruptLineOffset;
        d.u.Interrupt.Level = line;
        d.u.Interrupt.Vector = line;
        d.u.Interrupt.Affinity = static_cast<ULONG_PTR>(-1);  // any processor
    }
    return d;
}

ResourceSet Resources(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated) {
    ResourceSet set;
    for (const auto& d : translated) set.Raw.push_back(RawResource(d));
    set.Translated = std::move(translated);
    return set;
}

ResourceSet DefaultResources(const std::array<uint64_t, 8>& connectionIds, ULONG vector) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
    for (uint64_t id : connectionIds) translated.push_back(ConnectionResource(id));
    translated.push_back(InterruptResource(vector));
    return Resources(std::move(translated));
}

namespace {

detail::ResourceList* NewList(detail::Object* owner, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
    auto* list = new detail::ResourceList();
    list->Descriptors = descriptors;
    list->Owner = owner;
    detail::RegisterChild(list, owner);
    return list;
}

}  // namespace

WDFCMRESLIST CreateResourceList(WDFDEVICE device, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
    detail::Object* owner = detail::Resolve(device, detail::Kind::Device, "CreateResourceList");
    if (owner == nullptr) return nullptr;
    return detail::HandleAs<WDFCMRESLIST>(NewList(owner, descriptors));
}

ResourceLists CreateResourceLists(WDFDEVICE device, const ResourceSet& resources) {
    detail::Object* owner = detail::Resolve(device, detail::Kind::Device, "CreateResourceLists");
    if (owner == nullptr) return {};
    detail::ResourceList* raw = NewList(owner, resources.Raw);
    detail::ResourceList* translated = NewList(owner, resources.Translated);
    raw->Role = detail::ListRole::Raw;
    translated->Role = detail::ListRole::Translated;
    raw->Partner = translated;
    translated->Partner = raw;
    return ResourceLists{detail::HandleAs<WDFCMRESLIST>(raw), detail::HandleAs<WDFCMRESLIST>(translated)};
}

}  // namespace platform::pnp

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
    using namespace platform::detail;
    auto* list = ResolveAs<ResourceList>(List, Kind::CmResList, "WdfCmResourceListGetCount");
    if (list == nullptr) return 0;
    return static_cast<ULONG>(list->Descriptors.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
    using namespace platform::detail;
    auto* list = ResolveAs<ResourceList>(List, Kind::CmResList, "WdfCmResourceListGetDescriptor");
    if (list == nullptr || Index >= list->Descriptors.size()) return nullptr;
    return &list->Descriptors[Index];
}
