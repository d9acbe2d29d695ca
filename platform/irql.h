// The IRQL model of the stand-in (irql.cpp), for its implementation files. Everything really
// runs on ordinary threads, but each driver callback is marked with the highest IRQL at which
// the framework may call it, from its kind and, for the objects whose callbacks follow an
// execution level (driver, device, queue, timer), from the nearest ExecutionLevel at or above
// the object; a spin lock raises the thread to DISPATCH_LEVEL while it is held. An operation
// that may wait checks that limit: called where the IRQL may be above what it allows, it is
// reported through the verifier, as the framework's verifier would stop on it. Not for driver
// code.
#pragma once

#include <cstdint>

#include "platform/ke.h"
#include "platform/object.h"

namespace platform::detail {

// The device IRQL at which a service routine without passive handling runs.
inline constexpr KIRQL kDeviceIrql = 5;

// The highest IRQL at which the framework may call the object's callbacks that follow its
// execution level: PASSIVE_LEVEL when the nearest ExecutionLevel other than
// WdfExecutionLevelInheritFromParent at or above the object is WdfExecutionLevelPassive, else
// DISPATCH_LEVEL (the driver object's default).
KIRQL ExecutionLevelIrql(const Object* object);

// Around each call into the driver: the callback, the highest IRQL it may run at and the
// object whose callback it is (null for none). Scopes nest; the inner one holds.
class CallbackIrqlScope {
public:
    CallbackIrqlScope(const char* callback, KIRQL irql, const Object* object = nullptr);
    // The object by its kind and id, for a callback whose object may already be going.
    CallbackIrqlScope(const char* callback, KIRQL irql, Kind kind, uint64_t id);
    ~CallbackIrqlScope();
    CallbackIrqlScope(const CallbackIrqlScope&) = delete;
    CallbackIrqlScope& operator=(const CallbackIrqlScope&) = delete;

private:
    const char* callback_;
    KIRQL irql_;
    Kind kind_;
    uint64_t object_;
};

// The highest IRQL the calling thread may be at now: its callback's, or DISPATCH_LEVEL while
// it holds a spin lock. PASSIVE_LEVEL outside every callback (a test calling the driver).
KIRQL MaxIrql();

// An operation that may wait, allowed up to `limit`: reports it when the thread may be above.
// `what` says which form of the call waits ("a wait with a timeout other than zero").
void CheckMayWait(const char* api, KIRQL limit, const char* what = nullptr);

// KeAcquireSpinLock and KeReleaseSpinLock: the thread's IRQL while it holds spin locks.
KIRQL RaiseToDispatch();
void LowerIrql(KIRQL irql);

}  // namespace platform::detail
