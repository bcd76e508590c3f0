// Input stream of the secure socket.
#pragma once

#include "transport/RavbusTKSocketInputStream.h"

class RVTKSocketInputStream : public RavbusTKSocketInputStream {
public:
    using RavbusTKSocketInputStream::RavbusTKSocketInputStream;
};
