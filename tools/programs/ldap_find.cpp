// A small program over the directory look-up of the main library: the
// certificate mover's walk without the mover.  It builds the directory list
// of the global configuration (UVN_CONFIG_GLOBAL), and for each listed
// directory fills the directory's filter template with the certificate,
// searches the directory's base for the attribute into a certificate tree
// rooted at the certificate, and prints what the search hands over; last it
// prints the root's other-key chain and closes the list.
//
//   ldap_find --cert FILE [--scope N] [--attribute NAME] [--filter TEXT] [--list]
//             [--stop-after N] [--reload-during-walk]
//
// The certificate is DER, Base64 or PEM; the scope defaults to 2 (subtree),
// the attribute to "userCertificate".  --filter searches every directory
// with that text as written instead of its template; --list only lists the
// directories; with --stop-after the callback answers false at the N-th
// value of the walk; with --reload-during-walk a second thread builds the
// list again while the first directory is searched ("reloaded" once it
// has).  Lines:
//   "directory: SERVER|BASE|TEMPLATE" for each listed directory,
//   "filter: TEXT" (or "filter: none" when the template gives none),
//   "value: 'DESCRIPTION' LENGTH" for each value, "end" for the end mark,
//   "count: N" (what the search answered),
//   "chain: SUBJECT|THUMBPRINT" for each node of the other-key chain.
// Traces go where [Trace] ldap_find or [Trace] File of the configuration
// says.  Exit 0, or 2 for bad arguments or a certificate that cannot be read.
#include "agent/CertificateTree.h"
#include "agent/Ldap.h"
#include "der/x509/CCertificate.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

struct Options
{
    const char* cert = nullptr;
    int scope = kLdapScopeSubtree;
    const char* attribute = "userCertificate";
    const char* filter = nullptr;
    bool list = false;
    // The callback answers false at this value (0: never).
    unsigned stopAfter = 0;
    // A second thread builds the list again while the first directory is
    // searched.
    bool reloadDuringWalk = false;
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--list")
        {
            options.list = true;
            continue;
        }
        if (word == "--reload-during-walk")
        {
            options.reloadDuringWalk = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (word == "--cert")
            options.cert = value;
        else if (word == "--scope")
            options.scope = std::atoi(value);
        else if (word == "--attribute")
            options.attribute = value;
        else if (word == "--filter")
            options.filter = value;
        else if (word == "--stop-after")
            options.stopAfter = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else
            return false;
    }
    return options.cert != nullptr;
}

struct Walk
{
    Walk(const Options& walkOptions, CertificateTreeNode* walkRoot) : options(walkOptions), root(walkRoot) {}

    const Options& options;
    CertificateTreeNode* root;
    unsigned values = 0;
    std::thread reload;
    std::atomic<bool> reloading{false};
};

// Prints each value handed over, then fills the tree.
bool PrintAndAdd(void* data, const char* description, const uint8_t* bytes, uint64_t length)
{
    Walk& walk = *static_cast<Walk*>(data);
    if (description)
        std::printf("value: '%s' %llu\n", description, static_cast<unsigned long long>(length));
    else
        std::printf("end\n");
    LdapAddFoundCertificate(walk.root, description, bytes, length);
    return !description || ++walk.values != walk.options.stopAfter;
}

void SearchDirectory(const LdapDirectory& directory, void* data)
{
    Walk& walk = *static_cast<Walk*>(data);
    std::printf("directory: %s|%s|%s\n", directory.server, directory.base, directory.filter);
    if (walk.options.list)
        return;
    if (walk.options.reloadDuringWalk && !walk.reload.joinable())
    {
        // The reload waits for the list's lock, which this walk holds until
        // its last search has ended.
        walk.reload = std::thread(
            [&walk]
            {
                walk.reloading = true;
                LdapLoadDirectories();
                std::printf("reloaded\n");
            });
        while (!walk.reloading)
            std::this_thread::yield();
    }
    std::unique_ptr<char[]> expanded;
    const char* filter = walk.options.filter;
    if (!filter)
    {
        expanded = LdapExpandFilter(walk.root->certificate, directory.filter);
        filter = expanded.get();
    }
    if (!filter)
    {
        std::printf("filter: none\n");
        return;
    }
    std::printf("filter: %s\n", filter);
    const uint32_t count = LdapSearch(directory.connection, directory.base, filter, walk.options.scope,
                                      walk.options.attribute, PrintAndAdd, &walk);
    std::printf("count: %u\n", count);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: ldap_find --cert FILE [--scope N] [--attribute NAME] [--filter TEXT] [--list] "
                     "[--stop-after N] [--reload-during-walk]\n");
        return 2;
    }
    // [Trace] File of the configuration (or [Trace] ldap_find) traces the
    // look-up.
    TraceStart("ldap_find");
    char* bytes = nullptr;
    const size_t length = HelperReadFile(&bytes, options.cert);
    CertificateTreeNode* root =
        bytes ? CertificateTreeNodeNew(reinterpret_cast<const uint8_t*>(bytes), length) : nullptr;
    std::free(bytes);
    if (!root)
    {
        std::fprintf(stderr, "ldap_find: '%s' is no certificate\n", options.cert);
        return 2;
    }
    LdapLoadDirectories();
    Walk walk(options, root);
    LdapForEachDirectory(SearchDirectory, &walk);
    if (walk.reload.joinable())
        walk.reload.join();
    for (const CertificateTreeNode* node = root->otherKey; node; node = node->otherKey)
    {
        char thumbprint[41] = {};
        char subject[512] = {};
        node->certificate->cert.GetThumbprintText(thumbprint, sizeof thumbprint);
        node->certificate->cert.GetNameText(true, subject, sizeof subject, true);
        std::printf("chain: %s|%s\n", subject, thumbprint);
    }
    LdapCloseDirectories();
    CertificateTreeNodeFree(root);
    std::printf("references: %u\n", LdapReferences());
    return 0;
}
