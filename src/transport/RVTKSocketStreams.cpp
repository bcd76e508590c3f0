// Gives every socket its stream adapters: the sockets are built without
// knowing the stream classes, and ask for them through this registration.
#include "transport/RVTKSocketInputStream.h"
#include "transport/RVTKSocketNonSSLInputStream.h"
#include "transport/RVTKSocketNonSSLOutputStream.h"
#include "transport/RVTKSocketOutputStream.h"

namespace {

std::shared_ptr<WZSInputStream> makeInput(RavbusTKSocket* socket, bool secure) {
    if (secure) return std::make_shared<RVTKSocketInputStream>(socket);
    return std::make_shared<RVTKSocketNonSSLInputStream>(socket);
}

std::shared_ptr<WZSOutputStream> makeOutput(RavbusTKSocket* socket, bool secure) {
    if (secure) return std::make_shared<RVTKSocketOutputStream>(socket);
    return std::make_shared<RVTKSocketNonSSLOutputStream>(socket);
}

const bool g_registered = [] {
    RVTKSocketStreamMaker maker;
    maker.makeInput = &makeInput;
    maker.makeOutput = &makeOutput;
    RVTKSetSocketStreamMaker(maker);
    return true;
}();

}  // namespace
