// Kit build: the connector manager class extension's declarations. The header's name cannot be
// confirmed on the machines this package is written on.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <UcmCx.h>
