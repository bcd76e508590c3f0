// CSK store blocks made outside the provider with the openssl command line,
// for keys of a chosen age: a V4 block is the base64 of 24 salt bytes and
// the sealed entry (0x01, then the DER sequence of cipher OID, UTCTime and
// key) under AES-128-ECB keyed by the first 16 bytes of SHA-256(password).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "TestSupport.h"

namespace vsktest {

// One "-----BEGIN CSK V4.0-----" block for a fresh AES-256 key made at
// `created`; empty when the openssl command line failed. `scratch` is a
// folder for the intermediate files.
inline std::string cskV4Block(const std::string& scratch, const std::string& password, time_t created) {
    std::string keyHex;
    if (runCommand("openssl rand -hex 32", &keyHex) != 0) return "";
    char when[16];
    struct tm tm {};
    gmtime_r(&created, &tm);
    std::strftime(when, sizeof when, "%y%m%d%H%M%SZ", &tm);
    writeFileText(scratch + "/block.cnf", "asn1=SEQUENCE:csk\n[csk]\nc=OID:aes-256-cbc\nt=UTCTIME:" +
                                              std::string(when) + "\nk=FORMAT:HEX,OCTETSTRING:" +
                                              withoutLineEnds(keyHex) + "\n");
    const std::string script =
        "cd " + quote(scratch) + " && openssl asn1parse -genconf block.cnf -out block.der -noout && "
        "printf '\\001' > block.rec && cat block.der >> block.rec && "
        "K=$(printf %s " + quote(password) + " | openssl dgst -sha256 -r | cut -c1-32) && "
        "openssl enc -aes-128-ecb -K $K -in block.rec -out block.ct && "
        "openssl rand -out block.salt 24 && cat block.salt block.ct | openssl base64 -A && "
        "rm -f block.cnf block.der block.rec block.ct block.salt";
    std::string body;
    if (runCommand(script + " 2>/dev/null", &body) != 0 || body.empty()) return "";
    return "-----BEGIN CSK V4.0-----\n" + withoutLineEnds(body) + "\n-----END CSK V4.0-----\n";
}

}  // namespace vsktest
