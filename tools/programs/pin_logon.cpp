// A program of ours that uses the main library's PIN path as another
// component does: it opens a session on a token through its own PKCS#11
// client, loads build/bin/uvn.so with dlopen and calls its export
// ShowDialogEx(0, 203, record) for a certificate, then signs a file in its
// session with the certificate's key, so that openssl can check the
// signature.  The configuration comes from UVN_CONFIG_GLOBAL and
// uvnconfiglocal.
//
//   pin_logon --cert FILE.der --in FILE --out FILE.sig [--simulate]
//
// With --simulate the PIN is read from the program's standard input (one
// line) and stored as the certificate's simulated PIN in the local
// configuration (DlgSimulatePinStore, which is no export of the main
// library: the program links the dialogs layer for that one call); without
// it any simulated PIN of the certificate is deleted.  Prints
// "ShowDialogEx: N", then "signed: FILE" or "not signed: REASON".  The exit
// code is 0 when the program ran through (whatever ShowDialogEx said), 1 on
// a failure of its own.
#include "ProgramSupport.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateLookup.h"
#include "client/ShowDialogParams.h"
#include "dialogs/DlgPinLogon.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace
{

using namespace program;

typedef int32_t (*ShowDialogExFunction)(UiWindow parent, uint32_t dialogId, ShowDialogParams* params);

struct Options
{
    std::string certificate;
    std::string in;
    std::string out;
    bool simulate = false;
};

// The main library beside the module of this build tree.
std::string MainLibrary()
{
    return (std::filesystem::path(DefaultLibrary()).parent_path() / "uvn.so").string();
}

// The session's signature of the data with the certificate's private key;
// empty with the reason when there is none.
Bytes Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate, const Bytes& data, std::string& reason)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_OBJECT_HANDLE key = 0;
    if (!HelperPkcs11FindKeyForCertificate(session, certificate, true, &key))
    {
        reason = "no private key visible in the session";
        return {};
    }
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = p11.C_SignInit(session, &mechanism, key);
    CK_ULONG length = 0;
    if (rv == CKR_OK)
        rv = p11.C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length);
    Bytes signature(length);
    if (rv == CKR_OK)
        rv = p11.C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length);
    if (rv != CKR_OK)
    {
        reason = Pkcs11ReturnCodeName(rv);
        return {};
    }
    signature.resize(length);
    return signature;
}

int Run(const Options& options)
{
    // The protection keys and the configuration are the product's, as in
    // every component of it: the identity comes from the main library's
    // name, not from this program's.
    ProductIdentityInitFrom(MainLibrary().c_str());
    // Traced as the configuration says, as the components are.
    TraceStart("pin_logon");
    const Bytes certificate = ReadFile(options.certificate);
    const Bytes data = ReadFile(options.in);
    if (options.simulate)
    {
        std::string pin;
        std::getline(std::cin, pin);
        const bool stored = DlgSimulatePinStore(pin.c_str(), certificate.data(), certificate.size());
        SecureWipe(pin.data(), pin.size());
        if (!stored)
            throw Failure("the simulated PIN cannot be stored");
    }
    else if (!DlgSimulatePinStore(nullptr, certificate.data(), certificate.size()))
        throw Failure("the simulated PIN cannot be deleted");

    CWrapperPkcs11& p11 = WrapperPkcs11();
    CheckInitialize(p11.C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!HelperPkcs11FindCertificateAnySlot(certificate.data(), certificate.size(), &slot, &session, &object))
        throw Failure("the certificate is on no token");
    std::printf("slot %lu, session open\n", static_cast<unsigned long>(slot));

    void* library = dlopen(MainLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw Failure(std::string("cannot load the main library: ") + dlerror());
    auto show = reinterpret_cast<ShowDialogExFunction>(dlsym(library, "ShowDialogEx"));
    if (!show)
        throw Failure("the main library has no ShowDialogEx");
    ShowDialogParams params{};
    params.slotId = slot;
    params.action = SHOW_DIALOG_ACTION_SIGN;
    params.certificate = certificate.data();
    params.certificateLength = certificate.size();
    const int32_t result = show(0, SHOW_DIALOG_PIN_LOGON, &params);
    SecureWipe(params.pin, sizeof params.pin);
    std::printf("ShowDialogEx: %d\n", result);

    std::string reason;
    const Bytes signature = Sign(session, object, data, reason);
    if (signature.empty())
        std::printf("not signed: %s\n", reason.c_str());
    else
    {
        WriteFile(options.out, signature);
        std::printf("signed: %s\n", options.out.c_str());
    }
    p11.C_CloseSession(session);
    p11.C_Finalize(nullptr);
    dlclose(library);
    return 0;
}

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--simulate")
        {
            options.simulate = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (word == "--cert")
            options.certificate = value;
        else if (word == "--in")
            options.in = value;
        else if (word == "--out")
            options.out = value;
        else
            return false;
    }
    return !options.certificate.empty() && !options.in.empty() && !options.out.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: %s --cert FILE.der --in FILE --out FILE.sig [--simulate]\n", argv[0]);
        return 2;
    }
    try
    {
        return Run(options);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "pin_logon: %s\n", failure.what());
        return 1;
    }
}
