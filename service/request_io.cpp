/*
 * Writes the plain-text answer header and CGI refusals through the caller's write callback; a
 * refusal's Status line goes first, since the header ends the headers.
 */
#include "service/request_io.h"

#include <cstring>


void WriteAnswerHeader(ResponseWrite write)
{
    // No blank after the colon, kept on purpose: docs/glossary.md.
    WriteLiteral(write, "Content-Type:text/plain\r\n\r\n");
}

void WriteRefusal(ResponseWrite write, const Refusal &refusal)
{
    WriteLiteral(write, "Status: ");
    write(refusal.status, strlen(refusal.status));
    WriteLiteral(write, "\r\n");
    WriteAnswerHeader(write);
    write(refusal.reason, strlen(refusal.reason));
    WriteLiteral(write, "\r\n");
}
