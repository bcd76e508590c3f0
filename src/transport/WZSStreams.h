// The small stream abstraction the transport reads and writes through: byte
// input with optional time-out and cancel support, byte output, and the two
// exceptions that end a read that waited too long or was cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/DUXException.h"

// A read waited longer than the stream's time-out.
class WZSIOTimeoutException : public DUXException {
public:
    using DUXException::DUXException;
};

// A read in cancel mode was cancelled from another thread.
class WZSIOCancelException : public DUXException {
public:
    using DUXException::DUXException;
};

class WZSInputStream {
public:
    virtual ~WZSInputStream() = default;

    // Bytes read, or -1 at the end of the stream.
    virtual long read(void* buffer, size_t length) = 0;
    // Appends up to length bytes to the buffer; bytes appended or -1 at the end.
    virtual long read(std::vector<uint8_t>& buffer, size_t length);

    virtual bool canTimeout() const { return false; }
    // Throws DUXUnsupportedOperationError unless the stream supports time-outs.
    virtual bool setTimeout(int seconds);
    virtual int getTimeout() const { return 0; }
    virtual bool canCancel() const { return false; }
    virtual bool setCancel(bool on);
    virtual bool getCancel() const { return false; }
    virtual void cancel();
    virtual void close() {}
};

class WZSOutputStream {
public:
    virtual ~WZSOutputStream() = default;

    virtual void write(const void* buffer, size_t length) = 0;
    virtual void flush() {}
    virtual void close() { flush(); }
};
