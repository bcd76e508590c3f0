// The table-script target's input, shared by the target and the seed
// generator: which action, the set-info document (built from the action's own
// description, or taken raw), then a short script of calls through the table.
//
// Input layout:
//   byte 0   the action, an index into the action registry
//   byte 1   flags (kRaw, kNoShared, kReadBack)
//   raw:     u16 LE length, then that many bytes of document
//   built:   per setting of the description, then per extra selector, a
//            choice byte (0 leaves it out, 1..0xBF picks a candidate value,
//            0xC0.. takes a u8 length and that many bytes); a list takes a
//            byte first, its item count (mod 3)
//   then up to kMaxSteps steps, each an op byte and the data it names.
//
// Op byte: bits 0-2 the call (Op), bits 3-4 the primary input (Source),
// bits 5-6 the second buffer (Second), bit 7 hands the primary over as a
// file name (the harness writes the bytes under its scratch folder).
// A fresh buffer is a u16 LE length (capped at kMaxData) and its bytes; a
// flip is a position byte and a mask byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsk {
struct ActionDescription;
struct SettingDescription;
}  // namespace vsk

namespace vskfuzz {
namespace script {

constexpr uint8_t kRaw = 1;
constexpr uint8_t kNoShared = 2;
constexpr uint8_t kReadBack = 4;

constexpr size_t kMaxSteps = 8;
constexpr size_t kMaxData = 4096;
constexpr uint8_t kFuzzedValue = 0xC0;

enum Op : uint8_t {
    kProtect = 0,
    kUnprotect = 1,
    kProtectUpdate = 2,
    kProtectFinal = 3,
    kUnprotectUpdate = 4,
    kUnprotectFinal = 5,
    kSetInfo = 6,  // followed by a byte choosing one of setInfoSteps()
    kGetInfo = 7,
};
enum Source : uint8_t { kFresh = 0, kLast = 1, kLastFlipped = 2, kNone = 3 };
enum Second : uint8_t { kNoSecond = 0, kSecondFresh = 1, kSecondLast = 2, kSecondEmpty = 3 };
constexpr uint8_t kAsFile = 0x80;

constexpr uint8_t op(Op call, Source primary = kFresh, Second second = kNoSecond, bool asFile = false) {
    return static_cast<uint8_t>(call | primary << 3 | second << 5 | (asFile ? kAsFile : 0));
}

// The actions the first byte picks from, in registry order.
const std::vector<const vsk::ActionDescription*>& actions();

// A setting of the built document: one of the action's own, or a shared one
// the action reads (selectors, the PDF defaults).
struct Slot {
    std::string path;    // below the root; for a list: list/item/rest
    bool list = false;
    bool fileName = false;  // never fuzzed: names under the scratch folder only
    std::vector<std::string> candidates;
};
// The slots of an action's document, in the order their choice bytes come.
const std::vector<Slot>& slots(const vsk::ActionDescription& action);
// The part of the fixed configuration the slots do not cover (the CSK
// store, identities, CA, CAF domains), sent unless kNoShared.
const std::string& sharedPart(const vsk::ActionDescription& action);

// The action's working configuration without the shared part and without
// the action element: what a raw input sends on top of the shared part
// (and free of this process's paths, so that it stays valid in the next).
std::string ownDocument(const vsk::ActionDescription& action);

// Documents a kSetInfo step sends, by its choice byte (mod the count).
const std::vector<std::string>& setInfoSteps();

// Files of the scratch folder the harness names.
std::string inputFile();
std::string outputFile();

// Builds the document from the choice bytes (reading them from `at`).
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    size_t u16() {
        size_t low = byte();
        return low | size_t(byte()) << 8;
    }
    std::string bytes(size_t n) {
        n = std::min(n, size - std::min(at, size));
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};
std::string buildDocument(const vsk::ActionDescription& action, uint8_t flags, Reader& in);

// Once per process, before the first input: the recipient certificate files
// of the scratch folder, and every action configured once, so that the
// process-wide CSK store and keystore are the installation's.
void prepare();

// Runs one input (the target's whole work).
void run(const uint8_t* data, size_t size);

// Encoders, for seeds.
std::string freshData(const std::string& bytes);
// Choice bytes that pick, for each slot, the value `overrides` gives for its
// path, else the action's working configuration's value (left out when it
// has none); a list gets one item when any of its slots has a value.
std::string choicesFor(const vsk::ActionDescription& action,
                       const std::vector<std::pair<std::string, std::string>>& overrides = {});

}  // namespace script
}  // namespace vskfuzz
