// DebugPrintF: formatted with vsnprintf, written to standard error in one
// write, or appended to the capture buffer (under capture_lock) while a
// test captures.

#include "entry.h"
#include "misuse.h"
#include "services.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace host {

// Formats a message and sends it either to descriptor 2 or to a growing heap buffer. DebugPrintF
// counts the call and hands over to debug_vprintf, which reads capturing under capture_lock to
// pick the destination. A test brackets its output with the begin and end calls, then reads the
// buffer, which is kept and refilled by the next capture.
static constinit pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;
static constinit bool capturing = false;
static constinit char *captured = nullptr;
static constinit size_t captured_length = 0;
static constinit size_t captured_capacity = 0;

// The caller holds capture_lock. The extra 1 is room for the terminator: with 200 bytes held and
// 100 to add, 301 exceeds a capacity of 256, which doubles to 512.
static void append_captured(const char *text, size_t length)
{
    if (captured_length + length + 1 > captured_capacity) {
        size_t capacity = captured_capacity ? captured_capacity : 256;
        while (captured_length + length + 1 > capacity)
            capacity *= 2;
        char *grown = static_cast<char *>(realloc(captured, capacity));
        if (!grown)
            misuse("exec", "DebugPrintF", "host out of memory for the capture buffer");
        captured = grown;
        captured_capacity = capacity;
    }
    memcpy(captured + captured_length, text, length);
    captured_length += length;
    captured[captured_length] = '\0';
}

void debug_vprintf(const char *format, va_list ap)
{
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    char *text = small;
    // n leaves out the terminator: 255 characters still fit in small, 256 need a heap block of
    // 257.
    if ((size_t)n >= sizeof small) {
        text = static_cast<char *>(malloc((size_t)n + 1));
        if (!text)
            misuse("exec", "DebugPrintF", "host out of memory formatting %d bytes", n);
        vsnprintf(text, (size_t)n + 1, format, again);
    }
    va_end(again);
    pthread_mutex_lock(&capture_lock);
    if (capturing) {
        append_captured(text, (size_t)n);
        pthread_mutex_unlock(&capture_lock);
    } else {
        pthread_mutex_unlock(&capture_lock);
        ssize_t ignored = write(2, text, (size_t)n);
        (void)ignored;
    }
    if (text != small)
        free(text);
}

void DebugPrintF(CONST_STRPTR format, ...)
{
    count(PS_DebugPrintF);
    va_list ap;
    va_start(ap, format);
    debug_vprintf(format, ap);
    va_end(ap);
}

}  // namespace host

extern "C" void platform_capture_debug_begin(void)
{
    using namespace host;
    pthread_mutex_lock(&capture_lock);
    capturing = true;
    captured_length = 0;
    if (captured)
        captured[0] = '\0';
    pthread_mutex_unlock(&capture_lock);
}

extern "C" void platform_capture_debug_end(void)
{
    pthread_mutex_lock(&host::capture_lock);
    host::capturing = false;
    pthread_mutex_unlock(&host::capture_lock);
}

extern "C" const char *platform_captured_debug(void)
{
    using namespace host;
    pthread_mutex_lock(&capture_lock);
    // With no buffer yet, appending nothing allocates one that holds an empty string, so the
    // result is not null.
    if (!captured)
        append_captured("", 0);
    // This is the buffer itself, not a copy: output captured later changes it and may move it.
    const char *text = captured;
    pthread_mutex_unlock(&capture_lock);
    return text;
}
