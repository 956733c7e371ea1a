/* A host of the plug-in API written in C, as a browser host is: it loads
   the main library with dlopen, binds the nine Plg* names with dlsym (the
   first six are required), and drives two engine handles: it sets and reads
   properties, invokes "Reset", reads a long value in pieces of 4 through
   MaxResponse and "MoreResponse", and closes both handles.  Before each
   PlgFinalize it writes a marker line into the trace ("TraceInfo"), so that
   the trace shows what the module saw in between.

     plg_host MAIN_LIBRARY

   Prints what it read; exits 0 when every answer was as expected, 1 when
   one was not, 2 when the library or a required name is missing. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int (*Download)(void*, const char*, const unsigned char**, intptr_t*);
typedef int (*Post)(void*, const char*, const char*, const char*, intptr_t);
typedef void (*TraceCallback)(const char*, unsigned);

typedef int (*InitializeFn)(Download, void*, Post, void*, void**);
typedef void (*FinalizeFn)(void*);
typedef void (*SetPropertyFn)(void*, const char*, const char*);
typedef const char* (*GetPropertyFn)(void*, const char*);
typedef const char* (*EnumPropertyFn)(void*, const char*, const char*);
typedef int (*InvokeFn)(void*, const char*);
typedef void (*ClearFn)(void*);
typedef void (*SetTraceCallbackFn)(TraceCallback);
typedef void (*SetParentWndFn)(void*, uintptr_t);

static int g_failures;

static void Check(int ok, const char* what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        ++g_failures;
}

static void* Bind(void* library, const char* name, int required)
{
    void* address = dlsym(library, name);
    if (!address && required)
        fprintf(stderr, "missing %s\n", name);
    return address;
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: plg_host MAIN_LIBRARY\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    InitializeFn initialize = (InitializeFn)Bind(library, "PlgInitialize", 1);
    FinalizeFn finalize = (FinalizeFn)Bind(library, "PlgFinalize", 1);
    SetPropertyFn setProperty = (SetPropertyFn)Bind(library, "PlgSetProperty", 1);
    GetPropertyFn getProperty = (GetPropertyFn)Bind(library, "PlgGetProperty", 1);
    EnumPropertyFn enumProperty = (EnumPropertyFn)Bind(library, "PlgEnumProperty", 1);
    InvokeFn invoke = (InvokeFn)Bind(library, "PlgInvoke", 1);
    ClearFn clear = (ClearFn)Bind(library, "PlgClear", 0);
    SetTraceCallbackFn setTraceCallback = (SetTraceCallbackFn)Bind(library, "PlgSetTraceCallback", 0);
    SetParentWndFn setParentWnd = (SetParentWndFn)Bind(library, "PlgSetParentWnd", 0);
    if (!initialize || !finalize || !setProperty || !getProperty || !enumProperty || !invoke)
        return 2;
    Check(clear && setTraceCallback && setParentWnd, "the three optional names are bound");

    void* first = NULL;
    void* second = NULL;
    Check(initialize(NULL, NULL, NULL, NULL, &first) == 1 && first, "first handle");
    Check(initialize(NULL, NULL, NULL, NULL, &second) == 1 && second && second != first, "second handle");
    if (!first || !second)
        return 1;
    if (setParentWnd)
        setParentWnd(first, 0);
    setProperty(first, "TraceInfo", "Host - two handles");

    /* The whole value, from the second handle. */
    char whole[256];
    snprintf(whole, sizeof whole, "%s", getProperty(second, "String1301"));
    printf("whole: '%s'\n", whole);
    Check(strlen(whole) > 4, "a value longer than one piece");

    /* The same value in pieces of 4 from the first handle. */
    setProperty(first, "MaxResponse", "4");
    char joined[256] = "";
    size_t pieces = 0;
    int sizes_ok = 1;
    const char* piece = getProperty(first, "String1301");
    while (*piece && pieces < 100)
    {
        printf("piece %u: '%s'\n", (unsigned)pieces, piece);
        if (strlen(piece) > 4)
            sizes_ok = 0;
        strncat(joined, piece, sizeof joined - strlen(joined) - 1);
        ++pieces;
        piece = getProperty(first, "MoreResponse");
    }
    Check(sizes_ok && pieces == (strlen(whole) + 3) / 4, "pieces of at most 4 characters");
    Check(strcmp(joined, whole) == 0, "the pieces make the whole value");
    Check(*getProperty(first, "MoreResponse") == 0, "nothing more after the last piece");

    /* Unknown names and methods. */
    Check(*getProperty(second, "NoSuchName") == 0, "an unknown name reads empty");
    /* No [SmartCardProfile] entries: the card profiles list is empty. */
    Check(*enumProperty(second, "Profile", "0") == 0, "an enumeration without items reads empty");
    Check(invoke(second, "NoSuchMethod") == 1, "an unknown method gives 1");

    Check(invoke(first, "Reset") == 0, "Reset on the first handle");
    Check(invoke(second, "reset") == 0, "reset on the second handle");
    if (clear)
        clear(first);

    setProperty(second, "TraceInfo", "Host - finalize first");
    finalize(first);
    setProperty(second, "TraceInfo", "Host - finalize last");
    finalize(second);
    dlclose(library);
    printf("%s\n", g_failures ? "host: failures" : "host: all answers as expected");
    return g_failures ? 1 : 0;
}
