// A failed crypto-library call as text: operation, status, the library's details.
#include <gtest/gtest.h>

#include <string>

#include "transport/CryptoError.h"

namespace {

TEST(CryptoError, TextFromOperationStatusAndLibraryDetails) {
    DUXCrypto* crypto = DUXCryptoSharedFactory::getInstance();
    char* errorText = nullptr;
    ASSERT_EQ(crypto->VSK_Socket(nullptr, nullptr, nullptr, &errorText), -13);
    crypto->VSK_CryptoFree(errorText);
    // A name of 119 characters or more leaves just the library's details.
    const std::string longName(119, 'n');
    const std::string details = CryptoError(longName.c_str(), -13).text();
    ASSERT_FALSE(details.empty()) << "the library keeps the failure's details";
    EXPECT_EQ(details.find("nnn"), std::string::npos);

    EXPECT_EQ(CryptoError("VSK_Socket", -13).text(), "VSK_Socket=0xfffffff3 " + details);
    const std::string shorter(118, 'n');
    CryptoError named(shorter.c_str(), 5);
    EXPECT_EQ(named.text().rfind(shorter + "=0x5 ", 0), 0u);
}

}  // namespace
