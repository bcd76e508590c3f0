// Helpers of the CSK store tests: a store whose content-manager request can
// be scripted, block writing and parsing, and the records the store traced.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "keys/CSKStoreReader.h"
#include "keys/CskEntry.h"
#include "keys/CskRecordCodec.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "logging/VSKLog.h"
#include "platform/LogIndication.h"
#include "platform/LogTypedLogger.h"
#include "core/ProviderConfiguration.h"
#include "codec/VSKBase64.h"

namespace csktest {

// A store with its internals reachable and a scripted content manager: a key
// put in `remoteKey` is handed over by the next request, as the content
// manager would; without one the request fails as the real one does.
class TestStore : public CSKStoreReader {
public:
    TestStore(const std::string& file, const std::string& password, int32_t lifetime = 3650, bool cached = true,
              const std::vector<std::string>& cmURIs = {})
        : CSKStoreReader(file, password, lifetime, cached, cmURIs) {}

    using CSKStoreReader::_readNextCSKFromFile;
    // The cause the store's own steps (loads, requests) noted last.
    using CSKStoreReader::getLastErrorMessage;

    // The record codec and block writer, answering as the store's own steps
    // do: a status, the decoder's message left as the last error.
    int32_t _encodeCSK20(CskSecretBytes* out, const CskEntry* entry) {
        if (!out) return -1;
        return CskRecordCodec::encodeEntry(entry, *out).code();
    }
    int32_t _decodeCSK20(const uint8_t* bytes, size_t length, std::unique_ptr<CskEntry>& entry) {
        vsk::Status status = CskRecordCodec::decodeEntry(bytes, length, entry);
        if (status.message().isSet()) setLastErrorMessage(status.message());
        return status.code();
    }
    int32_t _writeCSKToFile(VSKCryptoCskFmFile& file, const CskEntry* entry, int version) {
        return m_file.writeBlock(file, entry, version);
    }

    int32_t load() {
        std::lock_guard<std::mutex> guard(m_storeLock);
        return _loadCSK();
    }
    int32_t store() {
        std::lock_guard<std::mutex> guard(m_storeLock);
        return _storeCSK().code();
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(m_storeLock);
        return m_keys.map.size();
    }
    std::shared_ptr<const CskEntry> current() {
        std::lock_guard<std::mutex> guard(m_storeLock);
        return m_keys.current;
    }
    std::vector<std::shared_ptr<const CskEntry>> entries() {
        std::lock_guard<std::mutex> guard(m_storeLock);
        std::vector<std::shared_ptr<const CskEntry>> all;
        for (const auto& item : m_keys.map) all.push_back(item.second);
        return all;
    }
    bool holds(const std::string& id) {
        std::lock_guard<std::mutex> guard(m_storeLock);
        return m_keys.map.count(id) != 0;
    }
    // For tests that fill the store in memory.
    void add(std::shared_ptr<const CskEntry> entry, bool makeCurrent) {
        std::lock_guard<std::mutex> guard(m_storeLock);
        if (makeCurrent) _addObtainedCSK(std::string_view(), std::move(entry));
        else _addObtainedCSK(entry->identifier(), entry);
    }

    std::shared_ptr<const CskEntry> remoteKey;
    int remoteCalls = 0;

protected:
    vsk::Status _requestRemoteCSK(std::string_view id) override {
        ++remoteCalls;
        if (!remoteKey) return CSKStoreReader::_requestRemoteCSK(id);
        _addObtainedCSK(id, std::move(remoteKey));
        remoteKey.reset();
        return vsk::Status::ok();
    }
};

inline std::shared_ptr<const CskEntry> newKey(const EVP_CIPHER* cipher = EVP_aes_256_cbc(),
                                              time_t age = 100) {
    return std::shared_ptr<const CskEntry>(CskEntry::generate(cipher, std::time(nullptr) - age));
}

inline std::string keyBytes(const CskEntry& e) {
    return std::string(reinterpret_cast<const char*>(e.key()), e.keyLength());
}

inline std::string b64(const std::string& id) { return VSKBase64::encode(id); }

// The block text the store writes for `entry` (version 3 or 4).
inline std::string blockText(TestStore& store, const CskEntry& entry, int version, const std::string& scratch) {
    {
        VSKCryptoCskFmFile file;
        EXPECT_TRUE(file.open(scratch, DUXFmFile::CreateAlways, DUXFmFile::Write));
        EXPECT_EQ(store._writeCSKToFile(file, &entry, version), 0);
    }
    return vsktest::readFileText(scratch);
}

struct Block {
    int version = 0;
    std::string body;
};

// The blocks of a store file, in file order (lines outside blocks skipped).
inline std::vector<Block> parseBlocks(const std::string& text) {
    std::vector<Block> blocks;
    size_t pos = 0;
    std::vector<std::string> lines;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        int version = lines[i] == "-----BEGIN CSK V4.0-----" ? 4 : lines[i] == "-----BEGIN CSK V3.0-----" ? 3 : 0;
        if (!version) continue;
        blocks.push_back({version, lines[i + 1]});
        i += 2;
    }
    return blocks;
}

// A store file as a fresh reader sees it.
struct FileView {
    int32_t status = 0;
    size_t blocks = 0;                // blocks in the text
    std::vector<std::string> ids;     // identifiers read, in map order
    std::string first;                // identifier of the first block (the current CSK)
};

inline FileView viewFile(const std::string& path, const std::string& password) {
    FileView view;
    view.blocks = parseBlocks(vsktest::readFileText(path)).size();
    TestStore reader(path, password);
    view.status = reader.load();
    for (const auto& e : reader.entries()) view.ids.push_back(e->identifier());
    if (reader.current()) view.first = reader.current()->identifier();
    return view;
}

// The identifiers of a store file's blocks in file order; a block that does
// not open gives an empty identifier.
inline std::vector<std::string> idsInFileOrder(const std::string& path, const std::string& password) {
    std::vector<std::string> ids;
    const std::string scratch = path + ".one";
    for (const Block& b : parseBlocks(vsktest::readFileText(path))) {
        const char* v = b.version == 4 ? "V4.0" : "V3.0";
        vsktest::writeFileText(scratch, std::string("-----BEGIN CSK ") + v + "-----\n" + b.body +
                                            "\n-----END CSK " + v + "-----\n");
        TestStore single(scratch, password);
        ids.push_back(single.load() == CSKStoreReader::kEndOfFile && single.current()
                          ? single.current()->identifier()
                          : std::string());
    }
    std::remove(scratch.c_str());
    return ids;
}

// Records handed to the loggers while the fixture lives, with debug records on.
class TraceCapture {
public:
    TraceCapture() {
        setenv("VSK_LOG_LEVEL", "debug", 1);
        LogTypedLogger::reloadConfiguration();
        LogTypedLogger::setRecordObserver([this](const std::string& logger, const LogIndication& r) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_records.push_back({logger, r.getOperation(), r.getObjectType(), r.getLogData(), r.getStatus()});
        });
    }
    ~TraceCapture() {
        LogTypedLogger::setRecordObserver({});
        unsetenv("VSK_LOG_LEVEL");
        LogTypedLogger::reloadConfiguration();
    }

    // A debug record on `index` named `name` (empty: any) whose text is `text`.
    bool has(int index, const std::string& name, const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& r : m_records) {
            if (r.logger == vsklog::loggerName(index) && (name.empty() || r.operation == name) &&
                r.data.find("<![CDATA[" + text + "]]>") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // How many such records there are.
    size_t count(int index, const std::string& name, const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& r : m_records) {
            if (r.logger == vsklog::loggerName(index) && (name.empty() || r.operation == name) &&
                r.data.find("<![CDATA[" + text + "]]>") != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    std::string dump() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string out;
        for (const auto& r : m_records) out += r.logger + " | " + r.operation + " | " + r.data + "\n";
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.clear();
    }

private:
    struct Record {
        std::string logger, operation, objectType, data, status;
    };
    std::mutex m_lock;
    std::vector<Record> m_records;
};

}  // namespace csktest
