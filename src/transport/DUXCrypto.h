// The shared crypto library that carries secure connections: TCP plus TLS
// on libssl, with handles, result codes and error texts.
#pragma once
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

struct VSK_SocketHandle;
using VSK_HANDLE = VSK_SocketHandle*;

enum : int32_t {
    VSK_CRYPTO_OK = 0,
    VSK_CRYPTO_NO_DATA = -12,            // nothing received yet / wait expired
    VSK_CRYPTO_FATAL = -13,              // the connection failed for good
    VSK_CRYPTO_HANDSHAKE_PENDING = -15,  // connected, TLS handshake still to do
    VSK_CRYPTO_RETRY = -23,              // would block; try again
};

// Readiness a VSK_Select call waits for.
enum : uint32_t {
    VSK_SELECT_READ = 1,
    VSK_SELECT_WRITE = 2,
    VSK_SELECT_ERROR = 4,
};

// Installation file with extra trust anchors (PEM), optional.
constexpr const char* kTransportCaBundlePath = "../configuration/transport-ca.pem";

class DUXCrypto {
public:
    // Whether the library is loaded and usable.
    static bool isOpen();

    // Error texts handed out through `errorText` are freed with VSK_CryptoFree.
    int32_t VSK_Socket(VSK_HANDLE* handle, const char* sessionConfigDoc, void* reserved, char** errorText);
    int32_t VSK_Connect(VSK_HANDLE handle, const sockaddr_storage* address, uint32_t addressLength,
                        char** errorText);
    int32_t VSK_Connect_Url(VSK_HANDLE handle, const char* url, char** errorText);
    int32_t VSK_EstablishSecure(VSK_HANDLE handle, char** errorText);
    int32_t VSK_Send(VSK_HANDLE handle, const void* buffer, uint32_t length, int flags, uint32_t* sent,
                     char** errorText);
    int32_t VSK_Recv(VSK_HANDLE handle, void* buffer, uint32_t size, int flags, uint32_t* received,
                     char** errorText);
    // Waits up to `milliseconds` (-1: no limit) for what `events` asks;
    // `ready` gets what happened. 0 ready, VSK_CRYPTO_NO_DATA expired,
    // VSK_CRYPTO_FATAL error.
    int32_t VSK_Select(VSK_HANDLE handle, uint32_t events, uint32_t* ready, int milliseconds);
    int32_t VSK_SetSockOpt(VSK_HANDLE handle, int level, int option, const void* value, uint32_t length);
    int32_t VSK_GetSockOpt(VSK_HANDLE handle, int level, int option, void* value, uint32_t* length);
    // 0 while the connection is established and usable.
    int32_t VSK_SocketStatus(VSK_HANDLE handle);
    int32_t VSK_CloseHandle(VSK_HANDLE handle);
    void VSK_CryptoFree(void* memory);
    // Details of the last failure on this thread (freed with VSK_CryptoFree);
    // 0 when there are any.
    int32_t VSK_CryptoGetLastErrorDetails(char** details);

    // The host name the peer's certificate must match (DNS name or IP text);
    // without one the connected address's IP text is used.
    int32_t VSK_SetServerName(VSK_HANDLE handle, const char* hostName);
    // Bound for connect, handshake and each wait in send (milliseconds).
    int32_t VSK_SetTimeout(VSK_HANDLE handle, int milliseconds);

    // Trust anchors for every later connection (replaces earlier ones);
    // certificates are shared, not taken over.
    void VSK_SetTrustAnchors(STACK_OF(X509)* anchors);

    // Address helpers ("VSK_Crypto_Interface").
    // Resolves a host (name or literal) with a port; first address.
    static bool VSK_ResolveAddress(const char* host, uint32_t port, sockaddr_storage* address);
    // Host and port from "scheme://host[:port]/..."; https defaults to 443, else 80.
    static bool VSK_ResolveAddressFromURI(const char* url, sockaddr_storage* address);
    static uint32_t VSK_GetAddressPort(const sockaddr_storage* address);
    static std::string VSK_GetAddressAsText(const sockaddr_storage* address);
    static uint32_t VSK_GetAddressLength(const sockaddr_storage* address);
};

class DUXCryptoSharedFactory {
public:
    static DUXCrypto* getInstance();
};
