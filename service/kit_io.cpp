#include "service/kit_io.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "service/process_life.h"

// Last: the kit's stdio redefinitions must not be undone by a standard
// header included after it, or every FastCGI response comes out empty.
#include <fcgi_stdio.h>

const char *KitRequestVariable(const char *name)
{
    return getenv(name);
}

size_t KitReadBody(char *buf, size_t size)
{
    return fread(buf, 1, size, stdin);
}

size_t KitReadUnlengthedBody(char *buf, size_t size)
{
    return FCGX_IsCGI() && !InputArrives(STDIN_FILENO) ? 0 : KitReadBody(buf, size);
}

// The kit's fwrite takes a pointer to non-const; it only reads through it.
void KitWrite(const char *text, size_t len)
{
    fwrite(const_cast<char *>(text), 1, len, stdout);
}

static void StartKit(void)
{
    FCGX_Init();
}

// The kit leaves a signal alone once it has a handler, so a stop also
// tells the kit, whose accept then returns no further request. The kit
// looks at that flag just before it calls accept(): a stop landing in
// between would leave the process waiting for a request that is never
// served. A second later an alarm interrupts that accept, and the kit then
// sees the flag.
static void TellKitToStop(void)
{
    FCGX_ShutdownPending();
    alarm(1);
}

static void OnAlarm(int)
{
}

void HandleStopSignalsWithKit(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnAlarm; // no restart: the accept it interrupts returns
    sigaction(SIGALRM, &action, nullptr);
    HandleStopSignals(StartKit, TellKitToStop);
}

int KitAccept(void)
{
    return FCGI_Accept();
}
