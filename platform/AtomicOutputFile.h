// An output file that appears under its name only when it is complete.
// Everything is written to a private temporary beside the target (same
// folder, mode 0600, created exclusively, never through a symbolic link);
// commit() renames it over the target, discard() or the destructor removes
// it and leaves whatever the target held before untouched. A target that is
// a symbolic link or not a regular file is refused.
#pragma once

#include <cstddef>
#include <string>

class AtomicOutputFile {
public:
    AtomicOutputFile() = default;
    ~AtomicOutputFile();
    AtomicOutputFile(const AtomicOutputFile&) = delete;
    AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

    // Checks the target and creates the temporary. An open file is discarded first.
    bool open(const std::string& path);
    bool isOpen() const { return m_fd >= 0; }
    // Writes everything or fails.
    bool write(const void* buffer, size_t length);
    // Syncs the temporary, renames it over the target and syncs the folder.
    // On failure the temporary is removed.
    bool commit();
    // Removes the temporary; the target keeps what it held.
    void discard();

    // The temporary's descriptor while open (for stream wrappers that do not close it).
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int getLastErrorNumber() const { return m_errno; }
    std::string getLastErrorMessage() const;

private:
    bool fail(int error);
    // False (with the reason) when the target exists as anything but a regular file.
    bool checkTarget();

    int m_fd = -1;
    int m_errno = 0;
    std::string m_path;
    std::string m_tempPath;
};
