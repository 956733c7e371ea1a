/* A logon library for the tests: each function writes what it was handed
 * to the file named by LOGON_RECORD_FILE and answers the number in
 * LOGON_RECORD_RESULT (0 when unset).  A text is written as its two
 * lengths and its bytes in hex, or NULL when its pointer is null. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct
{
    uint16_t length;
    uint16_t maximumLength;
    const uint8_t* buffer;
} CountedText;

typedef struct
{
    uint32_t messageType;
    CountedText domain;
    CountedText user;
    CountedText password;
} LogonRecord;

static uint32_t Result(void)
{
    const char* text = getenv("LOGON_RECORD_RESULT");
    return text ? (uint32_t)strtoul(text, NULL, 0) : 0;
}

static void WriteText(FILE* out, const char* name, const CountedText* text)
{
    fprintf(out, "%s %u %u ", name, text->length, text->maximumLength);
    if (!text->buffer)
        fputs("NULL", out);
    for (uint16_t i = 0; text->buffer && i < text->length; ++i)
        fprintf(out, "%02x", text->buffer[i]);
    fputc('\n', out);
}

static FILE* Open(void)
{
    const char* path = getenv("LOGON_RECORD_FILE");
    return path ? fopen(path, "w") : NULL;
}

__attribute__((visibility("default"))) uint32_t Notify(const LogonRecord* record, uint32_t shutdown,
                                                       uint32_t launch, uint32_t timeout)
{
    FILE* out = Open();
    if (!out)
        return 1;
    fprintf(out, "type %u\n", record->messageType);
    WriteText(out, "domain", &record->domain);
    WriteText(out, "user", &record->user);
    WriteText(out, "password", &record->password);
    fprintf(out, "numbers %u %u %u\n", shutdown, launch, timeout);
    fclose(out);
    return Result();
}

__attribute__((visibility("default"))) uint32_t Logoff(uint32_t shutdown, uint32_t timeout)
{
    FILE* out = Open();
    if (!out)
        return 1;
    fprintf(out, "logoff %u %u\n", shutdown, timeout);
    fclose(out);
    return Result();
}
