// The start of a deliverable: every process-wide hook that the foundation
// and the DER layer leave to be installed, installed in one call and in the
// one order that works, so that no deliverable can miss one (and silently
// lose protected configuration or its trace settings) or install them in an
// order in which a hook is used before it is there.
//
// Each deliverable's load entry calls ComponentStart once (the PKCS#11
// module from its first export call after load; uvn, uvncsp, uvnxtrace,
// uvnxadm and uvnplg likewise).  Layers above this one (the PKCS#11 client,
// ...) hand their own hooks down in the identity; they are installed at a
// fixed point of the order.
#pragma once

#include <cstddef>

// A hook of a layer above this one: installed by its function, named for
// the start's trace.
struct ComponentHook
{
    const char* name;
    void (*install)();
};

struct ComponentIdentity
{
    // The deliverable's trace component, the [Trace] key of its trace target
    // ("pkcs11", "Plugin", "xtrace" ...).
    const char* name;
    // The deliverable's file, from which the product identity is taken; null
    // takes the own module's path.
    const char* modulePath = nullptr;
    // Hooks of higher layers, installed in this order after the protection
    // and the locale and before the trace starts.
    const ComponentHook* hooks = nullptr;
    size_t hookCount = 0;
};

// In this order:
//  1. the product identity (prefix, names, component file names) and with
//     it the configuration locations and the parsed-file cache of this
//     product: everything after reads the configuration;
//  2. the protection of configuration: ".edb" files and the static
//     configuration a program may carry;
//  3. the locale hooks of the language component (the language code of
//     language-aware configuration views, the time locale);
//  4. the hooks of the identity, in their order;
//  5. the trace settings of the deliverable ([Trace] <name>, [Trace] File,
//     [Trace Call] <name>, [Trace] UseLocalTime), which open its trace;
//  6. the trace of the loaded versions.
// Steps 1 to 3 take effect once per process (a second call changes
// nothing); the others run at each call.
void ComponentStart(const ComponentIdentity& identity);
