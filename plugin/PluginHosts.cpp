// The stdio host (framed requests and replies over two streams) and the
// script host (lines of commands, results appended to a file).
#include "plugin/PluginHosts.h"

#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "plugin/PlgApi.h"
#include "plugin/PluginRequest.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace
{

void Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TraceHostException()
{
    try
    {
        TraceWrite("Plugin - Exception");
    }
    catch (...)
    {
    }
}

// Reads count bytes, repeating reads until all have arrived; false at an
// early end of the input (traced), with the bytes read in done.
bool ReadAll(FILE* in, void* data, size_t count, size_t& done)
{
    done = 0;
    while (done < count)
    {
        const size_t n = std::fread(static_cast<char*>(data) + done, 1, count - done, in);
        if (n == 0)
        {
            if (std::ferror(in))
                TraceWrite("Plugin - Process read file abort (error %d)", errno);
            else
                TraceWrite("Plugin - Process read file done (end-of-file)");
            return false;
        }
        done += n;
    }
    return true;
}

// Writes the reply bytes, repeating partial writes; true when all went out
// and were flushed.
bool WriteAll(FILE* out, const std::string& reply)
{
    const size_t total = reply.size();
    size_t written = 0;
    int attempts = 0;
    while (written < total)
    {
        const size_t n = std::fwrite(reply.data() + written, 1, total - written, out);
        written += n;
        if (written == total)
            break;
        if (n == 0 && std::ferror(out))
        {
            TraceWrite("Plugin - Process write file abort (error %d)", errno);
            break;
        }
        if (++attempts > 100)
        {
            TraceWrite("Plugin - Process write file break (too many attempts)");
            break;
        }
        std::clearerr(out);
        Sleep(9);
        TraceWrite("Plugin - Process file response part (written %u of %u bytes)", written, total);
    }
    if (written == total && std::fflush(out) != 0)
    {
        TraceWrite("Plugin - Process write file abort (error %d)", errno);
        return false;
    }
    return written == total;
}

// What one round of the stdio host gave.
enum class Frame
{
    Served, // a request answered; the next may come
    Ended,  // the input ended between frames
    Failed, // a frame refused or cut off, or no reply could be given
};

// One request and its reply.
Frame ServeOneFrame(void* handle, FILE* in, FILE* out)
{
    unsigned char prefix[4];
    size_t done = 0;
    if (!ReadAll(in, prefix, sizeof prefix, done))
        return done == 0 && !std::ferror(in) ? Frame::Ended : Frame::Failed;
    const uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                            static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    // The prefix is checked before anything is allocated: a frame may
    // announce up to 4 GiB.
    if (length > kPluginMaxRequest)
    {
        TraceWrite("Plugin - Process file request of %u bytes refused (more than %u)", length,
                   kPluginMaxRequest);
        return Frame::Failed;
    }
    // An empty frame has no reply: the peer is told by the host's end and
    // its exit code.
    if (length == 0)
    {
        TraceWrite("Plugin - Process file request of 0 bytes refused");
        return Frame::Failed;
    }
    std::string request(length, '\0');
    if (!ReadAll(in, request.data(), request.size(), done))
        return Frame::Failed;
    TraceWrite("Plugin - Process file request %u bytes", length);
    std::optional<std::string> reply = PluginProcessRequest(handle, std::move(request));
    if (!reply)
        return Frame::Failed;
    const uint32_t replyLength = static_cast<uint32_t>(std::strlen(reply->c_str()));
    const unsigned char replyPrefix[4] = {
        static_cast<unsigned char>(replyLength), static_cast<unsigned char>(replyLength >> 8),
        static_cast<unsigned char>(replyLength >> 16), static_cast<unsigned char>(replyLength >> 24)};
    const bool sent =
        std::fwrite(replyPrefix, 1, sizeof replyPrefix, out) == sizeof replyPrefix && WriteAll(out, *reply);
    SecureWipe(reply->data(), reply->size());
    if (!sent)
        return Frame::Failed;
    TraceWrite("Plugin - Process file response %u bytes", replyLength);
    Sleep(1);
    return Frame::Served;
}

// The texts of a script line: the verb is what the line begins with.
bool LineBegins(const std::string& line, const char* verb)
{
    return StrCompareNoCaseN(line.c_str(), verb, std::strlen(verb)) == 0;
}

// Splits "name rest" at its first blank; the rest loses its leading blanks.
void SplitArgument(const std::string& argument, std::string& name, std::string& rest, bool& hasRest)
{
    const size_t blank = argument.find(' ');
    hasRest = blank != std::string::npos;
    name = argument.substr(0, blank);
    rest.clear();
    if (!hasRest)
        return;
    const size_t start = argument.find_first_not_of(' ', blank);
    if (start != std::string::npos)
        rest = argument.substr(start);
}

// Runs one script line and writes its result to out when there is one.
void RunScriptLine(void* handle, const std::string& line, const std::string& argument, FILE* out)
{
    std::string name;
    std::string rest;
    bool hasRest = false;
    const char* text = nullptr;
    int number = 0;
    if (LineBegins(line, "setproperty"))
    {
        SplitArgument(argument, name, rest, hasRest);
        PlgSetProperty(handle, name.c_str(), rest.c_str());
        SecureWipe(rest.data(), rest.size());
    }
    else if (LineBegins(line, "getproperty"))
        text = PlgGetProperty(handle, argument.c_str());
    else if (LineBegins(line, "enumproperty"))
    {
        SplitArgument(argument, name, rest, hasRest);
        if (hasRest)
            text = PlgEnumProperty(handle, name.c_str(), rest.c_str());
    }
    else if (LineBegins(line, "invoke"))
        number = PlgInvoke(handle, argument.c_str());
    else
    {
        // The verb and the name only: what follows may be a PIN under a
        // mistyped verb.
        const size_t verbEnd = line.find(' ');
        const size_t nameEnd = verbEnd == std::string::npos ? verbEnd : line.find(' ', verbEnd + 1);
        const std::string shown = line.substr(0, nameEnd);
        TraceWrite("Plg - Unknown: '%s'", shown.c_str());
    }
    if (!out)
        return;
    if (text)
        std::fprintf(out, "%s\n", text);
    else
        std::fprintf(out, "%d\n", number);
}

// The script: the file named by -file, else the arguments themselves.
bool ReadScript(const char* arguments, std::string& script)
{
    char file[4096] = {};
    if (!HelperGetOption(arguments, "-file", file, sizeof file))
    {
        script = arguments;
        return true;
    }
    std::ifstream stream(file, std::ios::binary);
    if (stream)
        script.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (!stream.good() && !stream.eof())
        script.clear();
    if (script.empty())
    {
        TraceWrite("Plg - Script file '%s' unreadable or empty", file);
        return false;
    }
    return true;
}

// Opens the file named by -output for appending; false when it is named
// and cannot be used.
bool OpenOutput(const char* arguments, FILE*& out)
{
    // One character more than a name may hold, to tell a long name.
    char name[261] = {};
    out = nullptr;
    if (!HelperGetOption(arguments, "-output", name, sizeof name) || !*name)
        return true;
    if (std::strlen(name) > 259)
    {
        TraceWrite("Plg - Output file name too long");
        return false;
    }
    out = std::fopen(name, "a");
    if (!out)
    {
        TraceWrite("Plg - Output file '%s' cannot be opened (error %d)", name, errno);
        return false;
    }
    return true;
}

void RunScriptLines(void* handle, const std::string& script, FILE* out)
{
    int executed = 0;
    size_t start = 0;
    while (start < script.size())
    {
        size_t end = script.find('\n', start);
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        ++executed;
        const size_t argumentStart = line.find_first_not_of(' ', blank);
        const std::string argument =
            argumentStart == std::string::npos ? std::string() : line.substr(argumentStart);
        RunScriptLine(handle, line, argument, out);
        SecureWipe(line.data(), line.size());
        if (!out)
            Sleep(99);
    }
    TraceWrite("Plg - Executed %d lines", executed);
}

} // namespace

int PluginProcessFile(FILE* in, FILE* out)
{
    TraceWrite("Plugin - Process file started");
    void* handle = nullptr;
    Frame last = Frame::Failed;
    if (in && out && PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle))
    {
        try
        {
            while ((last = ServeOneFrame(handle, in, out)) == Frame::Served)
            {
            }
        }
        catch (...)
        {
            TraceHostException();
            last = Frame::Failed;
        }
        PlgFinalize(handle);
    }
    TraceWrite("Plugin - Process file finished");
    return last == Frame::Ended ? 0 : 1;
}

void PluginRunScript(const char* arguments)
{
    if (!arguments)
        arguments = "";
    // The script is read before the output file is opened, so that a run
    // that cannot start leaves no file behind.
    FILE* out = nullptr;
    std::string script;
    void* handle = nullptr;
    if (ReadScript(arguments, script) && OpenOutput(arguments, out) &&
        PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle))
    {
        try
        {
            RunScriptLines(handle, script, out);
        }
        catch (...)
        {
            TraceHostException();
        }
        PlgFinalize(handle);
    }
    SecureWipe(script.data(), script.size());
    if (out)
        std::fclose(out);
}
