// Kit build: the framework's declarations are the kit's (KMDF 1.33, chosen by the project).
#pragma once

#include <ntddk.h>
#include <wdf.h>
