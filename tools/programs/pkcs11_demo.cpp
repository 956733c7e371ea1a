// A small PKCS#11 application: loads the module by name as any application
// does (dlopen and C_GetFunctionList only), opens a read/write session on
// the first soft token (a registered .tkn file), logs in (the first login
// on a token without a PIN sets it), writes a data object into the token,
// lists the data objects and reads the value back.  Each step is printed; any failure ends the
// program with exit code 1.
//
// With --sign-file it then generates an RSA-2048 and an EC P-256 key pair on
// the token as session objects, signs the file with each (CKM_SHA256_RSA_PKCS and
// CKM_ECDSA_SHA256), and writes into the --out folder (default: the current
// folder) each public key as a PEM SubjectPublicKeyInfo and each signature
// in the form `openssl dgst -verify` reads:
//   rsa-public.pem, rsa-signature.bin, ec-public.pem, ec-signature.der
// The DER of the keys and of the ECDSA signature is built here from the key
// objects' attributes, so that the program needs no library but the module.
//
// With --import-p12 as well, it imports that PKCS#12 file into the token
// (C_CreateObject with the class CKO_VENDOR_PKCS12; the password comes from
// the environment variable UVN_DEMO_P12_PASSWORD, never from the command
// line), finds the private key that shares the certificate's CKA_ID, signs
// the file with it (CKM_SHA256_RSA_PKCS) and writes the certificate and the
// signature:  p12-certificate.der, p12-signature.bin
//
//   pkcs11_demo [--module <path of uvnp11.so>] [--pin <PIN>]
//               [--sign-file <path> [--out <folder>] [--import-p12 <file>]]
//
// Without --module the module is taken from the bin folder beside the
// program's own folder (build/bin/uvnp11.so for build/tools/pkcs11_demo).
#include "pkcs11/types/Pkcs11.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// The two exit codes tell a step that failed at run time from a command line that could not be
// parsed; success is a plain 0.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The label and application name only describe the data object. The value is also compared after
// it is read back, so the write and the comparison in Run share this one constant.
const char* const kLabel = "uvn demo object";
const char* const kApplication = "pkcs11_demo";
const char* const kValue = "Hello from the PKCS#11 demo";

// Thrown by the helpers and by Run, and caught in main, which prints the text and sets the exit
// code. It does not derive from std::exception, so a handler for that type would not catch it.
struct DemoFailure
{
    std::string what;
};

// Prints the step's result and stops the demo when it failed.
void Check(const char* step, CK_RV rv)
{
    // Anything but CKR_OK counts as a failure, so a caller that can live with another code must
    // test the result itself, as FindSoftToken does for C_GetTokenInfo.
    if (rv != CKR_OK)
    {
        // The code is printed as at least eight hex digits, so a return value of 0xA0 reads
        // "0x000000A0".
        char code[32];
        std::snprintf(code, sizeof code, "0x%.8lX", static_cast<unsigned long>(rv));
        throw DemoFailure{std::string(step) + " returned " + code};
    }
    std::printf("  %-22s OK\n", step);
}

// PKCS#11 text fields have a fixed width, are filled up with blanks and carry no terminating zero,
// so the size has to be passed in. A 16-byte field holding "Soft Token" and six blanks gives the
// ten characters; a field of blanks alone gives an empty string.
std::string Padded(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string DefaultModulePath()
{
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length
    // and not from the buffer alone.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // Without the link the bare file name is returned; as it has no slash, dlopen then looks for
    // it in its library search path.
    if (length <= 0)
        return "uvnp11.so";
    // Two cuts at the last slash lead from the program to the parent of its folder:
    // /x/build/tools/pkcs11_demo becomes /x/build/tools, then /x/build, and the result is
    // /x/build/bin/uvnp11.so.
    std::string path(self, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/')); // the program's folder
    path = path.substr(0, path.rfind('/')); // its parent
    return path + "/bin/uvnp11.so";
}

// The slot of the first soft token: a present token whose model is
// "Soft Token".
CK_SLOT_ID FindSoftToken(CK_FUNCTION_LIST* p11)
{
    // The first call passes no buffer and only learns the number of slots; CK_TRUE restricts both
    // calls to slots with a token present.
    CK_ULONG count = 0;
    Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    // This call sets count again to the number of slots really written, so the loop runs to count
    // and not to slots.size(). If more slots have appeared since the first call, the module
    // reports a too small buffer and Check ends the demo.
    Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots.data(), &count));
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_TOKEN_INFO token;
        // One token that cannot describe itself must not end the search, so the result is tested
        // here without Check, which would throw.
        if (p11->C_GetTokenInfo(slots[i], &token) != CKR_OK)
            continue;
        std::printf("  slot %lu: token '%s', model '%s'\n", static_cast<unsigned long>(slots[i]),
                    Padded(token.label, sizeof token.label).c_str(),
                    Padded(token.model, sizeof token.model).c_str());
        // The blanks have to go before the comparison, since the padded model field would never
        // equal the short text. The first match wins, and later slots are not even printed.
        if (Padded(token.model, sizeof token.model) == "Soft Token")
            return slots[i];
    }
    throw DemoFailure{"no soft token among the slots (is a .tkn file registered under [SoftToken]?)"};
}

// Reads an attribute in two calls: the first, with a null pointer, makes the module fill in the
// length, the second fetches the bytes into a string of that size. ReadAttribute does the same for
// binary values.
std::string ReadText(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE entry{type, nullptr, 0};
    // For an attribute that is missing or may not be revealed the module returns an error and an
    // unusable length. Check throws on that error before the length can size the buffer.
    Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &entry, 1));
    std::string text(entry.ulValueLen, '\0');
    entry.pValue = text.data();
    Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &entry, 1));
    // The second call may report a shorter length than the first announced, so the string is cut
    // to what was delivered.
    text.resize(entry.ulValueLen);
    return text;
}

// ---- Signing a file ------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// What the signing step is asked for: the file to sign and the folder of
// the results.
struct SignRequest
{
    // An empty path means that no signing was asked for; Run then skips SignFile and
    // ImportAndSign.
    std::string file;
    std::string out = ".";
    // The PKCS#12 file to import, or empty for none. It is only looked at when a file to sign is
    // given too.
    std::string pkcs12;
};

// Returns raw bytes, which may contain zeros, for use as DER input, as a search key or as file
// content. An attribute of length zero gives an empty vector.
Bytes ReadAttribute(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE entry{type, nullptr, 0};
    Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &entry, 1));
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &entry, 1));
    value.resize(entry.ulValueLen);
    return value;
}

// DER: a tag, the definite length, the content.
Bytes Der(uint8_t tag, const Bytes& content)
{
    Bytes der{tag};
    const size_t size = content.size();
    // Up to 127 the length is a single byte. Above that, the first byte is 0x80 plus the number of
    // length bytes, which follow with the highest first: 200 is written 81 C8, and 300 (0x12C) is
    // written 82 01 2C.
    if (size < 0x80)
        der.push_back(static_cast<uint8_t>(size));
    else
    {
        Bytes length;
        // Each round puts the next higher byte in front, so the result is big-endian and has no
        // leading zero, as DER demands of a length.
        for (size_t rest = size; rest; rest >>= 8)
            length.insert(length.begin(), static_cast<uint8_t>(rest & 0xFF));
        der.push_back(static_cast<uint8_t>(0x80 | length.size()));
        der.insert(der.end(), length.begin(), length.end());
    }
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

// Joins encoded elements in the order given, which becomes their order inside the surrounding DER
// structure.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A non-negative INTEGER from big-endian bytes: no leading zeros, and a
// zero byte in front of a set top bit.
Bytes DerUnsigned(const uint8_t* value, size_t size)
{
    // At least one byte is kept, so that the number zero stays 00 and does not become an INTEGER
    // without content.
    while (size > 1 && *value == 0)
        ++value, --size;
    Bytes content(value, value + size);
    // A set top bit would make the INTEGER negative. The bytes 00 00 8F are first cut to 8F, then
    // get one zero back, and the result is 02 02 00 8F. Empty input becomes the number zero, 02 01
    // 00.
    if (content.empty() || (content[0] & 0x80))
        content.insert(content.begin(), 0);
    return Der(0x02, content);
}

// The content of a DER OCTET STRING.
Bytes OctetStringContent(const Bytes& der)
{
    if (der.size() >= 2 && der[0] == 0x04)
    {
        // In the short form the header is the tag and one length byte. An uncompressed P-256 point
        // arrives as 04 41 and 65 bytes: header 2, length 65, 67 bytes together.
        size_t header = 2;
        size_t length = der[1];
        if (length & 0x80)
        {
            // In the long form the low seven bits count the length bytes that follow. With 04 81
            // 85 the count is 1, the length 0x85 is 133 and the header grows to 3. The loop also
            // stops at the end of the input, so a large count does not read past it.
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count && 2 + i < der.size(); ++i)
                length = (length << 8) | der[2 + i];
            header += count;
        }
        // Header and content must fill the input exactly; a truncated value or extra bytes behind
        // it end in the exception below.
        if (header + length == der.size())
            return Bytes(der.begin() + static_cast<long>(header), der.end());
    }
    throw DemoFailure{"CKA_EC_POINT is not a DER OCTET STRING"};
}

// SubjectPublicKeyInfo: the algorithm identifier and the key as a BIT STRING.
Bytes SubjectPublicKeyInfo(const Bytes& algorithm, const Bytes& key)
{
    // The 0x00 in front of the key is the BIT STRING's count of unused bits in the last byte; it
    // is zero because the key is made of whole bytes.
    return Der(0x30, Concat({Der(0x30, algorithm), Der(0x03, Concat({Bytes{0x00}, key}))}));
}

// rsaEncryption 1.2.840.113549.1.1.1 with NULL parameters; RSAPublicKey.
Bytes RsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent)
{
    const Bytes algorithm = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // The modulus and the exponent come from the module as plain big-endian numbers, so both pass
    // through DerUnsigned; a 2048-bit modulus has its top bit set and needs the added zero byte.
    return SubjectPublicKeyInfo(algorithm,
                                Der(0x30, Concat({DerUnsigned(modulus.data(), modulus.size()),
                                                  DerUnsigned(exponent.data(), exponent.size())})));
}

// id-ecPublicKey 1.2.840.10045.2.1 with the curve's CKA_EC_PARAMS; the
// uncompressed point.
Bytes EcPublicKeyInfo(const Bytes& params, const Bytes& point)
{
    const Bytes oid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    // The curve parameters are already DER, as CKA_EC_PARAMS holds them, and are appended to the
    // identifier unchanged. The point must come without its OCTET STRING wrapper, which the caller
    // removes with OctetStringContent.
    return SubjectPublicKeyInfo(Concat({oid, params}), point);
}

std::string Pem(const char* label, const Bytes& der)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (size_t i = 0; i < der.size(); i += 3)
    {
        // Three bytes form one 24-bit number that is cut into four groups of six bits; bytes
        // beyond the end count as zero and their characters are replaced by '='. The single byte
        // 4D gives 0x4D0000 and so "TQ==".
        const uint32_t chunk = (uint32_t(der[i]) << 16) |
                               (i + 1 < der.size() ? uint32_t(der[i + 1]) << 8 : 0) |
                               (i + 2 < der.size() ? uint32_t(der[i + 2]) : 0);
        base64 += kAlphabet[(chunk >> 18) & 63];
        base64 += kAlphabet[(chunk >> 12) & 63];
        base64 += i + 1 < der.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        base64 += i + 2 < der.size() ? kAlphabet[chunk & 63] : '=';
    }
    std::string pem = std::string("-----BEGIN ") + label + "-----\n";
    // PEM lines hold 64 characters; the last one may be shorter, and substr cuts it at the end of
    // the text.
    for (size_t i = 0; i < base64.size(); i += 64)
        pem += base64.substr(i, 64) + "\n";
    return pem + "-----END " + label + "-----\n";
}

void WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // One test covers a failed open as well as a failed write, because writing to a stream that
    // did not open leaves it in a failed state.
    if (!file)
        throw DemoFailure{"cannot write " + path};
    std::printf("  wrote %s\n", path.c_str());
}

// Handles of the two halves of one generated pair. They name objects inside the module and mean
// nothing outside the session's application.
struct KeyPair
{
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

// A session key pair with the public template's specific attributes.
KeyPair GenerateKeyPair(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type,
                        std::vector<CK_ATTRIBUTE> publicPattern, const char* label)
{
    // The templates hold pointers to these two values, so both must stay in place until
    // C_GenerateKeyPair has returned.
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // Both halves get these attributes. With CKA_TOKEN false the keys are session objects, which
    // disappear with the session, so runs of the demo leave no key pairs from this step on the
    // token.
    CK_ATTRIBUTE common[] = {
        {CKA_TOKEN, &no, sizeof no},
        {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
    };
    // The pattern was passed by value, so these additions do not reach the caller's list.
    publicPattern.insert(publicPattern.end(), std::begin(common), std::end(common));
    publicPattern.push_back({CKA_VERIFY, &yes, sizeof yes});
    std::vector<CK_ATTRIBUTE> privatePattern(std::begin(common), std::end(common));
    // A private object can only be created and used after the user's login, so Run must log in
    // before it gets here. CKA_SENSITIVE keeps the key's value from being read in plain; signing
    // works through the handle alone.
    privatePattern.push_back({CKA_PRIVATE, &yes, sizeof yes});
    privatePattern.push_back({CKA_SENSITIVE, &yes, sizeof yes});
    privatePattern.push_back({CKA_SIGN, &yes, sizeof yes});
    CK_MECHANISM mechanism{type, nullptr, 0};
    KeyPair pair;
    Check("C_GenerateKeyPair",
          p11->C_GenerateKeyPair(session, &mechanism, publicPattern.data(), publicPattern.size(),
                                 privatePattern.data(), privatePattern.size(), &pair.publicKey,
                                 &pair.privateKey));
    std::printf("  generated '%s': public 0x%lX, private 0x%lX\n", label,
                static_cast<unsigned long>(pair.publicKey), static_cast<unsigned long>(pair.privateKey));
    return pair;
}

// Signs the data in parts, as a file is read.
Bytes SignData(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
               Bytes& data)
{
    // The data goes to the module in pieces of at most 4096 bytes: 10000 bytes make three calls
    // with 4096, 4096 and 1808.
    constexpr size_t kPart = 4096;
    CK_MECHANISM mechanism{type, nullptr, 0};
    Check("C_SignInit", p11->C_SignInit(session, &mechanism, key));
    for (size_t at = 0; at < data.size(); at += kPart)
    {
        const size_t size = data.size() - at < kPart ? data.size() - at : kPart;
        const CK_RV rv = p11->C_SignUpdate(session, data.data() + at, size);
        // Check is called for a failure only, since it prints a line for each success and a large
        // file would flood the output.
        if (rv != CKR_OK)
            Check("C_SignUpdate", rv);
    }
    CK_ULONG length = 0;
    // Asking for the length with a null buffer leaves the signing operation active; the second
    // call delivers the signature and ends it.
    Check("C_SignFinal", p11->C_SignFinal(session, nullptr, &length));
    Bytes signature(length);
    Check("C_SignFinal", p11->C_SignFinal(session, signature.data(), &length));
    // The first length may be an upper bound, so the signature is cut to the length the second
    // call reports.
    signature.resize(length);
    return signature;
}

void SignFile(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const SignRequest& request)
{
    std::ifstream input(request.file, std::ios::binary);
    if (!input)
        throw DemoFailure{"cannot read " + request.file};
    // The whole file is held in memory, because the same bytes are signed twice, once with each
    // key.
    Bytes data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::printf("  signing %s (%zu bytes)\n", request.file.c_str(), data.size());
    const std::string out = request.out + "/";

    CK_ULONG bits = 2048;
    // The public exponent 65537 as a big-endian number: 01 00 01.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    const KeyPair rsa = GenerateKeyPair(
        p11, session, CKM_RSA_PKCS_KEY_PAIR_GEN,
        {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}},
        "uvn demo RSA-2048");
    const Bytes rsaSignature = SignData(p11, session, CKM_SHA256_RSA_PKCS, rsa.privateKey, data);
    const std::string rsaPem =
        Pem("PUBLIC KEY", RsaPublicKeyInfo(ReadAttribute(p11, session, rsa.publicKey, CKA_MODULUS),
                                           ReadAttribute(p11, session, rsa.publicKey, CKA_PUBLIC_EXPONENT)));
    WriteFile(out + "rsa-public.pem", rsaPem.data(), rsaPem.size());
    WriteFile(out + "rsa-signature.bin", rsaSignature.data(), rsaSignature.size());

    // P-256: 1.2.840.10045.3.1.7.
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const KeyPair ec = GenerateKeyPair(p11, session, CKM_EC_KEY_PAIR_GEN,
                                       {{CKA_EC_PARAMS, p256, sizeof p256}}, "uvn demo EC P-256");
    const Bytes rs = SignData(p11, session, CKM_ECDSA_SHA256, ec.privateKey, data);
    // The mechanism returns r and s as two numbers of equal width without any structure, so an
    // empty or odd-sized result cannot be split.
    if (rs.empty() || rs.size() % 2)
        throw DemoFailure{"the ECDSA signature is not r || s"};
    const size_t half = rs.size() / 2;
    // For P-256 the 64 bytes are split into 32 and 32, and each half becomes an INTEGER of its own
    // inside a SEQUENCE. DerUnsigned makes their lengths vary with the leading bits, so the
    // encoded size differs from one signature to the next.
    const Bytes ecSignature =
        Der(0x30, Concat({DerUnsigned(rs.data(), half), DerUnsigned(rs.data() + half, half)}));
    const std::string ecPem =
        Pem("PUBLIC KEY",
            EcPublicKeyInfo(ReadAttribute(p11, session, ec.publicKey, CKA_EC_PARAMS),
                            OctetStringContent(ReadAttribute(p11, session, ec.publicKey, CKA_EC_POINT))));
    WriteFile(out + "ec-public.pem", ecPem.data(), ecPem.size());
    WriteFile(out + "ec-signature.der", ecSignature.data(), ecSignature.size());
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream input(path, std::ios::binary);
    if (!input)
        throw DemoFailure{"cannot read " + path};
    return Bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
}

// The one object of a class with the given CKA_ID.
CK_OBJECT_HANDLE FindById(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                          Bytes& id)
{
    // The search refers to the caller's id and to the parameter objectClass by pointer and matches
    // objects that have both attributes.
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_ID, id.data(), id.size()},
    };
    Check("C_FindObjectsInit", p11->C_FindObjectsInit(session, search, 2));
    // Room for two handles is asked for although one is wanted, because a second hit is what shows
    // that the ID is ambiguous. No hit and two hits are both refused below.
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    Check("C_FindObjects", p11->C_FindObjects(session, found, 2, &count));
    // A session can run only one search at a time, so it is closed before the result is judged;
    // otherwise the next C_FindObjectsInit would fail.
    Check("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    if (count != 1)
        throw DemoFailure{"not exactly one object with the certificate's CKA_ID"};
    return found[0];
}

void ImportAndSign(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const SignRequest& request)
{
    Bytes file = ReadFile(request.pkcs12);
    const char* password = std::getenv("UVN_DEMO_P12_PASSWORD");
    // An unset variable is treated as an empty password. The copy gives the template a writable
    // buffer and leaves the environment's own text untouched.
    std::string secret = password ? password : "";
    CK_OBJECT_CLASS pkcs12 = CKO_VENDOR_PKCS12;
    CK_BBOOL yes = CK_TRUE;
    const char* label = "uvn demo PKCS#12";
    CK_ATTRIBUTE pattern[] = {
        {CKA_CLASS, &pkcs12, sizeof pkcs12},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
        {CKA_VALUE, file.data(), file.size()},
        {CKA_VENDOR_PKCS12_PASSWORD, secret.data(), secret.size()},
    };
    CK_OBJECT_HANDLE certificate = 0;
    Check("C_CreateObject",
          p11->C_CreateObject(session, pattern, sizeof pattern / sizeof pattern[0], &certificate));
    std::fill(secret.begin(), secret.end(), '\0');
    std::printf("  imported %s: certificate 0x%lX\n", request.pkcs12.c_str(),
                static_cast<unsigned long>(certificate));
    // Zero is the invalid handle in PKCS#11. The call can succeed and still name no certificate,
    // and then there is no CKA_ID to search the private key by.
    if (certificate == 0)
        throw DemoFailure{"the PKCS#12 file holds no end-entity certificate"};
    Bytes id = ReadAttribute(p11, session, certificate, CKA_ID);
    const CK_OBJECT_HANDLE privateKey = FindById(p11, session, CKO_PRIVATE_KEY, id);
    std::printf("  private key 0x%lX shares the certificate's CKA_ID\n",
                static_cast<unsigned long>(privateKey));
    Bytes data = ReadFile(request.file);
    const Bytes signature = SignData(p11, session, CKM_SHA256_RSA_PKCS, privateKey, data);
    // The certificate is read back from the token and not cut out of the PKCS#12 file, so the
    // written file shows what the token really holds.
    const Bytes der = ReadAttribute(p11, session, certificate, CKA_VALUE);
    const std::string out = request.out + "/";
    WriteFile(out + "p12-certificate.der", der.data(), der.size());
    WriteFile(out + "p12-signature.bin", signature.data(), signature.size());
}

void Run(CK_FUNCTION_LIST* p11, const std::string& pin, const SignRequest& sign)
{
    CK_INFO info;
    Check("C_GetInfo", p11->C_GetInfo(&info));
    std::printf("  library '%s' %u.%u, Cryptoki %u.%u\n",
                Padded(info.libraryDescription, sizeof info.libraryDescription).c_str(),
                info.libraryVersion.major, info.libraryVersion.minor, info.cryptokiVersion.major,
                info.cryptokiVersion.minor);

    const CK_SLOT_ID slot = FindSoftToken(p11);
    std::printf("  using slot %lu\n", static_cast<unsigned long>(slot));

    CK_SESSION_HANDLE session = 0;
    Check("C_OpenSession",
          p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    // The PIN is passed with its length and needs no terminating zero. The login comes before any
    // object is written or searched, as private objects are hidden from a session without it.
    Check("C_Login",
          p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size()));
    CK_SESSION_INFO state;
    Check("C_GetSessionInfo", p11->C_GetSessionInfo(session, &state));
    // C_Login reporting success is not enough here: the later steps write to the token, so the
    // session must be both read/write and in the user state.
    if (state.state != CKS_RW_USER_FUNCTIONS)
        throw DemoFailure{"the session is not in the logged-in read/write state"};

    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // The lengths come from strlen and leave out the terminating zero. If it were stored, the
    // string read back would be one character longer and the comparison with kValue would fail.
    CK_ATTRIBUTE pattern[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(kLabel), std::strlen(kLabel)},
        {CKA_APPLICATION, const_cast<char*>(kApplication), std::strlen(kApplication)},
        {CKA_VALUE, const_cast<char*>(kValue), std::strlen(kValue)},
    };
    CK_OBJECT_HANDLE written = 0;
    Check("C_CreateObject",
          p11->C_CreateObject(session, pattern, sizeof pattern / sizeof pattern[0], &written));
    std::printf("  wrote data object 0x%lX '%s'\n", static_cast<unsigned long>(written), kLabel);

    // The class is the only criterion, so data objects of other applications and of earlier runs
    // are listed too.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    Check("C_FindObjectsInit", p11->C_FindObjectsInit(session, search, 1));
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;)
    {
        CK_OBJECT_HANDLE batch[8];
        CK_ULONG count = 0;
        // Handles come in batches of up to eight, and only an empty batch ends the loop: ten
        // objects arrive as 8, 2 and 0.
        Check("C_FindObjects", p11->C_FindObjects(session, batch, 8, &count));
        if (count == 0)
            break;
        found.insert(found.end(), batch, batch + count);
    }
    Check("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    bool listed = false;
    // The attributes are read after the search has ended, from the collected handles, and a single
    // unreadable label or application name ends the demo through Check.
    for (CK_OBJECT_HANDLE object : found)
    {
        std::printf("  data object 0x%lX: label '%s', application '%s'\n", static_cast<unsigned long>(object),
                    ReadText(p11, session, object, CKA_LABEL).c_str(),
                    ReadText(p11, session, object, CKA_APPLICATION).c_str());
        listed = listed || object == written;
    }
    if (!listed)
        throw DemoFailure{"the search did not list the object just written"};

    const std::string value = ReadText(p11, session, written, CKA_VALUE);
    std::printf("  value read back: '%s'\n", value.c_str());
    if (value != kValue)
        throw DemoFailure{"the value read back differs from the value written"};

    if (!sign.file.empty())
        SignFile(p11, session, sign);
    // The imported key exists here to sign the requested file, so without such a file the import
    // is left out.
    if (!sign.file.empty() && !sign.pkcs12.empty())
        ImportAndSign(p11, session, sign);

    // Reached only when all steps succeeded. After an exception the session is still open, and the
    // C_Finalize at the end of main ends it.
    Check("C_Logout", p11->C_Logout(session));
    Check("C_CloseSession", p11->C_CloseSession(session));
}

} // namespace

int main(int argc, char** argv)
{
    std::string module = DefaultModulePath();
    std::string pin = "1234";
    SignRequest sign;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        // An option that takes a value matches only when another word follows, so one at the end
        // of the line falls through to the usage text. A repeated option keeps its last value.
        if (option == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (option == "--pin" && i + 1 < argc)
            pin = argv[++i];
        else if (option == "--sign-file" && i + 1 < argc)
            sign.file = argv[++i];
        else if (option == "--out" && i + 1 < argc)
            sign.out = argv[++i];
        else if (option == "--import-p12" && i + 1 < argc)
            sign.pkcs12 = argv[++i];
        else
        {
            std::fprintf(
                stderr,
                "usage: %s [--module <uvnp11.so>] [--pin <PIN>] [--sign-file <path> [--out <folder>] "
                "[--import-p12 <file>]]\n",
                argv[0]);
            return kUsage;
        }
    }

    std::printf("PKCS#11 demo with %s\n", module.c_str());
    // RTLD_NOW resolves all symbols at once, so a module with an unmet dependency fails here with
    // a message and not in the middle of a later call.
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        std::fprintf(stderr, "demo failed: cannot load %s: %s\n", module.c_str(), dlerror());
        return kFailed;
    }
    int result = 0;
    CK_FUNCTION_LIST* p11 = nullptr;
    // True while a C_Initialize still has to be paired with a C_Finalize; it decides whether the
    // code after the handler must clean up.
    bool initialized = false;
    try
    {
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (!getList)
            throw DemoFailure{"the module has no C_GetFunctionList"};
        Check("C_GetFunctionList", getList(&p11));
        Check("C_Initialize", p11->C_Initialize(nullptr));
        initialized = true;
        Run(p11, pin, sign);
        // Cleared before the call, not after it: if C_Finalize itself fails, Check throws, and the
        // cleanup below must not call it a second time.
        initialized = false;
        Check("C_Finalize", p11->C_Finalize(nullptr));
        std::printf("demo done\n");
    }
    catch (const DemoFailure& failure)
    {
        std::fprintf(stderr, "demo failed: %s\n", failure.what.c_str());
        result = kFailed;
    }
    // The flag is still set only when Run threw. The result is ignored, because the failure that
    // matters has been printed already.
    if (initialized)
        p11->C_Finalize(nullptr);
    // Unloading comes last, since p11 points to the module's function list and cannot be used once
    // the library is gone.
    dlclose(library);
    return result;
}
