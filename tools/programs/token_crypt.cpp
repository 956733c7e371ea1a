// A small program over the token operations of the PKCS#11 client: it
// encrypts or decrypts a file with AES-128-CBC-PAD under a session key made
// from the given key bytes, in pieces through the token, or derives an ECDH
// secret with a token key and a peer's public key; openssl checks both.
//
//   token_crypt --encrypt|--decrypt --in FILE --out FILE --key HEX --iv HEX
//               [--library PATH] [--token FILE.tkn] [--pin PIN]
//   token_crypt --derive --key-id HEX --peer PEER.der --out FILE --pin PIN
//               [--slot N] [--readers] [--library PATH] [--kdf sha256]
//   token_crypt --raw-decrypt --key-id HEX --in FILE --out FILE --pin PIN
//               [--slot N] [--readers] [--library PATH]
//   --trace FILE.txt with either: the client's trace there, the module's in
//   FILE.txt.module.txt
//
// --library names the module (default: build/bin/uvnp11.so beside this
// program's folder); --token registers a soft-token file; --readers keeps
// the smart-card readers on (for a card behind pcscd).  The first slot with
// a token is used unless --slot names one.  The peer key is a DER
// SubjectPublicKeyInfo of P-256; the secret is written raw (or through the
// X9.63 KDF to 32 bytes with --kdf sha256).  Exit code 0 on success.
#include "ProgramSupport.h"
#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/TokenCrypto.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace program;

void Login(CHelperSession& session, const std::string& pin)
{
    CK_RV rv = WrapperPkcs11().C_Login(session.Handle(), CKU_USER,
                                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())),
                                       pin.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        rv = CKR_OK;
    Check("C_Login", rv);
}

// AES-128-CBC-PAD over the file in pieces, under a session key.
void Crypt(std::map<std::string, std::string>& options, CK_SLOT_ID slot, bool encrypt)
{
    CHelperSession session(slot);
    Check("C_OpenSession", session.OpenResult());
    if (options.count("pin"))
        Login(session, options["pin"]);
    const Bytes key = FromHex(options["key"]);
    Bytes iv = FromHex(options["iv"]);
    if (key.size() != 16 || iv.size() != 16)
        throw Failure("AES-128 wants a 16-byte key and IV");
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    Check("session key",
          HelperPkcs11CreateSymmetricKey(session.Handle(), CKK_AES, key.data(), key.size(), &handle));
    CK_MECHANISM mechanism = {CKM_AES_CBC_PAD, iv.data(), iv.size()};
    CK_RV rv = encrypt ? WrapperPkcs11().C_EncryptInit(session.Handle(), &mechanism, handle)
                       : WrapperPkcs11().C_DecryptInit(session.Handle(), &mechanism, handle);
    const Bytes input = ReadFile(options["in"]);
    Bytes output(input.size() + 16);
    CK_ULONG length = output.size();
    if (rv == CKR_OK)
        rv = encrypt ? HelperPkcs11EncryptChunked(session.Handle(), true, input.data(), input.size(),
                                                  output.data(), &length)
                     : HelperPkcs11DecryptChunked(session.Handle(), true, input.data(), input.size(),
                                                  output.data(), &length);
    WrapperPkcs11().C_DestroyObject(session.Handle(), handle);
    Check(encrypt ? "encrypt" : "decrypt", rv);
    output.resize(length);
    WriteFile(options["out"], output);
    std::printf("%s %zu bytes into %lu bytes in pieces of %lu\n", encrypt ? "encrypted" : "decrypted",
                input.size(), static_cast<unsigned long>(length),
                static_cast<unsigned long>(kHelperPkcs11PieceSize));
}

// Logs the open session in and finds the token's private key of the
// --key-id there.
CK_OBJECT_HANDLE LoggedInPrivateKey(CHelperSession& session, std::map<std::string, std::string>& options)
{
    Check("C_OpenSession", session.OpenResult());
    Login(session, options["pin"]);
    Bytes id = FromHex(options["key-id"]);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (session.FindObjects(match, 2, &key, 1) != 1)
        throw Failure("no private key of id " + options["key-id"]);
    return key;
}

// ECDH with the token's private key of the id and the peer's P-256 key.
void Derive(std::map<std::string, std::string>& options, CK_SLOT_ID slot)
{
    CHelperSession session(slot);
    const CK_OBJECT_HANDLE key = LoggedInPrivateKey(session, options);
    const Bytes peer = ReadFile(options["peer"]);
    if (peer.size() < 65 || peer[peer.size() - 65] != 0x04)
        throw Failure("the peer key is no uncompressed P-256 key");
    const Bytes point(peer.end() - 65, peer.end());
    const bool kdf = options["kdf"] == "sha256";
    uint8_t secret[32] = {};
    CK_ULONG length = 32;
    Check("derive", HelperPkcs11DeriveSecret(session.Handle(), key, nullptr, kdf ? CKM_SHA256 : 0, nullptr, 0,
                                             point.data(), point.size(), secret, &length));
    WriteFile(options["out"], Bytes(secret, secret + length));
    std::printf("derived a %lu-byte secret with key %s%s\n", static_cast<unsigned long>(length),
                options["key-id"].c_str(), kdf ? " through the X9.63 KDF" : "");
}

// Raw RSA decryption (CKM_RSA_X_509) with the token's private key of the
// id; a token without raw RSA gives the block rebuilt from its PKCS#1
// decryption.
void RawDecrypt(std::map<std::string, std::string>& options, CK_SLOT_ID slot)
{
    CHelperSession session(slot);
    const CK_OBJECT_HANDLE key = LoggedInPrivateKey(session, options);
    Bytes data = ReadFile(options["in"]);
    CK_MECHANISM mechanism = {CKM_RSA_X_509, nullptr, 0};
    CK_ULONG length = data.size();
    Check("decrypt", HelperPkcs11DecryptData(session.Handle(), key, &mechanism, data.data(), &length));
    data.resize(length);
    WriteFile(options["out"], data);
    std::printf("raw decryption of %zu bytes as %s\n", data.size(), Pkcs11MechanismName(mechanism.mechanism));
}

void Run(std::map<std::string, std::string>& options)
{
    if (options.count("trace"))
        TraceOpen(options["trace"].c_str());
    CheckInitialize(WrapperPkcs11().C_Initialize(nullptr));
    if (options.count("trace"))
        WrapperPkcs11().C_SetTraceFile((options["trace"] + ".module.txt").c_str());
    const CK_SLOT_ID slot =
        options.count("slot") ? std::stoul(options["slot"]) : HelperPkcs11FindTokenSlot(false);
    if (slot == 0 && !options.count("slot"))
        throw Failure("no token");
    std::printf("slot %lu\n", static_cast<unsigned long>(slot));
    if (options.count("derive"))
        Derive(options, slot);
    else if (options.count("raw-decrypt"))
        RawDecrypt(options, slot);
    else
        Crypt(options, slot, options.count("encrypt") != 0);
    Check("C_Finalize", WrapperPkcs11().C_Finalize(nullptr));
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word.rfind("--", 0) != 0)
            return 2;
        const std::string name = word.substr(2);
        if (name == "encrypt" || name == "decrypt" || name == "derive" || name == "raw-decrypt" ||
            name == "readers")
            options[name] = "";
        else if (i + 1 < argc)
            options[name] = argv[++i];
        else
            return 2;
    }
    const bool crypt = options.count("encrypt") || options.count("decrypt");
    const bool derive = options.count("derive") != 0;
    const bool raw = options.count("raw-decrypt") != 0;
    if ((!crypt && !derive && !raw) || !options.count("out") ||
        (crypt && (!options.count("in") || !options.count("key") || !options.count("iv"))) ||
        (!crypt && (!options.count("key-id") || !options.count("pin"))) ||
        (derive && !options.count("peer")) || (raw && !options.count("in")))
    {
        std::fprintf(
            stderr,
            "usage: %s --encrypt|--decrypt --in FILE --out FILE --key HEX --iv HEX [--library PATH]\n"
            "          [--token FILE.tkn] [--pin PIN]\n"
            "       %s --derive --key-id HEX --peer PEER.der --out FILE --pin PIN [--slot N]\n"
            "          [--readers] [--library PATH] [--kdf sha256]\n",
            argv[0], argv[0]);
        return 2;
    }
    if (!options.count("library"))
        options["library"] = DefaultLibrary();
    const Configuration configuration = {options["library"], options.count("token") ? options["token"] : "",
                                         options.count("readers") != 0};
    return RunConfigured("token_crypt", configuration, [&options] { Run(options); });
}
