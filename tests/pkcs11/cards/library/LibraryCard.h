// What the tests of the external card libraries share: the path of a test
// library, and the generic ISO card that the test library serves, with a
// serial-number file, a PIN and an RSA key made by OpenSSL.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Key.h"
#include "cardsim/Personality.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace cardsim::test
{

// A library of the tests' module folder.
inline std::string TestLibrary(const char* name)
{
    if (const char* folder = std::getenv("UVN_TEST_BIN_DIR"); folder && *folder)
        return std::string(folder) + "/modules/" + name;
    std::error_code error;
    return (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "modules" / name).string();
}

// The folder of the test program (the module folder of a bare library name).
inline std::string TestProgramFolder()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

// The card's serial-number file 3F00 0002, PIN 01 and key 01.
inline const Bytes kLibraryCardSerial = {0x00, 0x12, 0xD6, 0x87, 0x30, 0x39, 0x00, 0x00};
constexpr uint8_t kLibraryCardPin = 0x01;
constexpr uint8_t kLibraryCardKey = 0x01;

// One 2048-bit RSA key pair for every card of the test program (made once:
// a key per card costs more than the tests).
inline EVP_PKEY* LibraryCardKeyPair()
{
    static std::unique_ptr<Key> key =
        Key::GenerateRsa(kLibraryCardKey, 2048, kUsageSign | kUsageDecipher, kLibraryCardPin);
    return key ? key->DupPair() : nullptr;
}

// The generic ISO card of the protocol with the files and key above; the
// key needs PIN 01 ("1234").
inline std::unique_ptr<Card> LibraryCard(int protocol = 1)
{
    auto card = std::make_unique<Card>(GenericIsoCard(protocol));
    card->Files().Mf().AddTransparent(0x0002, kLibraryCardSerial);
    card->AddPin(kLibraryCardPin, "1234");
    if (EVP_PKEY* pair = LibraryCardKeyPair())
        card->AddKey(
            std::make_unique<Key>(kLibraryCardKey, pair, kUsageSign | kUsageDecipher, kLibraryCardPin));
    return card;
}

} // namespace cardsim::test
