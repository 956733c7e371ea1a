// A program of ours that lets the person choose a certificate of the tokens
// with the main library's selection, as the "-selectcert" command does: the
// rest of its command line is that command's (-path FILE, -issuer, -subject,
// -authId, -usage, -count, -base64).  The program links the dialogs layer
// and binds the module through its own PKCS#11 client; the configuration
// comes from UVN_CONFIG_GLOBAL and uvnconfiglocal.
//
//   select_cert -path FILE [options of -selectcert]
//
// Prints "selectcert: N" (0 when the chosen certificate was written to the
// file, -1 otherwise).  The exit code is 0 when the program ran through, 1
// when the client could not be initialised.
#include "client/CWrapperPkcs11.h"
#include "dialogs/DlgSelectCert.h"
#include "foundation/helper/ProductIdentity.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    std::string command = "-selectcert";
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        command += word.find(' ') == std::string::npos ? " " + word : " \"" + word + "\"";
    }
    // The identity of the product, as in its components.
    const std::filesystem::path main =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "uvn.so";
    ProductIdentityInitFrom(main.c_str());
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_Initialize(nullptr) != CKR_OK)
    {
        std::fprintf(stderr, "select_cert: C_Initialize failed\n");
        if (!p11.LoadError().empty())
            std::fprintf(stderr, "select_cert: %s\n", p11.LoadError().c_str());
        return 1;
    }
    const int result = DlgSelectCertCommand(0, command.c_str());
    std::printf("selectcert: %d\n", result);
    p11.C_Finalize(nullptr);
    return 0;
}
