/*
 * Prints prompts and messages and reads typed answers byte by byte with read(), doing the echo,
 * the erasing and the masking of secrets itself. CommandReadLine holds a RawMode for the length of
 * one answer, and CommandSelectNumber repeats it until a number fits. RawMode and the signal
 * handler share the saved terminal mode, its descriptor and the previous signal actions in
 * globals, so only one RawMode may exist at a time. A descriptor of -1 means that nothing needs
 * restoring.
 */
#include "agent/ConsoleInput.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace
{

int g_input = -1;
FILE* g_output = nullptr;
FILE* g_error = nullptr;

int Input()
{
    return g_input >= 0 ? g_input : STDIN_FILENO;
}
FILE* Output()
{
    return g_output ? g_output : stdout;
}
FILE* Error()
{
    return g_error ? g_error : stderr;
}

constexpr char kCtrlC = 0x03;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7F;

// The terminal's mode before the raw input, restored by the input's end
// and by the signal handlers (tcsetattr may be called in a handler).
struct termios g_saved;
volatile sig_atomic_t g_savedInput = -1;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

// The handled signal stays blocked while its handler runs, so raise() only marks it pending. It is
// delivered after the return, when the previous action is back in place.
void RestoreOnSignal(int number)
{
    if (g_savedInput >= 0)
        tcsetattr(g_savedInput, TCSANOW, &g_saved);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        if (kSignals[i] == number)
            sigaction(number, &g_previous[i], nullptr);
    raise(number);
}

// Raw mode for the life of one answer.
class RawMode
{
public:
    explicit RawMode(int input)
    {
        if (!isatty(input) || tcgetattr(input, &g_saved) != 0)
            return;
        struct sigaction action
        {
        };
        action.sa_handler = &RestoreOnSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            sigaction(kSignals[i], &action, &g_previous[i]);
        // Set once g_saved is filled and before the mode changes: a signal from here on finds a
        // complete mode to restore.
        g_savedInput = input;
        struct termios raw = g_saved;
        // Without ISIG, Ctrl-C arrives as byte 0x03 instead of raising SIGINT. Without ICRNL
        // below, Enter arrives as a carriage return, which CommandReadLine accepts on a terminal.
        raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~(ICRNL | INLCR | IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(input, TCSANOW, &raw) != 0)
            Restore();
    }
    ~RawMode() { Restore(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // False for a pipe or file, and also when raw mode could not be set, because Restore has then
    // cleared the descriptor.
    bool Terminal() const { return g_savedInput >= 0; }

private:
    // Runs from the destructor and from a failed constructor; the cleared descriptor makes a
    // second call do nothing. The terminal goes back first, while the handlers are still
    // installed.
    void Restore()
    {
        if (g_savedInput < 0)
            return;
        tcsetattr(g_savedInput, TCSANOW, &g_saved);
        g_savedInput = -1;
        for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            sigaction(kSignals[i], &g_previous[i], nullptr);
    }
};

// One character; false at the end of the input.
bool ReadCharacter(int input, char* character)
{
    for (;;)
    {
        const ssize_t got = read(input, character, 1);
        if (got == 1)
            return true;
        // A signal whose handler returns interrupts the read; that is not the end of the input, so
        // the read is repeated.
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void PrintTo(FILE* stream, const char* format, va_list arguments)
{
    std::vfprintf(stream, format, arguments);
    std::fflush(stream);
}

} // namespace

void CommandSetConsole(int input, FILE* output, FILE* error)
{
    g_input = input;
    g_output = output;
    g_error = error;
}

void CommandPrint(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PrintTo(Output(), format, arguments);
    va_end(arguments);
}

void CommandPrintToError(const char* format, ...)
{
    // Flushing the output first keeps messages in order when both streams show on the same
    // terminal.
    std::fflush(Output());
    va_list arguments;
    va_start(arguments, format);
    PrintTo(Error(), format, arguments);
    va_end(arguments);
}

// cancel is only ever set to true, so the caller clears it beforehand. After Ctrl-C the characters
// typed so far remain in buffer and in the returned length, so test cancel before using the
// answer.
size_t CommandReadLine(const char* prompt, bool secret, char* buffer, size_t size, bool* cancel)
{
    if (!buffer || size == 0)
        return 0;
    *buffer = '\0';
    const int input = Input();
    FILE* out = Output();
    size_t length = 0;
    bool lineEnded = false;
    bool cancelled = false;
    {
        // The mode is set before the prompt shows, so that nothing typed
        // after the prompt meets the terminal's own line editing.
        RawMode mode(input);
        std::fprintf(out, " %s ", prompt ? prompt : "");
        std::fflush(out);
        const bool terminal = mode.Terminal();
        char character = 0;
        // One byte stays free for the terminator, and a full buffer ends the answer without Enter:
        // with size 2, the first accepted character completes it.
        while (length + 1 < size)
        {
            if (!ReadCharacter(input, &character))
            {
                // The end of the input before an answer: nothing more will come.
                cancelled = length == 0;
                lineEnded = true;
                break;
            }
            if (character == '\n' || (terminal && character == '\r'))
            {
                lineEnded = true;
                break;
            }
            if (character == kCtrlC)
            {
                cancelled = true;
                lineEnded = true;
                break;
            }
            if (character == kBackspace || character == kDelete)
            {
                if (length > 0)
                {
                    buffer[--length] = '\0';
                    std::fputs("\b \b", out);
                    std::fflush(out);
                }
                continue;
            }
            // Blanks fall below 0x21 and are dropped, so "a b" is kept as "ab"; this also drops
            // the carriage returns of piped input.
            if (character < 0x21 || character > 0x7E)
                continue;
            buffer[length++] = character;
            std::fputc(secret ? '*' : character, out);
            std::fflush(out);
        }
        // A line longer than the answer's room: the rest of the line is no
        // answer of its own.
        if (!terminal && !lineEnded)
            while (ReadCharacter(input, &character) && character != '\n')
            {
            }
        character = 0;
    }
    buffer[length] = '\0';
    if (cancelled && cancel)
        *cancel = true;
    std::fputc('\n', out);
    std::fflush(out);
    return length;
}

int CommandSelectNumber(int largest, bool* cancel)
{
    const size_t digits = largest < 10 ? 1 : largest < 100 ? 2 : 3;
    bool cancelled = false;
    for (;;)
    {
        char answer[4] = {};
        CommandReadLine("Select:", false, answer, digits + 1, &cancelled);
        if (cancelled)
        {
            if (cancel)
                *cancel = true;
            return -1;
        }
        // Only the first character must be a digit, as atoi stops at the first other one. With
        // largest 12, "7" and Enter gives 7, "1x" gives 1, and "15" asks again.
        if (answer[0] >= '0' && answer[0] <= '9')
        {
            const int value = std::atoi(answer);
            if (value <= largest)
                return value;
        }
    }
}

std::string CommandWrapText(const char* text, size_t indent)
{
    constexpr size_t kWidth = 70;
    constexpr size_t kRoom = 255;
    std::string rest(text ? text : "");
    if (rest.size() > kRoom)
        rest.resize(kRoom);
    // From here on the step is at least 1, so each round of the loop shortens the rest.
    if (indent >= kWidth)
        return rest;
    const size_t step = kWidth - indent;
    std::string wrapped;
    // With indent 10 the step is 60. A text of 130 characters becomes lines of 60, 60 and 10, the
    // last two indented: 152 characters with the two line feeds.
    while (rest.size() + indent > kWidth &&
           wrapped.size() + step + 1 + indent + (rest.size() - step) <= kRoom)
    {
        wrapped.append(rest, 0, step);
        wrapped += '\n';
        wrapped.append(indent, ' ');
        rest.erase(0, step);
    }
    return wrapped + rest;
}

int CommandConsoleInput()
{
    return Input();
}

FILE* CommandConsoleOutput()
{
    return Output();
}
