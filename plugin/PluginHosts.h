// The stdio and script hosts of the plug-in API: each drives one engine
// handle of its own, made without callbacks and finalised when it ends.
#pragma once

#include <cstdio>

// The stdio host: framed requests from in, framed replies to out, until the
// input ends or a frame is refused.
void PluginProcessFile(FILE* in, FILE* out);
// The script host over the text after "-plugin ".
void PluginRunScript(const char* arguments);
