// Kit build: the SPB request formats and the resource hub's path helpers are the kit's.
#pragma once

#include <ntddk.h>
#include <spb.h>
#include <reshub.h>
