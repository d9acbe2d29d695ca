// Framework resource lists: the descriptors a start hands to prepare-hardware, in the order
// and of the kinds the scenario gave.
#include "platform/internal.h"
#include "platform/pnp.h"

namespace platform::detail {

namespace {

struct ResourceList : Object {
    ResourceList() : Object(Kind::CmResList) { frameworkOwned = true; }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Descriptors;
};

}  // namespace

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

ResourceSet DefaultResources(const std::array<uint64_t, 8>& connectionIds, ULONG vector) {
    ResourceSet set;
    for (uint64_t id : connectionIds) set.Translated.push_back(ConnectionResource(id));
    set.Translated.push_back(InterruptResource(vector));
    set.Raw = set.Translated;
    return set;
}

WDFCMRESLIST CreateResourceList(WDFDEVICE device, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
    detail::Object* owner = detail::Resolve(device, detail::Kind::Device, "CreateResourceList");
    if (owner == nullptr) return nullptr;
    auto* list = new detail::ResourceList();
    list->Descriptors = descriptors;
    detail::RegisterChild(list, owner);
    return detail::HandleAs<WDFCMRESLIST>(list);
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
