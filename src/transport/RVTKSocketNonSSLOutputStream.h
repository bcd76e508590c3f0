// Output stream of the plain socket.
#pragma once

#include "transport/RVTKSocketOutputStream.h"

class RVTKSocketNonSSLOutputStream : public RVTKSocketOutputStream {
public:
    using RVTKSocketOutputStream::RVTKSocketOutputStream;
};
