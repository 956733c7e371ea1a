// The stdio and script hosts of the plug-in API: each drives one engine
// handle of its own, made without callbacks and finalised when it ends.
#pragma once

#include <cstdio>

// The stdio host: framed requests from in, framed replies to out, until the
// input ends or a frame is refused.  0 when the input ended between frames;
// 1 when a frame was refused (empty, or longer than kPluginMaxRequest) or
// cut off, a request got no reply, a reply could not be written or the
// engine could not be made, so that the peer can tell the host's failure
// from its end.
int PluginProcessFile(FILE* in, FILE* out);
// The script host over the text after "-plugin ".
void PluginRunScript(const char* arguments);
