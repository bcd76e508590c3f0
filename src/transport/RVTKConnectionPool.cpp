#include "transport/RVTKConnectionPool.h"

RavbusTKConnectionPool* RVTKConnectionPoolFactory::getInstance() {
    throw DUXIllegalStateError("RVTKConnectionPoolFactory::getInstance");
}
