// OpenSSL start-up and the process-wide FIPS policy.
#pragma once

#include <openssl/evp.h>

#include <cstdio>

class ProviderConfiguration {
public:
    // Every ProviderInitialize: loads the default and legacy providers (once),
    // initialises libcrypto and seeds the generator.
    static void initialiseCrypto();
    // Computes the policy from "../configuration/FIPS.mode" on the first call
    // in the process; later calls (from any thread) see the finished result.
    static void fipsPolicy();
    static bool isFipsEnabled();
    static bool rejectNonFipsJavaScriptHashes();
    // SHA-256 under the FIPS policy, SHA-1 otherwise.
    static const EVP_MD* defaultDigest();

    static constexpr const char* kProviderVersion = "2.0";
    static constexpr const char* kProviderType = "Persistent";
    static constexpr const char* kProviderName = "OpenSSL_libcrypto";
    static constexpr const char* kPolicyFile = "../configuration/FIPS.mode";
};

// The rule of the policy file, read from its start: a line
// "RejectNonFipsJavaScriptHashes = FALSE" (any case) lifts the rejection.
bool policyRejectsNonFipsJavaScriptHashes(std::FILE* policy);
