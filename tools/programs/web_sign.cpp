// A host of the plug-in API as a browser host drives it for a web page:
// it loads the main library through CWeb (with download and post
// callbacks, as a host with a browser gives), sets "Server" to the page's
// origin before anything else, writes the page's properties, invokes a
// method, reads properties back and writes "Signature" to a file.
//
//   web_sign [--library PATH] --server ORIGIN [--invoke METHOD]
//            [--signature FILE] [--read NAME]... NAME=VALUE...
//
// The library is the main library beside this program, or PATH; the
// product identity (and so the configuration's names) is the library's.
// --invoke defaults to "Sign".  Prints "result: N" (the method's status)
// and "NAME: VALUE" for each read ("NAME: (none)" for no value); a post
// the engine asks for is printed as "post: URL" and answered with success.
// Exits 0 when the method gave 0, 1 when it did not, 2 when the library
// cannot be used or the command line is wrong.
#include "admin/CWeb.h"
#include "foundation/helper/ProductIdentity.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// CWeb with the library path of the command line, when one is given.
class CWebSign : public CWeb
{
public:
    explicit CWebSign(std::string library) : m_library(std::move(library)) {}
    ~CWebSign() override = default;

    bool GetLibraryPath(char* buffer, size_t size) override
    {
        if (m_library.empty())
            return CWeb::GetLibraryPath(buffer, size);
        if (!buffer || m_library.size() >= size)
            return false;
        std::memcpy(buffer, m_library.c_str(), m_library.size() + 1);
        return true;
    }

private:
    std::string m_library;
};

// No download: a page of this host names no data address.
int Download(void*, const char*, const unsigned char** data, intptr_t* length)
{
    *data = nullptr;
    *length = 0;
    return 1;
}

int Post(void*, const char* url, const char*, const char*, intptr_t)
{
    std::printf("post: %s\n", url ? url : "");
    return 0;
}

struct Options
{
    std::string library;
    std::string server;
    std::string method = "Sign";
    std::string signatureFile;
    std::vector<std::string> reads;
    std::vector<std::pair<std::string, std::string>> properties;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--library" && hasValue)
            options.library = argv[++i];
        else if (argument == "--server" && hasValue)
            options.server = argv[++i];
        else if (argument == "--invoke" && hasValue)
            options.method = argv[++i];
        else if (argument == "--signature" && hasValue)
            options.signatureFile = argv[++i];
        else if (argument == "--read" && hasValue)
            options.reads.emplace_back(argv[++i]);
        else if (argument.find('=') != std::string::npos && argument[0] != '-')
        {
            const size_t equals = argument.find('=');
            options.properties.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
        }
        else
            return false;
    }
    return !options.server.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: web_sign [--library PATH] --server ORIGIN [--invoke METHOD] "
                             "[--signature FILE] [--read NAME]... NAME=VALUE...\n");
        return 2;
    }
    // A host of the product: its names (the library's file name, the
    // configuration) are those of the library it drives.
    if (!options.library.empty())
        ProductIdentityInitFrom(options.library.c_str());
    CWebSign web(options.library);
    if (web.Initialize(&Download, nullptr, &Post, nullptr) != 0)
    {
        std::fprintf(stderr, "web_sign: the main library cannot be loaded or initialised\n");
        return 2;
    }
    // The origin comes first, before any request of the page.
    web.SetProperty("Server", options.server.c_str());
    for (const auto& [name, value] : options.properties)
        web.SetProperty(name.c_str(), value.c_str());
    const int result = web.Invoke(options.method.c_str());
    std::printf("result: %d\n", result);
    for (const std::string& name : options.reads)
    {
        const char* value = web.GetProperty(name.c_str());
        std::printf("%s: %s\n", name.c_str(), value && *value ? value : "(none)");
    }
    if (!options.signatureFile.empty())
    {
        const char* signature = web.GetProperty("Signature");
        if (FILE* out = std::fopen(options.signatureFile.c_str(), "wb"))
        {
            std::fputs(signature ? signature : "", out);
            std::fclose(out);
        }
    }
    web.Finalize();
    return result == 0 ? 0 : 1;
}
