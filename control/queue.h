// The driver's default queue, which serves the private I/O controls of control/control.h.
#pragma once

#include "control/control.h"
#include "platform/ddk.h"
#include "platform/wdf.h"

struct _DEVICE_CONTEXT;
typedef struct _DEVICE_CONTEXT* PDEVICE_CONTEXT;

NTSTATUS QueueInitialize(WDFDEVICE Device);
// Forgets the requests in flight; called when the driver loads.
void QueueRequestTrackingInitialize();
// From Refuse(TRUE) until Refuse(FALSE), an I/O control of the device that gets the chip lock
// completes at once with STATUS_DEVICE_NOT_READY and touches no register. EvtIoStop sets it
// as the device begins leaving D0, D0 exit and release-hardware as they begin, D0 entry clears
// it.
void QueueRefuseChipAccess(PDEVICE_CONTEXT Context, BOOLEAN Refuse);
// Whether the device refuses chip access now (see above); the role callbacks refuse with it.
BOOLEAN QueueChipAccessRefused(PDEVICE_CONTEXT Context);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoStop;
