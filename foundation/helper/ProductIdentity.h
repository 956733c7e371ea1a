// The product identity of a deliverable: the product prefix, derived from
// the own module's file name when the deliverable loads (uvnp11.so,
// uvnxtrace.so, uvnplg.so and uvn all give "uvn"), the product and company
// names, and the file and variable names of all components built from the
// prefix.
//
// Until ProductIdentityInit runs, every accessor gives the defaults of an
// installation named "uvn" ("Vexlo", "Mavrosk AB"), so code linked into test
// programs and tools sees the product's own names.  The identity is built
// once and does not change afterwards.
#pragma once

#include <cstddef>

// Longest product prefix.
#define PRODUCT_PREFIX_MAX 7
// Default names.
#define PRODUCT_DEFAULT_PREFIX "uvn"
#define PRODUCT_DEFAULT_AGENT_NAME "Vexlo"
#define PRODUCT_DEFAULT_COMPANY_NAME "Mavrosk AB"

// Builds the identity from the own module's path (OsGetModulePath); only the
// first call does anything.
void ProductIdentityInit();
// The same from a given module path (the first call of the process wins).
void ProductIdentityInitFrom(const char* modulePath);

// The prefix that the file name of a module gives (folder ignored): a
// leading "np" is dropped, then the first "plg", "csp", "ksp" and "p11" (any
// letter case) are removed, then an "x" (any case) and what follows it up to
// the next dot; the prefix is the text before the first dot, at most 7
// characters.  Empty when nothing remains.
void ProductPrefixFromFileName(const char* fileName, char* prefix, size_t size);

// The parts of the identity.
const char* ProductIdentityPrefix();
// Product name shown to users.
const char* ProductIdentityAgentName();
const char* ProductIdentityCompanyName();

// File names of the components ("uvn.so", "uvnp11.so", ...), the
// configuration file name, the temporary-file prefix, the environment
// variable names and the plug-in MIME type.
enum ProductName
{
    PRODUCT_MAIN_LIBRARY,    // prefix + ".so"
    PRODUCT_PKCS11_MODULE,   // prefix + "p11.so"
    PRODUCT_PKCS11_32,       // prefix + "xp11_u32.so"
    PRODUCT_LANGUAGE,        // prefix + "lang.so"
    PRODUCT_CSP,             // prefix + "csp.so"
    PRODUCT_PLUGIN_HOST,     // prefix + "plg.so"
    PRODUCT_LOGON,           // prefix + "xgina.so"
    PRODUCT_LAUNCHER,        // prefix
    PRODUCT_ADMIN,           // prefix + "xadm"
    PRODUCT_CUSTOMISE,       // prefix + "xcmt"
    PRODUCT_CONFIG_FILE,     // prefix + ".cfg"
    PRODUCT_TEMP_PREFIX,     // "~" + prefix
    PRODUCT_VAR_CONFIGLOCAL, // prefix + "configlocal"
    PRODUCT_VAR_RESOURCE,    // prefix + "resource"
    PRODUCT_VAR_GUID,        // prefix + "guid"
    PRODUCT_MIME_TYPE,       // "application/x-" + prefix
    PRODUCT_NAME_COUNT
};
const char* ProductIdentityName(ProductName which);

// Forgets the identity (tests only): the defaults apply again and the next
// ProductIdentityInit builds it anew.  No other thread may use the identity
// meanwhile.
void ProductIdentityReset();
