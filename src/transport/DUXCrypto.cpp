// TCP and TLS for the secure socket, on libssl. Descriptors are always
// non-blocking inside; callers wait with VSK_Select, so no call here blocks
// longer than the handle's time-out.
#include "transport/DUXCrypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DUXFmDir.h"
#include "platform/VSKUniquePtr.h"

namespace {
// stat follows symlinks, and only an existing regular file passes. A missing bundle path or a
// directory is therefore skipped by buildContext rather than reported.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Used when the caller gives no time-out: long enough for a slow server,
// short enough that a stalled peer cannot hold a host thread.
constexpr int kDefaultTimeoutMilliseconds = 30000;

// Uses the steady clock, so connect, handshake and select deadlines do not jump when the wall
// clock is changed.
int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Per-thread and overwritten by each failure and never cleared on success, so
// VSK_CryptoGetLastErrorDetails reports the calling thread's most recent failure, which may be
// from an earlier call.
thread_local std::string t_lastError;

// Records the text for this thread and, when asked, gives the caller a strdup copy to release with
// VSK_CryptoFree. It returns the status so call sites can return fail(...) in one step.
int32_t fail(int32_t status, const std::string& text, char** errorText) {
    t_lastError = text;
    if (errorText) *errorText = strdup(text.c_str());
    return status;
}

// The OpenSSL error queue as one line (drains it).
std::string openSslErrors() {
    std::string text;
    unsigned long code;
    // Takes every queued error, oldest first, joined with "; ". It returns an empty string when
    // the queue was empty, which callers replace with their own wording.
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

std::string verifyFailureText(long result) {
    const char* why;
    // Folds the many chain-building codes into four short reasons. The library's own text for the
    // exact code follows in parentheses.
    switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: why = "unknown CA"; break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: why = "name mismatch"; break;
    case X509_V_ERR_CERT_HAS_EXPIRED: why = "expired"; break;
    case X509_V_ERR_CERT_NOT_YET_VALID: why = "not yet valid"; break;
    default: why = "not trusted"; break;
    }
    return std::string("server certificate refused: ") + why + " (" + X509_verify_cert_error_string(result) + ")";
}

// Socket BIO that sends with MSG_NOSIGNAL: a peer that closed must give
// the caller an error, not a SIGPIPE in the host's process.
int bioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
    // The descriptor travels in the BIO's data pointer as an integer; connectTcp stores it there
    // with BIO_set_data.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    // The retry flag makes the SSL layer report WANT_WRITE so the caller waits and tries again.
    // Any other errno leaves it clear, and the SSL call fails outright.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
}

int bioRead(BIO* bio, char* data, size_t length, size_t* readBytes) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, length, 0);
    if (n > 0) {
        *readBytes = static_cast<size_t>(n);
        return 1;
    }
    // recv returning 0 means the peer closed. The EOF flag lets bioCtrl answer BIO_CTRL_EOF, and
    // with SSL_OP_IGNORE_UNEXPECTED_EOF that ends the stream without an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
}

// Only flush and EOF are answered. Flush trivially succeeds because bioWrite sends straight to the
// socket with no buffer of its own. Every other command reports 0.
long bioCtrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
    }
}

// Marks the BIO ready for use. No destroy callback is set, so freeing the BIO never closes the
// descriptor; the handle's destructor does that.
int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketBioMethod() {
    // Built once under the language's thread-safe static initialisation. If BIO_meth_new fails,
    // the null result is kept for the life of the process, and every connectTcp then fails to set
    // up TLS.
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "vsk socket");
        if (m) {
            BIO_meth_set_write_ex(m, bioWrite);
            BIO_meth_set_read_ex(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// The client context: TLS 1.2 or newer, peers verified against the anchors
// handed in plus the installation's optional PEM bundle; never the system
// store. Rebuilt when the anchors change.
struct TlsContext {
    // Guards both ctx and anchors, which acquireContext and VSK_SetTrustAnchors read and replace
    // from different threads.
    std::mutex lock;
    vsk::UniquePtr<SSL_CTX> ctx;
    std::vector<vsk::UniquePtr<X509>> anchors;
};

TlsContext& tlsContext() {
    static TlsContext* context = new TlsContext();  // lives to process end
    return *context;
}

vsk::UniquePtr<SSL_CTX> buildContext(const std::vector<vsk::UniquePtr<X509>>& anchors, std::string& error) {
    vsk::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    // Any protocol older than TLS 1.2 is refused at the context level, so no handshake can
    // negotiate it.
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION)) {
        error = "cannot set up TLS: " + openSslErrors();
        return nullptr;
    }
    // Without a verify callback, any chain or name failure aborts the handshake.
    // VSK_EstablishSecure then reads the stored verify result to say why.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write_ex report fewer bytes than asked. A moving write buffer lets a
    // retry after WANT_WRITE pass the same data from a different address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes without close_notify ends the stream like a close;
    // the HTTP layer checks that the message it reads is complete.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& anchor : anchors) {
        if (X509_STORE_add_cert(store, anchor.get()) != 1) ERR_clear_error();  // duplicates are fine
    }
    std::string bundle = DUXFmDir::resolveEffectivePath(kTransportCaBundlePath);
    // A bundle that does not exist is not an error, but one that exists and cannot be parsed fails
    // the whole context.
    if (isRegularFile(bundle) && X509_STORE_load_file(store, bundle.c_str()) != 1) {
        error = "cannot read the trust bundle " + bundle + ": " + openSslErrors();
        return nullptr;
    }
    return ctx;
}

// Shared reference to the current context (SSL objects keep their own).
SSL_CTX* acquireContext(std::string& error) {
    TlsContext& context = tlsContext();
    std::lock_guard<std::mutex> guard(context.lock);
    // Built lazily, then rebuilt after VSK_SetTrustAnchors clears it. A failed build leaves ctx
    // empty, so the next connection tries again and reports the error afresh.
    if (!context.ctx) context.ctx = buildContext(context.anchors, error);
    if (!context.ctx) return nullptr;
    // The extra reference belongs to the caller. This lets VSK_SetTrustAnchors drop the shared
    // context while connections that took one keep theirs alive.
    SSL_CTX_up_ref(context.ctx.get());
    return context.ctx.get();
}

bool isIpLiteral(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    // The buffer is sized for an IPv6 address, which also covers IPv4. A string counts as a
    // literal only when it parses exactly as one of the two.
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Host part of "scheme://host[:port]/...", brackets removed.
std::string hostOfUrl(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    std::string authority = url.substr(scheme + 3);
    size_t slash = authority.find('/');
    if (slash != std::string::npos) authority.resize(slash);
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}
}  // namespace

// Lifecycle: Created by VSK_Socket, HandshakePending after a TCP connect, then Established by
// VSK_EstablishSecure. Any hard error moves the handle to Failed, and every later connect call
// then repeats that failure.
struct VSK_SocketHandle {
    enum class State { Created, HandshakePending, Established, Failed };
    State state = State::Created;
    int fd = -1;
    vsk::UniquePtr<SSL> ssl;
    std::string sessionConfigDoc;
    std::string serverName;
    int timeoutMs = kDefaultTimeoutMilliseconds;
    int64_t handshakeDeadline = 0;

    ~VSK_SocketHandle() {
        // The SSL object, and the BIO it owns, are freed before the descriptor they refer to is
        // closed.
        ssl.reset();
        if (fd >= 0) ::close(fd);
    }
};

// OPENSSL_init_ssl may be called repeatedly and returns 1 once the library is usable.
bool DUXCrypto::isOpen() { return OPENSSL_init_ssl(0, nullptr) == 1; }

int32_t DUXCrypto::VSK_Socket(VSK_HANDLE* handle, const char* sessionConfigDoc, void*, char** errorText) {
    if (errorText) *errorText = nullptr;
    if (!handle || !sessionConfigDoc) return fail(VSK_CRYPTO_FATAL, "no handle or session document", errorText);
    // Only the presence of the root tag is checked; the document is kept verbatim in the handle.
    if (!std::strstr(sessionConfigDoc, "<sessionConfigDocument>"))
        return fail(VSK_CRYPTO_FATAL, "the session document has no sessionConfigDocument root", errorText);
    // ForceSSLStatus is not consulted: a secure handle always speaks TLS.
    auto* created = new VSK_SocketHandle();
    created->sessionConfigDoc = sessionConfigDoc;
    *handle = created;
    return VSK_CRYPTO_OK;
}

namespace {
// Success here returns HANDSHAKE_PENDING, not OK, because the TLS handshake itself runs in
// VSK_EstablishSecure. The descriptor is stored in the handle before anything can fail, so the
// handle's destructor always closes it.
int32_t connectTcp(VSK_HANDLE handle, const sockaddr_storage* address, char** errorText) {
    socklen_t length = DUXCrypto::VSK_GetAddressLength(address);
    if (length == 0) return fail(VSK_CRYPTO_FATAL, "connect: no address", errorText);
    int fd = ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(VSK_CRYPTO_FATAL, std::string("socket: ") + std::strerror(errno), errorText);
    handle->fd = fd;
    // A non-blocking connect normally answers EINPROGRESS. An immediate success skips the wait and
    // the SO_ERROR check.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address), length) != 0) {
        if (errno != EINPROGRESS)
            return fail(VSK_CRYPTO_FATAL, std::string("connect: ") + std::strerror(errno), errorText);
        int64_t deadline = nowMilliseconds() + handle->timeoutMs;
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            int64_t left = deadline - nowMilliseconds();
            // Once the deadline has passed, poll is not called and the connect counts as timed
            // out. With the default, that happens after 30000 ms.
            int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(VSK_CRYPTO_FATAL, std::string("connect: ") + std::strerror(errno), errorText);
            if (ready == 0) return fail(VSK_CRYPTO_FATAL, "connect: Connection timed out", errorText);
            break;
        }
        int error = 0;
        socklen_t errorLength = sizeof error;
        // When the socket becomes writable, SO_ERROR holds the outcome of the asynchronous
        // connect, such as a refused connection.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
        if (error != 0) return fail(VSK_CRYPTO_FATAL, std::string("connect: ") + std::strerror(error), errorText);
    }
    std::string contextError;
    // The SSL object takes its own reference to the context.
    vsk::UniquePtr<SSL_CTX> ctx(acquireContext(contextError));
    if (!ctx) return fail(VSK_CRYPTO_FATAL, contextError, errorText);
    handle->ssl.reset(SSL_new(ctx.get()));
    BIO* bio = handle->ssl && socketBioMethod() ? BIO_new(socketBioMethod()) : nullptr;
    if (!bio) return fail(VSK_CRYPTO_FATAL, "cannot set up TLS: " + openSslErrors(), errorText);
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(handle->ssl.get(), bio, bio);  // the SSL object owns the BIO
    // The name verified is the one from VSK_SetServerName or the URL. Otherwise the textual
    // address is used, which is an IP literal and so is checked against the certificate's IP
    // entries.
    std::string name = handle->serverName.empty() ? DUXCrypto::VSK_GetAddressAsText(address) : handle->serverName;
    X509_VERIFY_PARAM* param = SSL_get0_param(handle->ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // IP literals are matched as addresses and get no SNI. Host names set both the verification
    // name and SNI, and partial wildcards such as "w*.x" are refused.
    bool named = isIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1 &&
                                         SSL_set_tlsext_host_name(handle->ssl.get(), name.c_str()) == 1;
    if (!named) return fail(VSK_CRYPTO_FATAL, "cannot verify the name " + name + ": " + openSslErrors(), errorText);
    SSL_set_connect_state(handle->ssl.get());
    handle->state = VSK_SocketHandle::State::HandshakePending;
    // One deadline covers the whole handshake across all VSK_EstablishSecure calls, independent of
    // each call's slice.
    handle->handshakeDeadline = nowMilliseconds() + handle->timeoutMs;
    return VSK_CRYPTO_HANDSHAKE_PENDING;
}

// What VSK_Connect answers for a handle that already started.
int32_t connectState(VSK_HANDLE handle, char** errorText) {
    // 1 is an internal marker for "not started"; Created falls to the default branch. A Failed
    // handle replays this thread's last error text.
    switch (handle->state) {
    case VSK_SocketHandle::State::Established: return VSK_CRYPTO_OK;
    case VSK_SocketHandle::State::HandshakePending:
        if (nowMilliseconds() >= handle->handshakeDeadline) {
            handle->state = VSK_SocketHandle::State::Failed;
            return fail(VSK_CRYPTO_FATAL, "TLS handshake timed out", errorText);
        }
        return VSK_CRYPTO_HANDSHAKE_PENDING;
    case VSK_SocketHandle::State::Failed: return fail(VSK_CRYPTO_FATAL, t_lastError, errorText);
    default: return 1;  // not started
    }
}
}  // namespace

int32_t DUXCrypto::VSK_Connect(VSK_HANDLE handle, const sockaddr_storage* address, uint32_t, char** errorText) {
    if (errorText) *errorText = nullptr;
    if (!handle || !address) return fail(VSK_CRYPTO_FATAL, "no handle or address", errorText);
    int32_t state = connectState(handle, errorText);
    // On a handle already connecting or connected, the address is ignored and the current state is
    // returned, so calling again never opens a second socket.
    if (state != 1) return state;
    int32_t rc = connectTcp(handle, address, errorText);
    if (rc == VSK_CRYPTO_FATAL) handle->state = VSK_SocketHandle::State::Failed;
    return rc;
}

int32_t DUXCrypto::VSK_Connect_Url(VSK_HANDLE handle, const char* url, char** errorText) {
    if (errorText) *errorText = nullptr;
    if (!handle || !url) return fail(VSK_CRYPTO_FATAL, "no handle or URL", errorText);
    int32_t state = connectState(handle, errorText);
    if (state != 1) return state;
    sockaddr_storage address;
    // A resolution failure marks the handle failed, so repeated calls keep failing instead of
    // retrying.
    if (!VSK_ResolveAddressFromURI(url, &address)) {
        handle->state = VSK_SocketHandle::State::Failed;
        return fail(VSK_CRYPTO_FATAL, std::string("cannot resolve the URL ") + url, errorText);
    }
    // A name set earlier by VSK_SetServerName takes precedence over the URL's host.
    if (handle->serverName.empty()) handle->serverName = hostOfUrl(url);
    int32_t rc = connectTcp(handle, &address, errorText);
    if (rc == VSK_CRYPTO_FATAL) handle->state = VSK_SocketHandle::State::Failed;
    return rc;
}

int32_t DUXCrypto::VSK_EstablishSecure(VSK_HANDLE handle, char** errorText) {
    if (errorText) *errorText = nullptr;
    if (!handle) return fail(VSK_CRYPTO_FATAL, "no handle", errorText);
    if (handle->state == VSK_SocketHandle::State::Established) return VSK_CRYPTO_OK;
    if (handle->state != VSK_SocketHandle::State::HandshakePending)
        return fail(VSK_CRYPTO_FATAL, "no connection to secure", errorText);
    // Each call waits at most a fifth of the time-out, so the caller's five
    // retries together stay within it.
    int64_t sliceEnd = nowMilliseconds() + std::max(1, handle->timeoutMs / 5);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(handle->ssl.get());
        if (rc == 1) {
            handle->state = VSK_SocketHandle::State::Established;
            return VSK_CRYPTO_OK;
        }
        int error = SSL_get_error(handle->ssl.get(), rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            handle->state = VSK_SocketHandle::State::Failed;
            // The verify result is checked first, so a refused certificate gets a specific reason
            // rather than the generic handshake error text.
            long verify = SSL_get_verify_result(handle->ssl.get());
            if (verify != X509_V_OK) {
                ERR_clear_error();
                return fail(VSK_CRYPTO_FATAL, verifyFailureText(verify), errorText);
            }
            std::string queue = openSslErrors();
            // An empty queue with SSL_ERROR_SYSCALL means the socket closed mid-handshake.
            if (queue.empty()) queue = error == SSL_ERROR_SYSCALL ? "connection closed by the server" : "failed";
            return fail(VSK_CRYPTO_FATAL, "TLS handshake: " + queue, errorText);
        }
        int64_t now = nowMilliseconds();
        if (now >= handle->handshakeDeadline) {
            handle->state = VSK_SocketHandle::State::Failed;
            return fail(VSK_CRYPTO_FATAL, "TLS handshake timed out", errorText);
        }
        int64_t waitUntil = std::min(sliceEnd, handle->handshakeDeadline);
        // When the slice is used up but the overall deadline is not, RETRY tells the caller to
        // call again.
        if (now >= waitUntil) return VSK_CRYPTO_RETRY;
        pollfd p{handle->fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&p, 1, static_cast<int>(waitUntil - now));
        // EINTR and a ready or timed-out poll all loop back to SSL_connect; only real poll errors
        // end the handshake here.
        if (ready < 0 && errno != EINTR) {
            handle->state = VSK_SocketHandle::State::Failed;
            return fail(VSK_CRYPTO_FATAL, std::string("poll: ") + std::strerror(errno), errorText);
        }
    }
}

int32_t DUXCrypto::VSK_Send(VSK_HANDLE handle, const void* buffer, uint32_t length, int, uint32_t* sent,
                            char** errorText) {
    if (errorText) *errorText = nullptr;
    if (sent) *sent = 0;
    if (!handle || !buffer || !sent) return fail(VSK_CRYPTO_FATAL, "no handle or buffer", errorText);
    if (handle->state != VSK_SocketHandle::State::Established)
        return fail(VSK_CRYPTO_FATAL, "send: not connected", errorText);
    if (length == 0) return VSK_CRYPTO_OK;
    ERR_clear_error();
    size_t written = 0;
    // With partial writes enabled, *sent can be smaller than length; the caller must resend the
    // rest starting at that offset.
    int rc = SSL_write_ex(handle->ssl.get(), buffer, length, &written);
    if (rc == 1) {
        *sent = static_cast<uint32_t>(written);
        return VSK_CRYPTO_OK;
    }
    int error = SSL_get_error(handle->ssl.get(), rc);
    // A write can need to read first during a TLS key update. Either way the caller waits and
    // retries with the same data.
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return VSK_CRYPTO_RETRY;
    std::string queue = openSslErrors();
    return fail(VSK_CRYPTO_FATAL, "send: " + (queue.empty() ? std::string(std::strerror(errno)) : queue), errorText);
}

int32_t DUXCrypto::VSK_Recv(VSK_HANDLE handle, void* buffer, uint32_t size, int, uint32_t* received,
                            char** errorText) {
    if (errorText) *errorText = nullptr;
    if (received) *received = 0;
    if (!handle || !buffer || !received) return fail(VSK_CRYPTO_FATAL, "no handle or buffer", errorText);
    if (handle->state != VSK_SocketHandle::State::Established)
        return fail(VSK_CRYPTO_FATAL, "recv: not connected", errorText);
    if (size == 0) return VSK_CRYPTO_OK;
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(handle->ssl.get(), buffer, size, &got);
    if (rc == 1) {
        *received = static_cast<uint32_t>(got);
        return VSK_CRYPTO_OK;
    }
    int error = SSL_get_error(handle->ssl.get(), rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return VSK_CRYPTO_RETRY;
    // End of stream comes back as OK with *received left at 0. That zero is how callers detect the
    // close.
    if (error == SSL_ERROR_ZERO_RETURN) return VSK_CRYPTO_OK;  // orderly close: 0 bytes
    // A reset from the peer is treated like a close: OK with zero bytes.
    if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) return VSK_CRYPTO_OK;
    std::string queue = openSslErrors();
    return fail(VSK_CRYPTO_FATAL, "recv: " + (queue.empty() ? std::string(std::strerror(errno)) : queue), errorText);
}

int32_t DUXCrypto::VSK_Select(VSK_HANDLE handle, uint32_t events, uint32_t* ready, int milliseconds) {
    if (ready) *ready = 0;
    if (!handle || handle->fd < 0) return fail(VSK_CRYPTO_FATAL, "select: not connected", nullptr);
    // Records already decrypted into the SSL buffer do not show on the descriptor, so poll could
    // wait for data that is already here; such data is reported readable at once.
    if ((events & VSK_SELECT_READ) && handle->ssl && SSL_pending(handle->ssl.get()) > 0) {
        if (ready) *ready = VSK_SELECT_READ;
        return VSK_CRYPTO_OK;
    }
    short wanted = 0;
    if (events & VSK_SELECT_READ) wanted |= POLLIN;
    if (events & VSK_SELECT_WRITE) wanted |= POLLOUT;
    // A negative time-out waits without limit (poll's -1); otherwise the remaining time is
    // recomputed after each EINTR.
    int64_t deadline = milliseconds < 0 ? 0 : nowMilliseconds() + milliseconds;
    for (;;) {
        pollfd p{handle->fd, wanted, 0};
        int wait = milliseconds < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - nowMilliseconds()));
        int rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return fail(VSK_CRYPTO_FATAL, std::string("select: ") + std::strerror(errno), nullptr);
        // A time-out returns NO_DATA with *ready left at 0.
        if (rc == 0) return VSK_CRYPTO_NO_DATA;
        uint32_t got = 0;
        // A hang-up counts as readable, so the reader's next recv reports the close itself.
        if (p.revents & (POLLIN | POLLHUP)) got |= VSK_SELECT_READ;
        if (p.revents & POLLOUT) got |= VSK_SELECT_WRITE;
        if (p.revents & (POLLERR | POLLNVAL)) got |= VSK_SELECT_ERROR;
        if (ready) *ready = got;
        return VSK_CRYPTO_OK;
    }
}

int32_t DUXCrypto::VSK_SetSockOpt(VSK_HANDLE handle, int level, int option, const void* value, uint32_t length) {
    if (!handle || handle->fd < 0) return fail(VSK_CRYPTO_FATAL, "setsockopt: not connected", nullptr);
    if (setsockopt(handle->fd, level, option, value, length) != 0)
        return fail(VSK_CRYPTO_FATAL, std::string("setsockopt: ") + std::strerror(errno), nullptr);
    return VSK_CRYPTO_OK;
}

int32_t DUXCrypto::VSK_GetSockOpt(VSK_HANDLE handle, int level, int option, void* value, uint32_t* length) {
    if (!handle || handle->fd < 0 || !length) return fail(VSK_CRYPTO_FATAL, "getsockopt: not connected", nullptr);
    // The length is in and out: the buffer size going in, the option's actual size coming back.
    socklen_t size = *length;
    if (getsockopt(handle->fd, level, option, value, &size) != 0)
        return fail(VSK_CRYPTO_FATAL, std::string("getsockopt: ") + std::strerror(errno), nullptr);
    *length = size;
    return VSK_CRYPTO_OK;
}

int32_t DUXCrypto::VSK_SocketStatus(VSK_HANDLE handle) {
    // Only an established handle is alive. A zero-time poll with nothing readable means the
    // connection is idle and healthy.
    if (!handle || handle->state != VSK_SocketHandle::State::Established) return VSK_CRYPTO_FATAL;
    pollfd p{handle->fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 || (p.revents & (POLLERR | POLLNVAL))) return VSK_CRYPTO_FATAL;
    if (rc == 0) return VSK_CRYPTO_OK;
    // Something arrived on an idle connection: session tickets are fine,
    // a close or stray data is not.
    char probe;
    size_t got = 0;
    ERR_clear_error();
    int peek = SSL_peek_ex(handle->ssl.get(), &probe, 1, &got);
    // Application data on an idle connection counts as broken. WANT_READ means the peek consumed
    // only non-application records such as session tickets, while a close alert gives another
    // error and is fatal.
    if (peek == 1) return VSK_CRYPTO_FATAL;
    int error = SSL_get_error(handle->ssl.get(), peek);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ ? VSK_CRYPTO_OK : VSK_CRYPTO_FATAL;
}

int32_t DUXCrypto::VSK_CloseHandle(VSK_HANDLE handle) {
    if (!handle) return VSK_CRYPTO_OK;
    if (handle->state == VSK_SocketHandle::State::Established) {
        // The descriptor is non-blocking, so close_notify is attempted once and the peer's reply
        // is not awaited.
        SSL_shutdown(handle->ssl.get());  // one non-blocking try at close_notify
        ERR_clear_error();
    }
    delete handle;
    return VSK_CRYPTO_OK;
}

// Releases strings made with strdup by fail and VSK_CryptoGetLastErrorDetails.
void DUXCrypto::VSK_CryptoFree(void* memory) { std::free(memory); }

int32_t DUXCrypto::VSK_CryptoGetLastErrorDetails(char** details) {
    if (!details) return VSK_CRYPTO_FATAL;
    *details = nullptr;
    // NO_DATA means this thread has not failed yet; otherwise the caller owns a copy to free with
    // VSK_CryptoFree.
    if (t_lastError.empty()) return VSK_CRYPTO_NO_DATA;
    *details = strdup(t_lastError.c_str());
    return VSK_CRYPTO_OK;
}

int32_t DUXCrypto::VSK_SetServerName(VSK_HANDLE handle, const char* hostName) {
    if (!handle) return VSK_CRYPTO_FATAL;
    handle->serverName = hostName ? hostName : "";
    // "[::1]" becomes "::1". The size check leaves "[]" as it is.
    if (handle->serverName.size() > 2 && handle->serverName.front() == '[' && handle->serverName.back() == ']')
        handle->serverName = handle->serverName.substr(1, handle->serverName.size() - 2);
    return VSK_CRYPTO_OK;
}

int32_t DUXCrypto::VSK_SetTimeout(VSK_HANDLE handle, int milliseconds) {
    if (!handle) return VSK_CRYPTO_FATAL;
    // Zero or a negative value restores the 30000 ms default. The value governs connects,
    // handshakes and handshake slices started after this call.
    handle->timeoutMs = milliseconds > 0 ? milliseconds : kDefaultTimeoutMilliseconds;
    return VSK_CRYPTO_OK;
}

void DUXCrypto::VSK_SetTrustAnchors(STACK_OF(X509)* anchors) {
    TlsContext& context = tlsContext();
    std::lock_guard<std::mutex> guard(context.lock);
    context.anchors.clear();
    // A null stack simply clears the anchors. Each certificate is up-referenced, so the context
    // holds its own references and the caller keeps ownership of its stack.
    for (int i = 0; anchors && i < sk_X509_num(anchors); ++i) {
        X509* certificate = sk_X509_value(anchors, i);
        if (certificate && X509_up_ref(certificate) == 1) context.anchors.emplace_back(certificate);
    }
    // Connections already made keep their old context through their own reference.
    context.ctx.reset();  // the next connection builds a context with these
}

DUXCrypto* DUXCryptoSharedFactory::getInstance() {
    // One process-wide instance shared by every caller, CryptoError's constructor among them.
    static DUXCrypto instance;
    return &instance;
}
