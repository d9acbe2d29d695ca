// Simple Peripheral Bus request formats: the transfer sequence I/O control and its list.
#pragma once

#include "platform/ddk.h"

// Lays out the request that carries several bus transfers in one I/O control: a list header
// followed directly by its entries, each giving a direction, a delay and a buffer. A caller
// initializes the header, then fills each entry by value.
#define IOCTL_SPB_EXECUTE_SEQUENCE 0x41808UL

typedef enum _SPB_TRANSFER_DIRECTION {
    SpbTransferDirectionNone = 0,
    SpbTransferDirectionFromDevice = 1,
    SpbTransferDirectionToDevice = 2,
} SPB_TRANSFER_DIRECTION;

typedef enum _SPB_TRANSFER_BUFFER_FORMAT {
    SpbTransferBufferFormatInvalid = 0,
    SpbTransferBufferFormatSimple = 1,
    SpbTransferBufferFormatList = 2,
    SpbTransferBufferFormatMdl = 3,
} SPB_TRANSFER_BUFFER_FORMAT;

// The union has a member for the simple form only, so Format must be SpbTransferBufferFormatSimple
// when it is read.
typedef struct _SPB_TRANSFER_BUFFER {
    SPB_TRANSFER_BUFFER_FORMAT Format;
    union {
        struct {
            PVOID Buffer;
            ULONG BufferCb;
        } Simple;
    };
} SPB_TRANSFER_BUFFER, *PSPB_TRANSFER_BUFFER;

typedef struct _SPB_TRANSFER_LIST_ENTRY {
    SPB_TRANSFER_DIRECTION Direction;
    ULONG DelayInUs;
    SPB_TRANSFER_BUFFER Buffer;
} SPB_TRANSFER_LIST_ENTRY, *PSPB_TRANSFER_LIST_ENTRY;

typedef struct _SPB_TRANSFER_LIST {
    ULONG Size;
    ULONG Reserved;
    ULONG TransferCount;
    SPB_TRANSFER_LIST_ENTRY Transfers[1];
} SPB_TRANSFER_LIST, *PSPB_TRANSFER_LIST;

// The type of a transfer list with a fixed number of entries, laid out as the bus driver reads
// it: the list with its first entry, then the others.
#define SPB_TRANSFER_LIST_AND_ENTRIES(NumberOfEntries) \
    struct {                                           \
        SPB_TRANSFER_LIST List;                        \
        SPB_TRANSFER_LIST_ENTRY MoreEntries[(NumberOfEntries) - 1]; \
    }

static_assert(sizeof(SPB_TRANSFER_LIST_ENTRY) == 32, "transfer entry is 32 bytes");
static_assert(sizeof(SPB_TRANSFER_LIST) == 48, "list header with one entry is 48 bytes");
static_assert(sizeof(SPB_TRANSFER_LIST) + sizeof(SPB_TRANSFER_LIST_ENTRY) == 80, "two-entry list is 80 bytes");

// Size is the header with one entry, as the list initializer sets it.
inline void SPB_TRANSFER_LIST_INIT(PSPB_TRANSFER_LIST List, ULONG TransferCount) {
    // Stays 48 even for two transfers; TransferCount alone tells how many entries follow, and the
    // caller still has to fill them.
    List->Size = sizeof(SPB_TRANSFER_LIST);
    List->Reserved = 0;
    List->TransferCount = TransferCount;
}

inline SPB_TRANSFER_LIST_ENTRY SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SPB_TRANSFER_DIRECTION Direction,
                                                                   ULONG DelayInUs, PVOID Buffer,
                                                                   ULONG BufferCb) {
    SPB_TRANSFER_LIST_ENTRY e{};
    e.Direction = Direction;
    e.DelayInUs = DelayInUs;
    e.Buffer.Format = SpbTransferBufferFormatSimple;
    // Only the pointer is stored, so the caller's buffer must outlive the entry's use.
    e.Buffer.Simple.Buffer = Buffer;
    e.Buffer.Simple.BufferCb = BufferCb;
    return e;
}
