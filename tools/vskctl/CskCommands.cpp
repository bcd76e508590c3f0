#include "CskCommands.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "CommandLine.h"
#include "JsonText.h"
#include "PasswordInput.h"
#include "keys/CSKStoreAdmin.h"
#include "core/ProviderConfiguration.h"

namespace {

std::optional<int32_t> parseDays(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

int commandCsk(const std::string& verb, const ParsedArgs& args) {
    const bool listing = verb == "list";
    const bool json = args.value("format") == "json";
    SecretText password;
    std::string error;
    if (!readPassword(args, password, error)) {
        std::fprintf(stderr, "vskctl csk: %s\n", error.c_str());
        return 2;
    }
    std::optional<int32_t> lifetime;
    if (args.has("lifetime")) {
        lifetime = parseDays(args.value("lifetime"));
        if (!lifetime) {
            std::fprintf(stderr, "vskctl csk: --lifetime takes a number of days\n");
            return 2;
        }
    }
    const bool force = args.has("force");
    // The operator names the file from the current directory.
    std::error_code ec;
    std::string file = std::filesystem::absolute(args.value("file"), ec).string();
    if (ec) file = args.value("file");
    std::string cipher = args.value("cipher", CSKStoreAdmin::kDefaultCipher);

    ProviderConfiguration::initialiseCrypto();
    CSKStoreAdmin admin;
    if (listing) {
        std::vector<CSKStoreAdmin::KeyInfo> keys;
        if (admin.list(file, password.value, lifetime, keys) != 0) {
            std::fprintf(stderr, "vskctl csk list: %s\n", admin.getLastErrorText().c_str());
            return 1;
        }
        if (json) {
            std::printf("{\"file\": %s, \"keys\": [", jsonString(file).c_str());
            for (size_t i = 0; i < keys.size(); ++i) {
                const auto& k = keys[i];
                std::printf("%s\n  {\"id\": %s, \"cipher\": %s, \"created\": %s, \"current\": %s, \"expired\": %s}",
                            i ? "," : "", jsonString(k.id).c_str(), jsonString(k.cipher).c_str(),
                            jsonString(k.creationTime).c_str(), jsonBool(k.current), jsonBool(k.expired));
            }
            std::printf("%s]}\n", keys.empty() ? "" : "\n");
            return 0;
        }
        for (const auto& k : keys) {
            std::string flags;
            if (k.current) flags += " current";
            if (k.expired) flags += " expired";
            std::printf("%s  %-12s  %s%s\n", k.id.c_str(), k.cipher.c_str(), k.creationTime.c_str(), flags.c_str());
        }
        return 0;
    }
    if (CSKStoreAdmin::isWeakCipher(cipher)) {
        std::fprintf(stderr,
                     "vskctl csk %s: warning: %s is a 40-bit cipher that can be broken by exhaustive search; use it only "
                     "for peers that know no other (the default is %s).\n",
                     verb.c_str(), cipher.c_str(), CSKStoreAdmin::kDefaultCipher);
    }
    std::string id;
    int32_t status = verb == "create" ? admin.create(file, password.value, cipher, &id)
                                      : admin.rotate(file, password.value, cipher, &id, force);
    if (status != 0) {
        std::fprintf(stderr, "vskctl csk %s: %s\n", verb.c_str(), admin.getLastErrorText().c_str());
        return 1;
    }
    if (!admin.setAsideFile().empty()) {
        std::fprintf(stderr, "vskctl csk rotate: the previous store file was kept as %s\n",
                     admin.setAsideFile().c_str());
    }
    std::printf("%s: new current CSK %s (%s) in %s\n", verb == "create" ? "created" : "rotated", id.c_str(),
                CSKStoreAdmin::cipherName(CSKStoreAdmin::cipherByName(cipher)), file.c_str());
    return 0;
}
