// A file opened by path, with the error number of the last failed call.
#pragma once

#include <cstdint>
#include <string>

class DUXFmFile {
public:
    enum CreateMode {
        OpenExisting,      // fail when missing
        OpenAlways,        // create when missing, keep content
        CreateAlways,      // create or truncate
        CreateNew          // fail when it exists
    };
    enum Access { Read = 1, Write = 2, ReadWrite = 3, Append = 4 };

    DUXFmFile() = default;
    ~DUXFmFile();
    DUXFmFile(const DUXFmFile&) = delete;
    DUXFmFile& operator=(const DUXFmFile&) = delete;

    bool open(const std::string& path, CreateMode createMode, int access);
    // A new file named `prefix` followed by six random characters, created
    // exclusively with mode 0600 and opened for reading and writing.
    bool createTemporary(const std::string& prefix);
    bool isOpen() const { return m_fd >= 0; }
    // Returns bytes read (0 at end), or -1.
    int64_t read(void* buffer, size_t length);
    // Reads until `length` bytes or end of file; returns bytes read or -1.
    int64_t readFully(void* buffer, size_t length);
    // Writes everything or fails.
    bool write(const void* buffer, size_t length);
    bool seek(int64_t offset);
    int64_t getLength();
    bool truncate(int64_t length);
    bool flush();
    void close();

    // Makes a rename or unlink in the directory durable.
    static bool syncDirectory(const std::string& directory);

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int getLastErrorNumber() const { return m_errno; }
    std::string getLastErrorMessage() const;

private:
    bool fail();
    int m_fd = -1;
    int m_errno = 0;
    std::string m_path;
};
