#include "service/request_io.h"

// No blank after the colon, kept on purpose: docs/glossary.md.
static constexpr char kHeader[] = "Content-Type:text/plain\r\n";

void WriteAnswerHeader(ResponsePrint print)
{
    print("%s", kHeader);
    print("\r\n");
}

void WriteRefusal(ResponsePrint print, const Refusal &refusal)
{
    print("Status: %s\r\n", refusal.status);
    WriteAnswerHeader(print);
    print("%s\r\n", refusal.reason);
}
