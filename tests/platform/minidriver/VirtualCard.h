// The virtual cards of the test minidriver (TestMinidriver.cpp), as the TPM
// virtual smart card manager of a Windows machine would make them: each
// card is a folder holding its files, keys and secrets, registered in the
// platform registry (platform/Registry.h, platform/Minidriver.h) under a
// card name of its own, with its ATR, the minidriver module and the folder
// (value "VirtualCardFolder"), and served to pcscd as an ATR-only card.
//
// Folder layout:
//   card.txt             "identifier <32 hex digits>", "userpin <text>",
//                        "adminkey <48 hex digits>", "tries <n>", one a line
//   files/<file>         the files of the card's root
//   files/<dir>/<file>   the files of a directory
//   keys/<NN>-<spec>.pem a container's RSA key (spec 1 key exchange, 2
//                        signature), PEM
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vsc
{

using Bytes = std::vector<uint8_t>;

class VirtualCardStore
{
public:
    explicit VirtualCardStore(std::string folder) : m_folder(std::move(folder)) {}

    const std::string& Folder() const { return m_folder; }
    // Null directory: the root.  false when absent.
    bool ReadFile(const char* directory, const char* file, Bytes& data) const;
    bool WriteFile(const char* directory, const char* file, const Bytes& data) const;
    bool FileExists(const char* directory, const char* file) const;
    bool DirectoryExists(const char* directory) const;
    bool CreateDirectory(const char* directory) const;
    bool DeleteFile(const char* directory, const char* file) const;
    // The settings of card.txt.
    std::map<std::string, std::string> Settings() const;
    bool SetSetting(const std::string& key, const std::string& value) const;
    // The 16 bytes of "identifier"; false when absent or malformed.
    bool Identifier(uint8_t identifier[16]) const;
    // A container key as a CryptoAPI PUBLICKEYBLOB; false when absent.
    bool PublicKeyBlob(uint32_t index, uint32_t keySpec, Bytes& blob) const;
    std::string KeyPath(uint32_t index, uint32_t keySpec) const;
    bool HasKey(uint32_t index, uint32_t keySpec) const;

    // The private-key operations of a container key, numbers big-endian.
    // PKCS#1 v1.5 signature (block type 1) of the data as given.
    bool SignPkcs1(uint32_t index, uint32_t keySpec, const Bytes& data, Bytes& signature) const;
    // PKCS#1 v1.5 decryption, or OAEP when hash names the OAEP and MGF1
    // hash ("SHA1", "SHA256", "SHA384", "SHA512") with the label.
    bool Decrypt(uint32_t index, uint32_t keySpec, const Bytes& cipher, const char* hash, const Bytes& label,
                 Bytes& plain) const;
    // A new RSA key of the bits.
    bool GenerateKey(uint32_t index, uint32_t keySpec, uint32_t bits) const;
    // A CryptoAPI PRIVATEKEYBLOB (BLOBHEADER type 7, RSAPUBKEY "RSA2",
    // modulus, prime1, prime2, exponent1, exponent2, coefficient and, when
    // present, the private exponent, all little-endian); the private
    // exponent is computed when absent.  false for a blob of another form
    // or a key whose parts do not agree.
    bool ImportPrivateKeyBlob(uint32_t index, uint32_t keySpec, const uint8_t* blob, size_t length) const;
    // Removes both keys of the container; false when it held none.
    bool DeleteKeys(uint32_t index) const;

private:
    std::string FilePath(const char* directory, const char* file) const;
    std::string m_folder;
};

// A container of a card made by MakeVirtualCard: its key (generated, RSA
// of the bits given) and, when certificateSerial is not empty, a
// self-signed certificate with that serial (hex) and subject CN.
struct ContainerSpec
{
    std::string name;
    uint32_t keySpec = 1;
    int bits = 1024;
    uint8_t flags = 1;
    std::string certificateSerial;
    std::string commonName = "Virtual Card User";
    // Stores the certificate in the 01 00 compressed form.
    bool compress = false;
};

struct CardSpec
{
    std::string identifierHex = "00112233445566778899AABBCCDDEEFF";
    std::string userPin = "12345678";
    std::string adminKeyHex = "010203040506070801020304050607080102030405060708";
    std::vector<ContainerSpec> containers;
    // "cardcf" content.
    Bytes cacheFile = {0, 0, 0, 0, 0, 0};
};

// Writes the card's folder: card.txt, cardcf, the container map, keys and
// certificate files.  The certificates made, by container index.
bool MakeVirtualCard(const std::string& folder, const CardSpec& spec,
                     std::vector<Bytes>* certificates = nullptr);

// Reads a card description (one setting a line, '#' comments):
//   friendly <friendly name>
//   identifier <32 hex digits> / userpin <text> / adminkey <48 hex digits>
//   container <name> <key spec 1|2> <bits> <certificate serial hex | -> [compress]
// the certificate's CN being the container name.  false with the reason.
bool ReadCardText(const std::string& path, CardSpec& spec, std::string& friendly, std::string* error);

// The entries that make a card known: the card name with ATR, full mask,
// minidriver module and folder; the reader's device instance id and the
// device's friendly name.
struct Registration
{
    std::string cardName;
    Bytes atr;
    std::string minidriver;
    std::string folder;
    std::string readerName;
    std::string instanceId;
    std::string friendlyName;
};
bool RegisterVirtualCard(const Registration& registration);
// Removes the entries of RegisterVirtualCard.
void UnregisterVirtualCard(const Registration& registration);

// Upper-case hex digits of the bytes, as AtrOnlyCard and card.txt take them.
std::string HexText(const uint8_t* bytes, size_t length);
inline std::string HexText(const Bytes& bytes)
{
    return HexText(bytes.data(), bytes.size());
}

// The bytes of hex digits (an even number of them); false otherwise.
bool ParseHexText(const std::string& text, Bytes& out);

// The ATR of virtual card number n: a fixed T=1 ATR whose historical bytes
// end in n.
Bytes VirtualCardAtr(uint16_t number);

} // namespace vsc
