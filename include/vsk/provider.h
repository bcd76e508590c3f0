/*
 * Public C interface of the cryptographic provider.
 *
 * A host loads libvskprovider.so, calls GetInterface() for a table of entry
 * points and drives everything through that table. Every buffer or document
 * the provider hands back belongs to the host: protect/unprotect outputs and
 * action-level documents come from the host's allocator, documents produced
 * before a session exists (bad handle, caught exception) come from malloc.
 */
#ifndef VSK_PROVIDER_H
#define VSK_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*ProviderAllocFunction)(size_t size);

typedef struct ProviderBuffer {
    uint8_t* data;
    uint64_t length;
} ProviderBuffer;

/* Opaque: points at the session's magic word. */
typedef void* ProviderSessionHandle;

/* Status codes. */
#define VSK_S_OK                   0
#define VSK_E_FAIL                 (-1)
#define VSK_E_INVALID_HANDLE       (-4)
#define VSK_E_NO_DATA              (-6)
#define VSK_E_NOT_IMPLEMENTED      (-11)
#define VSK_E_CRYPTO               (-13)
#define VSK_E_INVALID_DATA         (-19)
#define VSK_E_UNSUPPORTED_VERSION  (-48)
#define VSK_E_EXPIRED              (-54)
#define VSK_E_BAD_TOKEN_VERSION    (-55)
#define VSK_E_INVALID_TOKEN        (-56)
#define VSK_E_BAD_ENCODING         (-57)
#define VSK_E_VERIFY_FAILED        ((int32_t)0x82000060)
#define VSK_E_HASH_MISMATCH        ((int32_t)0x82000062)
#define VSK_E_PROPERTY_RESET       ((int32_t)0x8200005C)

/* Table versions accepted by GetInterface. */
#define VSK_INTERFACE_VERSION_1    0x100 /* 13 slots */
#define VSK_INTERFACE_VERSION_2    0x200 /* 17 slots */

typedef int32_t (*ProviderInitializeFn)(void* hostContext, ProviderAllocFunction alloc,
                                        char** errorDocument);
typedef int32_t (*ProviderTerminateFn)(void* ignored, char** errorDocument);
typedef int32_t (*ProviderUnsupported1Fn)(void* a, void** out);
typedef int32_t (*ProviderSetInfoDocumentFn)(ProviderSessionHandle session, const char* document,
                                             char** errorDocument);
typedef int32_t (*ProviderGetInfoDocumentFn)(ProviderSessionHandle session, const char* query,
                                             char** result, char** errorDocument);
typedef int32_t (*ProviderUnsupported2Fn)(void* a, void* b, void** out);
typedef int32_t (*ProviderUnsupported8Fn)(void* a, void* b, void* c, void* d, void* e, void* f,
                                          void* g, void* h, void** out);
typedef int32_t (*ProviderUnsupported6Fn)(void* a, void* b, void* c, void* d, void* e, void* f,
                                          void** out);
typedef int32_t (*ProviderUnsupported4Fn)(void* a, void* b, void* c, void* d, void** out);
typedef int32_t (*ProviderProtectDataFn)(ProviderSessionHandle session, ProviderBuffer* input,
                                         void* unused1, void* unused2, void* unused3,
                                         ProviderBuffer* output, char** errorDocument);
typedef int32_t (*ProviderOpenSessionFn)(ProviderSessionHandle* session, char** errorDocument);
typedef int32_t (*ProviderCloseSessionFn)(ProviderSessionHandle session, char** errorDocument);
typedef int32_t (*ProviderDataUpdateFn)(ProviderSessionHandle session, ProviderBuffer* input,
                                        ProviderBuffer* output, char** errorDocument);
typedef int32_t (*ProviderDataFinalFn)(ProviderSessionHandle session, ProviderBuffer* output,
                                       char** errorDocument);

/* Slot layout of the table. Version 0x100 fills slots 0..12, 0x200 slots 0..16. */
typedef struct ProviderInterface {
    ProviderInitializeFn      ProviderInitialize;          /* 0 */
    ProviderTerminateFn       ProviderTerminate;           /* 1 */
    ProviderUnsupported1Fn    Unsupported2;                /* 2 */
    ProviderSetInfoDocumentFn ProviderSetInfoDocument;     /* 3 */
    ProviderGetInfoDocumentFn ProviderGetInfoDocument;     /* 4 */
    ProviderUnsupported2Fn    Unsupported5;                /* 5 */
    ProviderUnsupported8Fn    Unsupported6;                /* 6 */
    ProviderUnsupported6Fn    Unsupported7;                /* 7 */
    ProviderUnsupported4Fn    Unsupported8;                /* 8 */
    ProviderProtectDataFn     ProviderProtectData;         /* 9 */
    ProviderProtectDataFn     ProviderUnprotectData;       /* 10 */
    ProviderOpenSessionFn     ProviderOpenSession;         /* 11 */
    ProviderCloseSessionFn    ProviderCloseSession;        /* 12 */
    ProviderDataUpdateFn      ProviderProtectDataUpdate;   /* 13, version 0x200 */
    ProviderDataFinalFn       ProviderProtectDataFinal;    /* 14, version 0x200 */
    ProviderDataUpdateFn      ProviderUnprotectDataUpdate; /* 15, version 0x200 */
    ProviderDataFinalFn       ProviderUnprotectDataFinal;  /* 16, version 0x200 */
} ProviderInterface;

#define VSK_INTERFACE_SLOTS_V1 13
#define VSK_INTERFACE_SLOTS_V2 17

/*
 * Fills `table` (an array of at least 13 or 17 pointers, e.g. a
 * ProviderInterface viewed as void*[]) for version 0x100 or 0x200.
 * Returns 0, or -1 for a null table or an unknown version.
 */
int32_t GetInterface(int32_t version, void** table);

typedef int32_t (*GetInterfaceFn)(int32_t version, void** table);

#ifdef __cplusplus
}
#endif

#endif /* VSK_PROVIDER_H */
