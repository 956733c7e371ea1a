/*
 * Records outgoing messages in the file named by an environment variable and reports a preset
 * answer. MailSetAnswer stores the answer in an atomic shared by all threads, and MailSend reads
 * it once per message.
 */
#include "platform/Mail.h"

#include "platform/Process.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace
{
std::atomic<int> g_answer{kMailSuccess};

const char* Outbox()
{
    const char* path = std::getenv(MAIL_OUTBOX_VARIABLE);
    return path && *path ? path : nullptr;
}
} // namespace

bool MailIsAvailable()
{
    return Outbox() != nullptr;
}

int MailSend(const MailMessage& message)
{
    try
    {
        const char* outbox = Outbox();
        if (!outbox)
            return kMailFailure;
        const int answer = g_answer.load();
        // Checked before the file is opened, so a refused message does not even create it.
        if (answer != kMailSuccess)
            return answer;
        std::ofstream out(outbox, std::ios::binary | std::ios::app);
        out << ProcessEscapeRecordField(message.recipient) << '\t'
            << ProcessEscapeRecordField(message.recipientName) << '\t'
            << ProcessEscapeRecordField(message.subject) << '\t'
            << ProcessEscapeRecordField(message.attachment) << '\t' << ProcessEscapeRecordField(message.body)
            << '\n';
        // Flushing first brings write errors into the stream state, which the result is taken
        // from; a failed open shows there too.
        out.flush();
        return out ? kMailSuccess : kMailFailure;
    }
    catch (...)
    {
        return kMailFailure;
    }
}

void MailSetAnswer(int answer)
{
    g_answer.store(answer);
}
