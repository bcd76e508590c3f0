#include "transport/SoapExchange.h"


#include "transport/HTTPMessageReader.h"
#include "transport/RVTKSocket.h"
#include "transport/RVTKSocketNonSSL.h"

void SoapSocketReleaser::operator()(RavbusTKSocket* socket) const noexcept {
    if (!socket) return;
    try {
        socket->Close();
    } catch (...) {
    }
    try {
        socket->release();
    } catch (...) {
    }
}

SoapSocketPtr soapMakeSocket(bool secure, int timeoutSeconds) {
    SoapSocketPtr socket(secure ? static_cast<RavbusTKSocket*>(new RVTKSocket(false))
                                : static_cast<RavbusTKSocket*>(new RVTKSocketNonSSL(false)));
    // The echo file holds the whole conversation: only on an operator's request.
    if (socket->echoRequestedInEnvironment()) socket->echo("./soap.log.txt");
    // Installed before connecting: the wait time-out also bounds the connect
    // and the writes.
    socket->getInputStream()->setTimeout(timeoutSeconds >= 1 ? timeoutSeconds : kSoapDefaultTimeoutSeconds);
    return socket;
}

void soapWriteAndRead(RavbusTKSocket& socket, const std::string& header, const std::string& body,
                      HTTPMessage& response) {
    // Header and body leave in one write: two small writes would meet Nagle's
    // algorithm and the peer's delayed acknowledgement.
    std::string request;
    request.reserve(header.size() + body.size());
    request.append(header).append(body);
    WZSOutputStream* out = socket.getOutputStream();
    out->write(request.data(), request.size());
    out->flush();

    // Each read costs a wait and a receive: a small answer comes in one.
    HTTPMessageReader reader(*socket.getInputStream(), kSoapReadBufferSize);
    int status = 0;
    std::string reason;
    reader.getResponse(response, status, reason);
    if (status == 100) reader.getResponse(response, status, reason);
}
