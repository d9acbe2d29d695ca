// The source annotations of the kernel's headers, as they read in a build that is not being
// analysed: every one expands to nothing. Code Analysis and Static Driver Verifier read them
// from the kit's own headers; here they only have to compile, with the names and parameter
// forms the analysis tools know. Each is defined only when no header has defined it before,
// so that this file can sit beside the real ones.
#pragma once

// ---- Declarations and function roles --------------------------------------------------------

// A definition takes the annotations of its declaration (its role type, for a callback).
#ifndef _Use_decl_annotations_
#define _Use_decl_annotations_
#endif
// The role a function is declared for, on the typedef of a callback type.
#ifndef _Function_class_
#define _Function_class_(FunctionClass)
#endif
// An annotation that holds only when the condition does (a lock taken on success).
#ifndef _When_
#define _When_(Condition, Annotations)
#endif
#ifndef _Must_inspect_result_
#define _Must_inspect_result_
#endif

// ---- Parameters -----------------------------------------------------------------------------

#ifndef _In_
#define _In_
#endif
#ifndef _In_opt_
#define _In_opt_
#endif
#ifndef _In_z_
#define _In_z_
#endif
#ifndef _In_reads_
#define _In_reads_(Count)
#endif
#ifndef _In_reads_bytes_
#define _In_reads_bytes_(Size)
#endif
#ifndef _Out_
#define _Out_
#endif
#ifndef _Out_opt_
#define _Out_opt_
#endif
#ifndef _Out_writes_
#define _Out_writes_(Count)
#endif
#ifndef _Out_writes_bytes_
#define _Out_writes_bytes_(Size)
#endif
#ifndef _Inout_
#define _Inout_
#endif

// ---- Interrupt request levels ---------------------------------------------------------------

#ifndef _IRQL_requires_
#define _IRQL_requires_(Irql)
#endif
#ifndef _IRQL_requires_max_
#define _IRQL_requires_max_(Irql)
#endif
#ifndef _IRQL_requires_min_
#define _IRQL_requires_min_(Irql)
#endif
#ifndef _IRQL_requires_same_
#define _IRQL_requires_same_
#endif

// ---- Locks ------------------------------------------------------------------------------------

#ifndef _Acquires_lock_
#define _Acquires_lock_(Lock)
#endif
#ifndef _Releases_lock_
#define _Releases_lock_(Lock)
#endif
#ifndef _Requires_lock_held_
#define _Requires_lock_held_(Lock)
#endif
#ifndef _Requires_lock_not_held_
#define _Requires_lock_not_held_(Lock)
#endif
