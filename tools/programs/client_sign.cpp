// A small program over the PKCS#11 client of the main library: it binds a
// PKCS#11 module through CWrapperPkcs11 (the module named in a temporary
// configuration of its own), logs in to a token with its PIN and signs a
// file with CKM_SHA256_RSA_PKCS and CKM_ECDSA_SHA256, so that openssl can
// check both signatures.
//
//   client_sign --in FILE --out DIR --pin PIN [--library PATH] [--token FILE.tkn]
//               [--slot N] [--rsa-id HEX] [--ec-id HEX] [--readers] [--trace FILE.txt]
//
// --library names the module ([Pkcs11] Library; default the module of this
// build tree, build/bin/uvnp11.so); --token registers a soft-token file
// under [SoftToken]; --readers keeps the smart-card readers on (for a card
// behind pcscd); --trace writes the trace to a ".txt" or ".log" file.
// Without --slot the first slot with an initialised token
// is used.  A key pair whose id (default 01 for RSA, 02 for EC) is not on
// the token is generated there.  The program writes DIR/rsa.sig and
// DIR/ec.sig (the ECDSA signature in DER), and the public keys it finds as
// DER SubjectPublicKeyInfo: DIR/rsa-public.der and DIR/ec-public.der.
// Every step is printed; the exit code is 0 when both signatures were made.
#include "ProgramSupport.h"
#include "client/CWrapperPkcs11.h"
#include "der/asn1/CDerKeyPair.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using namespace program;

struct Options
{
    std::string in;
    std::string out;
    std::string pin;
    std::string library;
    std::string token;
    std::string rsaId = "01";
    std::string ecId = "02";
    bool haveSlot = false;
    CK_SLOT_ID slot = 0;
    bool readers = false;
    std::string trace;
};

std::string Padded(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

CK_SLOT_ID ChooseSlot(CWrapperPkcs11& p11, const Options& options)
{
    CK_ULONG count = 0;
    Check("C_GetSlotList", p11.C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    Check("C_GetSlotList", p11.C_GetSlotList(CK_TRUE, slots.data(), &count));
    slots.resize(count);
    for (CK_SLOT_ID slot : slots)
    {
        CK_TOKEN_INFO info{};
        if (p11.C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        std::printf("slot %lu: token '%s'%s\n", static_cast<unsigned long>(slot),
                    Padded(info.label, sizeof info.label).c_str(),
                    info.flags & CKF_TOKEN_INITIALIZED ? "" : " (not initialised)");
        if (options.haveSlot ? slot == options.slot : (info.flags & CKF_TOKEN_INITIALIZED) != 0)
            return slot;
    }
    throw Failure(options.haveSlot ? "the slot has no token" : "no initialised token");
}

CK_OBJECT_HANDLE FindKey(CWrapperPkcs11& p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, Bytes id)
{
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}};
    Check("C_FindObjectsInit", p11.C_FindObjectsInit(session, match, 2));
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    const CK_RV rv = p11.C_FindObjects(session, &key, 1, &found);
    p11.C_FindObjectsFinal(session);
    Check("C_FindObjects", rv);
    return found ? key : CK_INVALID_HANDLE;
}

Bytes Attribute(CWrapperPkcs11& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    Check("C_GetAttributeValue", p11.C_GetAttributeValue(session, object, &attribute, 1));
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    Check("C_GetAttributeValue", p11.C_GetAttributeValue(session, object, &attribute, 1));
    value.resize(attribute.ulValueLen);
    return value;
}

// A token key pair of the kind with the id: generated when the token has
// no private key of that id.
CK_OBJECT_HANDLE PrivateKey(CWrapperPkcs11& p11, CK_SESSION_HANDLE session, bool rsa, const Bytes& id)
{
    if (CK_OBJECT_HANDLE key = FindKey(p11, session, CKO_PRIVATE_KEY, id); key != CK_INVALID_HANDLE)
    {
        std::printf("%s key found on the token\n", rsa ? "RSA" : "EC");
        return key;
    }
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    // The DER object identifier of P-256.
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    char label[] = "client_sign";
    std::vector<CK_ATTRIBUTE> publicTemplate = {{CKA_TOKEN, &yes, sizeof yes},
                                                {CKA_VERIFY, &yes, sizeof yes},
                                                {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                                                {CKA_LABEL, label, sizeof label - 1}};
    if (rsa)
    {
        publicTemplate.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        publicTemplate.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
    }
    else
        publicTemplate.push_back({CKA_EC_PARAMS, p256, sizeof p256});
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SENSITIVE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                                      {CKA_LABEL, label, sizeof label - 1}};
    CK_MECHANISM mechanism = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    Check("C_GenerateKeyPair",
          p11.C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                                privateTemplate, std::size(privateTemplate), &publicKey, &privateKey));
    std::printf("%s key pair generated on the token\n", rsa ? "RSA-2048" : "EC P-256");
    return privateKey;
}

// OCTET STRING { X || Y } of a CKA_EC_POINT, OCTET STRING { 04 || X || Y }.
Bytes CoordinatesOf(const Bytes& point)
{
    size_t header = 2;
    if (point.size() > 2 && point[1] == 0x81)
        header = 3;
    if (point.size() <= header + 1 || point[0] != 0x04 || point[header] != 0x04)
        throw Failure("unexpected CKA_EC_POINT");
    const Bytes xy(point.begin() + static_cast<std::ptrdiff_t>(header) + 1, point.end());
    Bytes octets = {0x04};
    if (xy.size() >= 0x80)
        octets.push_back(0x81);
    octets.push_back(static_cast<uint8_t>(xy.size()));
    octets.insert(octets.end(), xy.begin(), xy.end());
    return octets;
}

// The public key of the id as a SubjectPublicKeyInfo; empty when the token
// holds no public-key object of that id.
Bytes PublicKeyInfo(CWrapperPkcs11& p11, CK_SESSION_HANDLE session, bool rsa, const Bytes& id)
{
    const CK_OBJECT_HANDLE key = FindKey(p11, session, CKO_PUBLIC_KEY, id);
    if (key == CK_INVALID_HANDLE)
        return {};
    const Bytes first = Attribute(p11, session, key, rsa ? CKA_PUBLIC_EXPONENT : CKA_EC_PARAMS);
    const Bytes second = rsa ? Attribute(p11, session, key, CKA_MODULUS)
                             : CoordinatesOf(Attribute(p11, session, key, CKA_EC_POINT));
    CDerKeyPair pair;
    if (pair.SetPublicKey(rsa ? CKK_RSA : CKK_EC, first.data(), first.size(), second.data(), second.size(),
                          rsa ? CKM_RSA_PKCS : CKM_ECDSA) != kDerOk)
        throw Failure("the public key cannot be encoded");
    Bytes der(8192);
    uint64_t length = der.size();
    if (pair.Encode(der.data(), &length) != kDerOk)
        throw Failure("the public key cannot be encoded");
    der.resize(length);
    return der;
}

// DER INTEGER of an unsigned big-endian value.
Bytes DerInteger(const uint8_t* value, size_t size)
{
    while (size > 1 && value[0] == 0)
        ++value, --size;
    Bytes integer = {0x02};
    const bool pad = value[0] & 0x80;
    integer.push_back(static_cast<uint8_t>(size + (pad ? 1 : 0)));
    if (pad)
        integer.push_back(0);
    integer.insert(integer.end(), value, value + size);
    return integer;
}

// The ECDSA-Sig-Value SEQUENCE { r, s } of a PKCS#11 signature r || s.
Bytes EcdsaSignatureDer(const Bytes& raw)
{
    const size_t half = raw.size() / 2;
    Bytes content = DerInteger(raw.data(), half);
    const Bytes s = DerInteger(raw.data() + half, half);
    content.insert(content.end(), s.begin(), s.end());
    Bytes sequence = {0x30};
    if (content.size() >= 0x80)
        sequence.push_back(0x81);
    sequence.push_back(static_cast<uint8_t>(content.size()));
    sequence.insert(sequence.end(), content.begin(), content.end());
    return sequence;
}

Bytes Sign(CWrapperPkcs11& p11, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
           Bytes data)
{
    CK_MECHANISM mechanism = {type, nullptr, 0};
    Check("C_SignInit", p11.C_SignInit(session, &mechanism, key));
    CK_ULONG length = 0;
    Check("C_Sign", p11.C_Sign(session, data.data(), data.size(), nullptr, &length));
    Bytes signature(length);
    Check("C_Sign", p11.C_Sign(session, data.data(), data.size(), signature.data(), &length));
    signature.resize(length);
    return signature;
}

Bytes Digest(CWrapperPkcs11& p11, CK_SESSION_HANDLE session, Bytes data)
{
    CK_MECHANISM mechanism = {CKM_SHA256, nullptr, 0};
    Check("C_DigestInit", p11.C_DigestInit(session, &mechanism));
    Bytes digest(32);
    CK_ULONG length = digest.size();
    Check("C_Digest", p11.C_Digest(session, data.data(), data.size(), digest.data(), &length));
    digest.resize(length);
    return digest;
}

void SignWith(CWrapperPkcs11& p11, CK_SLOT_ID slot, CK_SESSION_HANDLE session, const Options& options,
              const Bytes& data, bool rsa)
{
    const Bytes id = FromHex(rsa ? options.rsaId : options.ecId);
    const CK_OBJECT_HANDLE key = PrivateKey(p11, session, rsa, id);
    const CK_MECHANISM_TYPE type = rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256;
    Bytes signature;
    const char* how = rsa ? "CKM_SHA256_RSA_PKCS" : "CKM_ECDSA_SHA256";
    CK_MECHANISM_INFO mechanismInfo{};
    if (!rsa && p11.C_GetMechanismInfo(slot, type, &mechanismInfo) != CKR_OK)
    {
        // A token without the combined mechanism: the same signature from
        // a SHA-256 digest made by the token and plain ECDSA.
        signature = Sign(p11, session, CKM_ECDSA, key, Digest(p11, session, data));
        how = "CKM_SHA256 and CKM_ECDSA (the token has no CKM_ECDSA_SHA256)";
    }
    else
        signature = Sign(p11, session, type, key, data);
    const std::string name = rsa ? "rsa" : "ec";
    WriteFile(options.out + "/" + name + ".sig", rsa ? signature : EcdsaSignatureDer(signature));
    std::printf("%s: %zu-byte signature in %s/%s.sig\n", how, signature.size(), options.out.c_str(),
                name.c_str());
    const Bytes publicKey = PublicKeyInfo(p11, session, rsa, id);
    if (publicKey.empty())
        std::printf("no public-key object of id %s on the token\n",
                    (rsa ? options.rsaId : options.ecId).c_str());
    else
        WriteFile(options.out + "/" + name + "-public.der", publicKey);
}

void Run(const Options& options)
{
    if (!options.trace.empty())
        TraceOpen(options.trace.c_str());
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CheckInitialize(p11.C_Initialize(nullptr));
    char path[260] = {};
    p11.LibraryPath(path, sizeof path);
    std::printf("bound '%s' (%s)\n", path, p11.IsExtended() ? "extended" : "not extended");
    CK_INFO info{};
    Check("C_GetInfo", p11.C_GetInfo(&info));
    std::printf("module: %s\n", Padded(info.libraryDescription, sizeof info.libraryDescription).c_str());
    const CK_SLOT_ID slot = ChooseSlot(p11, options);
    if (!p11.IsExtended())
    {
        // The vendor reset of a plain module is answered by the client.
        const CK_RV rv = p11.C_ResetToken(slot, nullptr, 0);
        std::printf("C_ResetToken: %s (0x%lX)\n", Pkcs11ReturnCodeName(rv), static_cast<unsigned long>(rv));
    }
    CK_SESSION_HANDLE session = 0;
    Check("C_OpenSession",
          p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    Check("C_Login", p11.C_Login(session, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(options.pin.c_str())),
                                 options.pin.size()));
    std::printf("logged in to slot %lu\n", static_cast<unsigned long>(slot));
    const Bytes data = ReadFile(options.in);
    SignWith(p11, slot, session, options, data, true);
    SignWith(p11, slot, session, options, data, false);
    p11.C_Logout(session);
    p11.C_CloseSession(session);
    Check("C_Finalize", p11.C_Finalize(nullptr));
}

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--readers")
        {
            options.readers = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (word == "--in")
            options.in = value;
        else if (word == "--out")
            options.out = value;
        else if (word == "--pin")
            options.pin = value;
        else if (word == "--library")
            options.library = value;
        else if (word == "--trace")
            options.trace = value;
        else if (word == "--token")
            options.token = value;
        else if (word == "--rsa-id")
            options.rsaId = value;
        else if (word == "--ec-id")
            options.ecId = value;
        else if (word == "--slot")
        {
            options.slot = std::stoul(value);
            options.haveSlot = true;
        }
        else
            return false;
    }
    return !options.in.empty() && !options.out.empty() && !options.pin.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(
            stderr,
            "usage: %s --in FILE --out DIR --pin PIN [--library PATH] [--token FILE.tkn] [--slot N]\n"
            "       [--rsa-id HEX] [--ec-id HEX] [--readers] [--trace FILE.txt]\n",
            argv[0]);
        return 2;
    }
    if (options.library.empty())
    {
        options.library = DefaultLibrary();
        if (!std::filesystem::exists(options.library))
            options.library.clear();
    }
    return RunConfigured("client_sign", {options.library, options.token, options.readers},
                         [&options]
                         {
                             std::filesystem::create_directories(options.out);
                             Run(options);
                         });
}
