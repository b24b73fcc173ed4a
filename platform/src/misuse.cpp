// Misuse reports: one line on standard error, then abort, so that a test
// fails at the fault rather than somewhere after it.

#include "misuse.h"
#include "schedule/schedule.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace host {

void misuse(const char *library, const char *service, const char *format, ...)
{
    char line[512];
    int n = snprintf(line, sizeof line, "%s: %s: ", library, service);
    va_list ap;
    va_start(ap, format);
    if (n >= 0 && n < (int)sizeof line)
        n += vsnprintf(line + n, sizeof line - n, format, ap);
    va_end(ap);
    if (n < 0 || n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    if (scenario_running())
        sched_misuse_report();
    ssize_t ignored = write(2, line, n);
    (void)ignored;
    abort();
}

}  // namespace host
