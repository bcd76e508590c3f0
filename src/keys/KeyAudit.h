// Audit records of the key material's life, written at the default (audit)
// level to the audit logger, beside the FIPS record of the start: what an
// operator needs to reconstruct which key was in force when. Key ids are the
// raw identifier bytes (written as base64); no key bytes, token or password
// ever reaches a record. Each call writes one record and never throws.
#pragma once

#include <string>
#include <string_view>

namespace vsk::audit {

void cskCreated(const std::string& store, std::string_view id);
void cskRotated(const std::string& store, std::string_view id);
// Written once per store and key in a process.
void cskExpired(const std::string& store, std::string_view id, int lifetimeDays);
// The store changed on disk (another process saved it) and was read again.
void cskStoreReloaded(const std::string& store, size_t keys, std::string_view currentId);
// A CSK obtained from the content manager at `uri`.
void cskFetched(std::string_view id, const std::string& uri);

void keystoreCreated(const std::string& file);
void keystoreLoaded(const std::string& file);
void keystoreSaved(const std::string& file);

// A token or signature an action refused: the action, why, and the key id it
// named (empty when none could be read).
void refused(const std::string& action, const std::string& reason, std::string_view keyId);

// The key id of the last keyed lookup on this thread (a token names its key
// before it is checked), so that whoever sees the refusal can name the key.
void noteKeyLookup(std::string_view id);
void clearKeyLookup();
std::string lastKeyLookup();

// The text of a refusal record (the tests' and the records' one form).
std::string refusalText(const std::string& action, const std::string& reason, std::string_view keyId);

}  // namespace vsk::audit
