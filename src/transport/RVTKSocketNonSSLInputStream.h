// Input stream of the plain socket.
#pragma once

#include "transport/RavbusTKSocketInputStream.h"

class RVTKSocketNonSSLInputStream : public RavbusTKSocketInputStream {
public:
    using RavbusTKSocketInputStream::RavbusTKSocketInputStream;
};
