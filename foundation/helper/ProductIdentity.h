// The product identity of a deliverable: the product prefix, derived from
// the own module's file name when the deliverable loads (uvnp11.so,
// uvnxtrace.so, uvnplg.so and uvn all give "uvn"), the product and company
// names, the shared images, and the file and variable names of all
// components built from the prefix.
//
// Until ProductIdentityInit runs, every accessor gives the defaults of an
// installation named "uvn" ("Vexlo", "Mavrosk AB"), so code linked into test
// programs and tools sees the product's own names.  The identity is built
// once and does not change afterwards.
#pragma once

#include "platform/ResourceImages.h"

#include <cstddef>

// Longest product prefix.
#define PRODUCT_PREFIX_MAX 7
// Default names.
#define PRODUCT_DEFAULT_PREFIX "uvn"
#define PRODUCT_DEFAULT_AGENT_NAME "Vexlo"
#define PRODUCT_DEFAULT_COMPANY_NAME "Mavrosk AB"

// Builds the identity from the own module's path (OsGetModulePath); only the
// first call does anything.  In order: the prefix from the module's file
// name and the component names; the product and company names (strings 100
// and 102) and the images (ProductIdentityImage) of the product's resource
// module, else of the own module, else the defaults; then the global
// configuration's [Plugin] MimeType, [Install]
// ProductType and [Install] ConfigID.  A call made while the identity is
// being built (from the configuration it reads) returns at once.
void ProductIdentityInit();
// The same from a given module path (the first call of the process wins).
void ProductIdentityInitFrom(const char* modulePath);

// Reads string id of a module's string table into out (at most size - 1
// characters).  module is a file path, or null for the own module.  Returns
// PRODUCT_RESOURCE_FOUND, PRODUCT_RESOURCE_MISSING (the module has no such
// string) or PRODUCT_RESOURCE_NO_MODULE (the module cannot be loaded).
#define PRODUCT_RESOURCE_FOUND 1
#define PRODUCT_RESOURCE_MISSING 0
#define PRODUCT_RESOURCE_NO_MODULE (-1)
typedef int (*ProductResourceReader)(const char* module, unsigned id, char* out, size_t size);
// Installs the reader of module strings (null: the built-in one, which reads
// the own module's compiled-in string tables and no other module file).  Set
// before ProductIdentityInit.
void ProductIdentitySetResourceReader(ProductResourceReader reader);
// String ids of the names in the resource module.
#define PRODUCT_STRING_AGENT_NAME 100
#define PRODUCT_STRING_COMPANY_NAME 102

// Reads an image of a module: a bitmap (RESOURCE_TYPE_BITMAP, size 0) or the
// image of an icon group (RESOURCE_TYPE_GROUP_ICON) with that pixel size.
// module is a file path, or null for the own module.  On
// PRODUCT_RESOURCE_FOUND *image is a record that lives for the process;
// otherwise PRODUCT_RESOURCE_MISSING or PRODUCT_RESOURCE_NO_MODULE as for
// strings.
typedef int (*ProductImageReader)(const char* module, unsigned type, unsigned id, unsigned size,
                                  const ResourceImage** image);
// Installs the reader of module images (null: the built-in one, which reads
// the own module's compiled-in images and no other module file).  Set
// before ProductIdentityInit.
void ProductIdentitySetImageReader(ProductImageReader reader);
// Reads an image through the installed image reader (the built-in one when
// none is installed); the reader's result.
int ProductReadImage(const char* module, unsigned type, unsigned id, unsigned size,
                     const ResourceImage** image);
// Image ids in the resource module.
#define PRODUCT_BITMAP_BANNER 161
#define PRODUCT_ICON_MAIN 110
#define PRODUCT_ICON_PAUSE 116
// Pixel size of small icons (the small-icon metric of the headless desktop).
#define PRODUCT_SMALL_ICON_SIZE 16

// The resource module's candidates in the order they are tried: the program
// itself when its file name begins with the prefix (exact letters) and "x",
// or holds "setup" (any case); otherwise the launcher beside the own module.
// Then the launcher and the main library of the install directory (a folder
// ending in "/"; none when empty).
void ProductResourceCandidates(const char* programPath, const char* moduleFolder, const char* installFolder,
                               const char* prefix, char candidates[3][260], size_t* count);

// The prefix that the file name of a module gives (folder ignored): a
// leading "np" is dropped, then the first "plg", "csp", "ksp" and "p11" (any
// letter case) are removed, then an "x" (any case) and what follows it up to
// the next dot; the prefix is the text before the first dot, at most 7
// characters.  Empty when nothing remains.
void ProductPrefixFromFileName(const char* fileName, char* prefix, size_t size);

// The parts of the identity.
const char* ProductIdentityPrefix();
// Product name shown to users (with [Install] ProductType after a blank).
const char* ProductIdentityAgentName();
const char* ProductIdentityCompanyName();
// An image of the identity: the banner bitmap (161) with size 0; icon 110 at
// PRODUCT_SMALL_ICON_SIZE and twice that; icons 127, 116, 128, 140-147,
// 150-157 and 173-180 at PRODUCT_SMALL_ICON_SIZE.  Null for any other id or
// size, for an image neither module has, and before ProductIdentityInit.
const ResourceImage* ProductIdentityImage(unsigned id, unsigned size);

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
    PRODUCT_CONFIG_FILE,     // prefix + ".cfg", or [Install] ConfigID + ".cfg"
    PRODUCT_TEMP_PREFIX,     // "~" + prefix
    PRODUCT_VAR_CONFIGLOCAL, // prefix + "configlocal"
    PRODUCT_VAR_RESOURCE,    // prefix + "resource"
    PRODUCT_VAR_GUID,        // prefix + "guid"
    PRODUCT_MIME_TYPE,       // "application/x-" + prefix (+ ";" + [Plugin] MimeType)
    PRODUCT_NAME_COUNT
};
const char* ProductIdentityName(ProductName which);

// The product name for users: "ProductName" of the own module's version
// record (read once and kept), else the agent name; copied only when it
// fits.  Returns buffer.
char* GetProductName(char* buffer, size_t size);
// prefix + name into a buffer of 32 bytes when the two together stay under
// 32 characters, else an empty text; returns the length.
size_t MakePrefixedName(const char* name, char* buffer);
// The same with a buffer of the given size.
size_t MakePrefixedNameN(const char* name, char* buffer, size_t size);
// Removes the trailing blanks of a text in place.
void StrTrimTrailingBlanks(char* text);

// Forgets the identity (tests only): the defaults apply again and the next
// ProductIdentityInit builds it anew.  No other thread may use the identity
// meanwhile.
void ProductIdentityReset();
