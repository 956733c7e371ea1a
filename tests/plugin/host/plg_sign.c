/* A host of the plug-in API written in C that signs as a page does: it
   loads the main library with dlopen, sets the properties given as
   NAME=VALUE arguments in order, invokes "Sign" and writes the property
   "Signature" to a file.

     plg_sign MAIN_LIBRARY SIGNATURE_FILE NAME=VALUE...

   Prints "result: N" (the Invoke result); exits 0 when it is 0, 1 when it
   is not, 2 when the library or a name is missing. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int (*InitializeFn)(void*, void*, void*, void*, void**);
typedef void (*FinalizeFn)(void*);
typedef void (*SetPropertyFn)(void*, const char*, const char*);
typedef const char* (*GetPropertyFn)(void*, const char*);
typedef int (*InvokeFn)(void*, const char*);

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: plg_sign MAIN_LIBRARY SIGNATURE_FILE NAME=VALUE...\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    InitializeFn initialize = (InitializeFn)dlsym(library, "PlgInitialize");
    FinalizeFn finalize = (FinalizeFn)dlsym(library, "PlgFinalize");
    SetPropertyFn setProperty = (SetPropertyFn)dlsym(library, "PlgSetProperty");
    GetPropertyFn getProperty = (GetPropertyFn)dlsym(library, "PlgGetProperty");
    InvokeFn invoke = (InvokeFn)dlsym(library, "PlgInvoke");
    void* handle = NULL;
    if (!initialize || !finalize || !setProperty || !getProperty || !invoke ||
        initialize(NULL, NULL, NULL, NULL, &handle) != 1 || !handle)
        return 2;
    for (int i = 3; i < argc; ++i)
    {
        char* equals = strchr(argv[i], '=');
        if (!equals)
            return 2;
        *equals = '\0';
        setProperty(handle, argv[i], equals + 1);
    }
    const int result = invoke(handle, "Sign");
    printf("result: %d\n", result);
    FILE* out = fopen(argv[2], "wb");
    if (out)
    {
        fputs(getProperty(handle, "Signature"), out);
        fclose(out);
    }
    finalize(handle);
    dlclose(library);
    return result == 0 ? 0 : 1;
}
