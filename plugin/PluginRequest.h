// The request texts of the stdio host: commands to one engine handle and
// the reply text that answers them.
//
// A request is, outermost first: an optional wrapping (the JSON object
// {"text":"..."} or a text in double quotes; the reply is then quoted), an
// optional encoding ("B64" or "HEX", one separator character, then the
// commands as Base64 or hex digits; the reply is encoded the same way), and
// the commands, separated by ';'.  A command is a verb, a blank, a name and
// optionally a blank and a value (the rest of the command).  In names
// "%20" stands for a blank; values of "setproperty" and every text in a
// reply are Base64 of the engine's bytes.
#pragma once

#include "foundation/util/CBuffer.h"
#include "plugin/PlgApi.h"

#include <optional>
#include <string>

// The longest request frame a host reads: the longest value of the plug-in
// API and room for the commands around it.  The length prefix of a frame is
// checked against it before anything is allocated.
constexpr size_t kPluginMaxRequest = kPlgMaxValue + 1024;

// The reply to a request, or none: for an empty request and for a reply
// that would hold a NUL byte.  A reply may be empty (no command gave a
// part).
std::optional<std::string> PluginProcessRequest(void* handle, std::string request);
// Runs one command and adds its reply part to reply; value is null when the
// command had none.  False when no part was added (a read of an empty text,
// a value that is not Base64, memory short).
bool PluginProcessCommand(void* handle, const std::string& verb, const std::string& name,
                          const std::string* value, CBuffer& reply);
