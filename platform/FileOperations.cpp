/*
 * Keeps a queue of file moves and deletes in a text file and carries it out later.
 * FileScheduleAtRestart appends one escaped line per operation, FileReadPendingOperations turns
 * the lines back into source and target pairs, and FileApplyPendingOperations runs them in file
 * order and then removes the file. The three share no state in memory, only the path from
 * PendingFile, which is looked up again on each call.
 */
#include "platform/FileOperations.h"

#include "platform/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace
{
std::string PendingFile()
{
    const char* path = std::getenv(FILE_PENDING_VARIABLE);
    return path && *path ? std::string(path) : std::string("/var/lib/uvn/pending-file-operations");
}

// One line per operation: "<source>\t<target>\n", with "\", tab and line
// feed inside the paths written as "\\", "\t" and "\n" (by
// ProcessEscapeRecordField, as in the other record files).  Reads a field
// back.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 1 < text.size())
        {
            const char next = text[++i];
            // A backslash before "t" or "n" gives a tab or line feed; before another character it
            // gives that character, so two backslashes become one. A lone backslash at the end of
            // the text is kept.
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        }
        else
            out += text[i];
    }
    return out;
}
} // namespace

bool FileScheduleAtRestart(const char* source, const char* target)
{
    if (!source || !*source)
        return false;
    try
    {
        // Escaping leaves the separator as the only raw tab in the line, which lets the reader
        // split at the first one. A null target is stored as an empty field, meaning delete.
        const std::string line =
            ProcessEscapeRecordField(source) + "\t" + ProcessEscapeRecordField(target ? target : "") + "\n";
        const std::string file = PendingFile();
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        // One write call per line, so that lines of racing writers (O_APPEND)
        // do not interleave.
        const ssize_t written = write(fd, line.data(), line.size());
        // A short write counts as failure, although the part already written stays in the file.
        const bool ok = written == static_cast<ssize_t>(line.size());
        return close(fd) == 0 && ok;
    }
    catch (...)
    {
        return false;
    }
}

bool FileReadPendingOperations(std::vector<std::pair<std::string, std::string>>& operations)
{
    operations.clear();
    try
    {
        const std::string file = PendingFile();
        std::ifstream in(file, std::ios::binary);
        // A missing file means that nothing is scheduled, so it is a success with an empty list;
        // other open errors are reported.
        if (!in)
            return errno == ENOENT;
        std::string line;
        while (std::getline(in, line))
        {
            if (line.empty())
                continue;
            const size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            operations.emplace_back(Unescape(line.substr(0, tab)), Unescape(line.substr(tab + 1)));
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

size_t FileApplyPendingOperations()
{
    std::vector<std::pair<std::string, std::string>> operations;
    if (!FileReadPendingOperations(operations))
        return 0;
    size_t done = 0;
    for (const auto& [source, target] : operations)
    {
        if (target.empty())
        {
            struct stat info
            {
            };
            // lstat does not follow symbolic links, so a link to a folder is itself unlinked and
            // the folder stays.
            const bool folder = lstat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            if ((folder ? rmdir(source.c_str()) : unlink(source.c_str())) == 0)
                ++done;
        }
        else if (std::rename(source.c_str(), target.c_str()) == 0)
            ++done;
    }
    // The list goes even when some operations failed, so those are not tried again.
    unlink(PendingFile().c_str());
    return done;
}
