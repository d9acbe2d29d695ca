// The IRQL model: which IRQL each running callback may be called at, and the check that an
// operation that may wait is not called above the IRQL it allows.
#include "platform/irql.h"

#include <string>

#include "platform/internal.h"

namespace platform::detail {

namespace {

// Two thread-local values carry the model: a record of the innermost callback and the level raised
// by spin locks. A CallbackIrqlScope overwrites the record and its destructor puts the previous
// one back, while RaiseToDispatch and LowerIrql touch only the raised level. CheckMayWait compares
// the higher of the two with the caller's limit and words its report by the one responsible.
struct CallbackIrql {
    const char* Callback = nullptr;  // null: no callback runs on this thread
    KIRQL Irql = PASSIVE_LEVEL;
    Kind ObjectKind = Kind::Driver;
    uint64_t Object = 0;  // 0: no object named
};

thread_local CallbackIrql tCallback;
// Raised by a spin lock held on this thread.
thread_local KIRQL tRaised = PASSIVE_LEVEL;

const char* IrqlName(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "device IRQL";
    }
}

}  // namespace

// The nearest explicit level wins: a passive queue under a dispatch device gives PASSIVE_LEVEL. A
// null object gives DISPATCH_LEVEL.
KIRQL ExecutionLevelIrql(const Object* object) {
    for (const Object* o = object; o != nullptr; o = o->parent) {
        if (o->executionLevel == WdfExecutionLevelPassive) return PASSIVE_LEVEL;
        if (o->executionLevel == WdfExecutionLevelDispatch) return DISPATCH_LEVEL;
    }
    return DISPATCH_LEVEL;
}

// The initializers must save the old record before the body overwrites it. Scopes have to end in
// reverse order, on the thread that made them.
CallbackIrqlScope::CallbackIrqlScope(const char* callback, KIRQL irql, const Object* object)
    : callback_(tCallback.Callback), irql_(tCallback.Irql), kind_(tCallback.ObjectKind), object_(tCallback.Object) {
    tCallback.Callback = callback;
    tCallback.Irql = irql;
    tCallback.ObjectKind = object != nullptr ? object->kind : Kind::Driver;
    tCallback.Object = object != nullptr ? object->id : 0;
}

CallbackIrqlScope::CallbackIrqlScope(const char* callback, KIRQL irql, Kind kind, uint64_t id)
    : callback_(tCallback.Callback), irql_(tCallback.Irql), kind_(tCallback.ObjectKind), object_(tCallback.Object) {
    tCallback.Callback = callback;
    tCallback.Irql = irql;
    tCallback.ObjectKind = kind;
    tCallback.Object = id;
}

CallbackIrqlScope::~CallbackIrqlScope() {
    tCallback.Callback = callback_;
    tCallback.Irql = irql_;
    tCallback.ObjectKind = kind_;
    tCallback.Object = object_;
}

// A callback at kDeviceIrql that takes a spin lock stays at 5, since DISPATCH_LEVEL is lower.
KIRQL MaxIrql() { return tCallback.Irql > tRaised ? tCallback.Irql : tRaised; }

void CheckMayWait(const char* api, KIRQL limit, const char* what) {
    if (MaxIrql() <= limit) return;
    std::string message = std::string(api) + ": " + (what != nullptr ? what : "a call that may wait") + " needs IRQL <= " +
                          IrqlName(limit) + ", but ";
    // On a tie the spin lock is named, not the callback.
    if (tRaised > limit && tRaised >= tCallback.Irql) {
        message += std::string("the thread holds a spin lock, which raised it to ") + IrqlName(tRaised);
    } else {
        // Here the callback's own level exceeds the limit, so a scope has set the record.
        message += tCallback.Callback;
        if (tCallback.Object != 0)
            message += std::string(" of ") + KindName(tCallback.ObjectKind) + " #" + std::to_string(tCallback.Object);
        message += std::string(" may be called at ") + IrqlName(tCallback.Irql);
        if (tCallback.Irql == DISPATCH_LEVEL && tCallback.Object != 0 &&
            (tCallback.ObjectKind == Kind::Queue || tCallback.ObjectKind == Kind::Timer))
            message += " (its execution level, set or inherited, is not WdfExecutionLevelPassive)";
    }
    Violation(message);
}

// Nested acquires return PASSIVE_LEVEL, then DISPATCH_LEVEL; handing these back in reverse order
// keeps the thread raised until the outer release.
KIRQL RaiseToDispatch() {
    KIRQL old = tRaised;
    tRaised = DISPATCH_LEVEL;
    return old;
}

void LowerIrql(KIRQL irql) { tRaised = irql; }

}  // namespace platform::detail
