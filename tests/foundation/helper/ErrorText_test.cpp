/*
 * Checks the text given for an error code and the form that reads the thread's last error. Known
 * codes give a system message, others their number in hex and signed decimal. HelperLastErrorText
 * can also write the last error, so the tests set it before the call and read it again after. The
 * returned pointers refer to storage kept by the functions, and the later tests fix which calls
 * may follow before such a text is lost.
 */
#include "foundation/helper/ErrorText.h"

#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{
TEST(ErrorTextTest, SystemTextsAndNumberForm)
{
    // The decimal part is signed: 0x80ABCDEF is 2158743023, and less 4294967296 that gives
    // -2136224273.
    const struct
    {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "An internal error occurred."}, // 0 stands for 0x80090020
        {0x80090020, "An internal error occurred."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {0x80100069, "The smart card has been removed, so that further communication is not possible."},
        {0x12345678, "0x12345678, 305419896"},
        {0x80ABCDEF, "0x80ABCDEF, -2136224273"},
        {4242, "0x00001092, 4242"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(HelperFormatError(c.code), c.text) << c.code;
}

TEST(ErrorTextTest, LastErrorTextKeepsTheError)
{
    SetLastError(77);
    // With true the error that was set does not matter: the text is "OK" and the last error is
    // cleared.
    EXPECT_STREQ(HelperLastErrorText(true), "OK");
    EXPECT_EQ(GetLastError(), 0u);

    SetLastError(5);
    EXPECT_STREQ(HelperLastErrorText(false), "Access is denied.");
    EXPECT_EQ(GetLastError(), 5u);

    SetLastError(0);
    EXPECT_STREQ(HelperLastErrorText(false), "An internal error occurred.");
    // An error of 0 is replaced in the last error too, so text and code agree afterwards.
    EXPECT_EQ(GetLastError(), 0x80090020u);

    // The text survives a later HelperFormatError call on the same thread.
    SetLastError(2);
    const char* text = HelperLastErrorText(false);
    HelperFormatError(5);
    EXPECT_STREQ(text, "The system cannot find the file specified.");
}

TEST(ErrorTextTest, TextOfOneThreadIsNotOverwrittenByAnother)
{
    const char* mine = HelperFormatError(2);
    std::thread other(
        []
        {
            for (int i = 0; i < 100; ++i)
                HelperFormatError(0x12345678);
        });
    // The other thread has finished its calls by the time the text is compared, so storage shared
    // between threads would show its number here.
    other.join();
    EXPECT_STREQ(mine, "The system cannot find the file specified.");
}
} // namespace
