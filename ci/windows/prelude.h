// Included before every source the DDK check compiles (clang -include). It makes Debian's
// mingw-w64 DDK headers usable by clang on the x86_64-pc-windows-msvc target, then brings in the
// kernel headers the driver builds on, with the declarations that package lacks.
//
// The trap: mingw-w64's _mingw.h, seeing no __GNUC__ (clang in MSVC mode defines none), does
// `#define __attribute__(x)`. Every header parsed after that loses its attributes, and clang's
// own intrinsic headers (mmintrin.h and the rest, which mingw's intrin.h and wdm.h pull in)
// stop compiling: their vector types are declared through __attribute__((__vector_size__)).
// Two things keep the macro away from them:
//   - the check puts the mingw-w64 folders after clang's own (-idirafter), so that <intrin.h>
//     and the "intrin.h" of wdm.h are clang's MSVC-compatible one, not mingw's;
//   - this header includes clang's <intrin.h> first, before any mingw header has defined the
//     macro. Its <mm_malloc.h> would include mingw's <stdlib.h> (and so _mingw.h) in the middle
//     of the intrinsics; the kernel has no _mm_malloc, so that header is marked as seen.
// The check compiles with -ffreestanding, as kernel code is, so that clang's <intrin.h> does not
// declare _setjmp against mingw's <setjmp.h> either.
#pragma once

#define __MM_MALLOC_H
#include <intrin.h>

#include <_mingw.h>
// In MSVC mode mingw spells nothrow as __declspec(nothrow) after the declarator, where clang
// does not take a __declspec.
#undef __MINGW_NOTHROW
#define __MINGW_NOTHROW

// mingw's FIELD_OFFSET without __GNUC__ is the old null-pointer form, which is not a constant
// expression in C++; wdm.h's own C_ASSERTs need one.
#include <ntdef.h>
#undef FIELD_OFFSET
#define FIELD_OFFSET(Type, Field) ((LONG)__builtin_offsetof(Type, Field))

#include "ddk_gaps.h"
