// The console primitives of the token tool against a pseudo-terminal (as a
// person types) and against a pipe (as a script feeds it).
#include "agent/ConsoleInput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace
{

// A pseudo-terminal whose slave side is the console.
class PtyConsole
{
public:
    PtyConsole()
    {
        EXPECT_EQ(openpty(&m_master, &m_slave, nullptr, nullptr, nullptr), 0);
        // The stream gets its own duplicate because fclose closes the descriptor beneath it; the
        // slave must stay open for reading and for the mode checks.
        m_output = fdopen(dup(m_slave), "w");
        CommandSetConsole(m_slave, m_output, m_output);
    }
    // The console is detached first, so that nothing can write through the stream once it is
    // closed.
    ~PtyConsole()
    {
        CommandSetConsole(-1, nullptr, nullptr);
        std::fclose(m_output);
        close(m_slave);
        close(m_master);
    }
    // A copy would close the same descriptors and stream a second time.
    PtyConsole(const PtyConsole&) = delete;
    PtyConsole& operator=(const PtyConsole&) = delete;

    // What the console wrote, without the terminal's carriage returns, until
    // it holds the text (or a few seconds pass).
    std::string ReadUntil(const std::string& text)
    {
        // The text gathers over the console's whole life, so a call for something already seen
        // returns at once. Running out of time is no failure here: the caller gets what there is
        // and its own expectations decide.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
        {
            pollfd ready{m_master, POLLIN, 0};
            // The short wait lets the loop look at the deadline again even when the console writes
            // nothing.
            if (poll(&ready, 1, 50) == 1)
            {
                char buffer[256];
                const ssize_t got = read(m_master, buffer, sizeof buffer);
                for (ssize_t i = 0; i < got; ++i)
                    if (buffer[i] != '\r')
                        m_seen += buffer[i];
            }
        }
        return m_seen;
    }
    // What is written to the master side reaches the slave as keyboard input, so control
    // characters pass through the terminal's current mode.
    void Type(const std::string& keys)
    {
        ASSERT_EQ(write(m_master, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    int Slave() const { return m_slave; }

private:
    int m_master = -1;
    int m_slave = -1;
    FILE* m_output = nullptr;
    std::string m_seen;
};

struct Typed
{
    std::string answer;
    std::string echo;
    bool cancel;
};

// One answer typed once the prompt shows.
Typed TypeAnswer(const std::string& keys, bool secret, size_t size)
{
    PtyConsole console;
    char buffer[64] = {};
    bool cancel = false;
    size_t length = 0;
    // The read blocks until the answer is complete, so it runs on a thread while the test plays
    // the person. The buffer, length and cancel flag may be read after the join.
    std::thread reader([&] { length = CommandReadLine("PIN:", secret, buffer, size, &cancel); });
    // Keys typed before the prompt could meet the terminal's normal mode, which would edit and
    // echo them itself and turn Ctrl-C into a signal.
    console.ReadUntil(" PIN: ");
    console.Type(keys);
    reader.join();
    std::string seen = console.ReadUntil(" PIN: ");
    // The line break comes after the last echoed character, so waiting for it makes the echo
    // complete.
    seen = console.ReadUntil("\n");
    EXPECT_EQ(length, std::strlen(buffer));
    // The prompt with its blanks is six characters long. From " PIN: ab\b \bc" and a line break,
    // the echo cut out is "ab\b \bc".
    const size_t start = seen.find(" PIN: ") + 6;
    return {buffer, seen.substr(start, seen.rfind('\n') - start), cancel};
}

} // namespace

TEST(ConsoleInput, ATerminalAnswerIsEditedAndEchoedAsTyped)
{
    struct Case
    {
        const char* what;
        // The literal of "backspace on nothing" is split in two because a hex escape takes all hex
        // digits that follow: joined, its DEL and the "a" would read as one escape.
        std::string keys;
        bool secret;
        size_t size;
        const char* answer;
        const char* echo;
        bool cancel;
    };
    // An erased character is echoed as back, blank, back. After Ctrl-C the answer still holds
    // "ab", so a caller must look at the cancel flag and not at the text. The size limit case has
    // no Enter: with room for three characters and the terminator, the read ends by itself after
    // "abc".
    const Case cases[] = {
        {"backspace", "ab\bc\r", false, 64, "ac", "ab\b \bc", false},
        {"DEL", "ab\x7f\x7fx\n", false, 64, "x", "ab\b \b\b \bx", false},
        {"backspace on nothing",
         "\b\x7f"
         "a\r",
         false, 64, "a", "a", false},
        {"blank, controls and high bytes ignored", "a b\x1f\x01\xc3\xa4\tc\r", false, 64, "abc", "abc",
         false},
        {"secret echo", "s3cr#t\r", true, 64, "s3cr#t", "******", false},
        {"Ctrl-C cancels", "ab\x03", false, 64, "ab", "ab", true},
        {"size limit", "abcdef", false, 4, "abc", "abc", false},
    };
    for (const Case& c : cases)
    {
        const Typed typed = TypeAnswer(c.keys, c.secret, c.size);
        EXPECT_EQ(typed.answer, c.answer) << c.what;
        EXPECT_EQ(typed.echo, c.echo) << c.what;
        EXPECT_EQ(typed.cancel, c.cancel) << c.what;
    }
}

TEST(ConsoleInput, TheTerminalModeIsRestoredAfterTheAnswer)
{
    PtyConsole console;
    termios before{};
    ASSERT_EQ(tcgetattr(console.Slave(), &before), 0);
    // Without echo at the start, the comparison at the end would prove nothing.
    ASSERT_TRUE(before.c_lflag & ECHO);
    char buffer[8] = {};
    bool cancel = false;
    std::thread reader([&] { CommandReadLine("PIN:", true, buffer, sizeof buffer, &cancel); });
    console.ReadUntil(" PIN: ");
    termios during{};
    ASSERT_EQ(tcgetattr(console.Slave(), &during), 0);
    // Without ICANON keys arrive one by one instead of by line, and without ISIG Ctrl-C arrives as
    // the byte 3 instead of raising a signal.
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON | ISIG));
    // Ends the read through its cancel path, which has to restore the mode as well.
    console.Type("\x03");
    reader.join();
    termios after{};
    ASSERT_EQ(tcgetattr(console.Slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// A signal while the terminal is raw: the mode is restored before the
// signal ends the process.
TEST(ConsoleInput, ASignalRestoresTheTerminalModeBeforeItEndsTheProcess)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The signal must really end a process, so the read runs in a child. The parent keeps the
    // slave open and can therefore still ask for the mode after the child is gone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CommandSetConsole(slave, fdopen(dup(slave), "w"), nullptr);
        char buffer[8];
        bool cancel = false;
        CommandReadLine("PIN:", true, buffer, sizeof buffer, &cancel);
        // If the read returns after all, the child leaves here without running the parent's
        // remaining tests, and its normal exit fails the signal check below.
        _exit(0);
    }
    // Wait for the prompt, which shows once the mode is raw.
    std::string seen;
    while (seen.find("PIN:") == std::string::npos)
    {
        char c;
        if (read(master, &c, 1) != 1)
            break;
        seen += c;
    }
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must die of SIGTERM itself: restoring the mode and then exiting with a code would
    // not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
    close(slave);
    close(master);
}

// A script's answers: one a line, the rest of a long line dropped, and the
// end of the input a cancel.
TEST(ConsoleInput, InputThatIsNoTerminalIsReadAsLines)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string script = "toolong\r\n5\n\n";
    ASSERT_EQ(write(fds[1], script.data(), script.size()), ssize_t(script.size()));
    // With the write end closed, the fourth read meets the end of the input instead of blocking.
    close(fds[1]);
    FILE* sink = std::tmpfile();
    CommandSetConsole(fds[0], sink, sink);
    // Room for three characters: "toolong" gives "too", and "long" with its carriage return must
    // be gone before the next read, which gets "5".
    char buffer[4];
    bool cancel = false;
    EXPECT_EQ(CommandReadLine("A:", false, buffer, sizeof buffer, &cancel), 3u);
    EXPECT_STREQ(buffer, "too");
    EXPECT_EQ(CommandReadLine("B:", false, buffer, sizeof buffer, &cancel), 1u);
    EXPECT_STREQ(buffer, "5");
    EXPECT_EQ(CommandReadLine("C:", false, buffer, sizeof buffer, &cancel), 0u);
    EXPECT_FALSE(cancel);
    EXPECT_EQ(CommandReadLine("D:", false, buffer, sizeof buffer, &cancel), 0u);
    // The empty line and the end of the input both return 0; the cancel flag is what tells them
    // apart.
    EXPECT_TRUE(cancel);
    CommandSetConsole(-1, nullptr, nullptr);
    std::fclose(sink);
    close(fds[0]);
}

TEST(ConsoleInput, ANumberIsAskedAgainUntilItIsInRange)
{
    struct Case
    {
        const char* script;
        int largest;
        int expected;
        int prompts;
    };
    // The largest number sets how many digits are read: one for 8, two for 12. So "13" is read
    // whole, refused as above 12, and the second prompt takes the 7. An empty script cancels with
    // -1 after one prompt instead of asking forever.
    const Case cases[] = {
        // The menu takes one digit: 9 is refused, so is a letter.
        {"9\nx\n3\n", 8, 3, 3},
        // "42" in a one-digit answer is 4.
        {"42\n", 8, 4, 1},
        {"12\n", 12, 12, 1},
        {"13\n7\n", 12, 7, 2},
        {"", 8, -1, 1},
    };
    for (const Case& c : cases)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.script, std::strlen(c.script)), ssize_t(std::strlen(c.script)));
        close(fds[1]);
        FILE* sink = std::tmpfile();
        CommandSetConsole(fds[0], sink, sink);
        bool cancel = false;
        EXPECT_EQ(CommandSelectNumber(c.largest, &cancel), c.expected) << c.script;
        EXPECT_EQ(cancel, c.expected < 0) << c.script;
        CommandSetConsole(-1, nullptr, nullptr);
        // A stream must be repositioned between writing and reading; this also goes back to the
        // start, so that the prompts can be counted.
        std::rewind(sink);
        std::string written;
        for (int ch; (ch = std::fgetc(sink)) != EOF;)
            written += char(ch);
        size_t prompts = 0;
        for (size_t at = written.find("Select:"); at != std::string::npos;
             at = written.find("Select:", at + 1))
            ++prompts;
        EXPECT_EQ(prompts, size_t(c.prompts)) << c.script;
        std::fclose(sink);
        close(fds[0]);
    }
}

TEST(ConsoleInput, TextsWrapAtSeventyColumnsWithinTheirRoom)
{
    // The indent counts towards the 70 columns: 20 leaves 50 characters a line, 18 leaves 52 and
    // then 48.
    const std::string hundred(100, 'a');
    EXPECT_EQ(CommandWrapText(hundred.c_str(), 20),
              std::string(50, 'a') + "\n" + std::string(20, ' ') + std::string(50, 'a'));
    EXPECT_EQ(CommandWrapText(hundred.c_str(), 18),
              std::string(52, 'a') + "\n" + std::string(18, ' ') + std::string(48, 'a'));
    // Fifty characters and the indent are exactly 70: no wrap.
    EXPECT_EQ(CommandWrapText(std::string(50, 'b').c_str(), 20), std::string(50, 'b'));
    // Two line breaks fit in 255 characters, a third would not: the last
    // line stays long.
    const std::string wrapped = CommandWrapText(std::string(200, 'c').c_str(), 20);
    const std::string indent = "\n" + std::string(20, ' ');
    // A break with its indent adds 21 characters: 200 + 2 * 21 = 242 fits, and a third would make
    // 263.
    EXPECT_EQ(wrapped, std::string(50, 'c') + indent + std::string(50, 'c') + indent + std::string(100, 'c'));
    // This text alone is longer than the room, so it must be cut.
    EXPECT_LE(CommandWrapText(std::string(400, 'd').c_str(), 20).size(), 255u);
}
