/*
 * Builds a response in a fixed buffer and writes it out as a CGI answer. Every Answer* call
 * appends through Append, which sets a sticky overflow flag instead of cutting text. WriteEnvelope
 * sends body.len bytes whatever overflow says, so callers check the flag first. WriteFault builds
 * its own body, so a fault can replace a half-built answer.
 */
#include "onvif/soap_answer.h"

#include <cstdio>
#include <cstring>

void AnswerClear(Answer *answer)
{
    answer->len = 0;
    answer->overflow = false;
}

static void Append(Answer *answer, const char *text, size_t len)
{
    // Once set, overflow makes every later append a no-op. The room is computed as size minus len,
    // which never wraps since len never passes the size.
    if (answer->overflow || len > sizeof answer->text - answer->len) {
        answer->overflow = true;
        return;
    }
    memcpy(answer->text + answer->len, text, len);
    answer->len += len;
}

void AnswerPut(Answer *answer, const char *text)
{
    Append(answer, text, strlen(text));
}

void AnswerPutEscaped(Answer *answer, const char *text, size_t len)
{
    // Runs of plain bytes are copied in one Append each: for "a<b" it writes "a", then "&lt;",
    // then "b".
    size_t start = 0;
    for (size_t i = 0; i < len; ++i) {
        const char *entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default:
            // A control character has no place in XML 1.0 text: it cannot
            // come from a parsed request, only from a damaged file.
            if (static_cast<unsigned char>(text[i]) < 0x20 && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
                entity = "?";
        }
        if (entity == nullptr) continue;
        Append(answer, text + start, i - start);
        AnswerPut(answer, entity);
        start = i + 1;
    }
    Append(answer, text + start, len - start);
}

void AnswerPutEscaped(Answer *answer, const char *text)
{
    AnswerPutEscaped(answer, text, strlen(text));
}

void AnswerPutNumber(Answer *answer, double value)
{
    char number[64];
    // Always six decimals: 1.5 gives "1.500000", and -90 gives "-90.000000".
    int n = snprintf(number, sizeof number, "%.6f", value);
    // Beyond any value the service writes; never cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof number) {
        answer->overflow = true;
        return;
    }
    // "-0.000000" reads as a negative zero to some clients.
    if (strcmp(number, "-0.000000") == 0) return AnswerPut(answer, "0.000000");
    Append(answer, number, static_cast<size_t>(n));
}

void AnswerPutInt(Answer *answer, long value)
{
    char number[32];
    // A long has at most 20 characters in decimal, so 32 bytes hold any value.
    int n = snprintf(number, sizeof number, "%ld", value);
    Append(answer, number, static_cast<size_t>(n));
}

static void Write(const OnvifIo &io, const char *text)
{
    io.write(text, strlen(text));
}

static const char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\">"
    "<env:Body>";
static const char kEnvelopeEnd[] = "</env:Body></env:Envelope>\n";
static const char kContentType[] = "Content-Type: application/soap+xml; charset=utf-8\r\n";

void WriteEnvelope(const OnvifIo &io, const Answer &body)
{
    Write(io, "Status: 200 OK\r\n");
    Write(io, kContentType);
    Write(io, "\r\n");
    Write(io, kEnvelopeStart);
    io.write(body.text, body.len);
    Write(io, kEnvelopeEnd);
}

const char *FaultStatus(const Fault &fault)
{
    // Anything other than exactly "env:Sender", env:VersionMismatch included, gives 500.
    return strcmp(fault.code, "env:Sender") == 0 ? "400 Bad Request" : "500 Internal Server Error";
}

void WriteFault(const OnvifIo &io, const Fault &fault, const char *status, const char *extraHeader)
{
    // Static because an Answer holds 32 KiB; it is cleared on each call, so the function is not
    // re-entrant.
    static Answer body;
    AnswerClear(&body);
    AnswerPut(&body, "<env:Fault><env:Code><env:Value>");
    AnswerPut(&body, fault.code);
    AnswerPut(&body, "</env:Value>");
    // The detail is written only when there is a subcode, nested inside it.
    if (fault.subcode != nullptr) {
        AnswerPut(&body, "<env:Subcode><env:Value>");
        AnswerPut(&body, fault.subcode);
        AnswerPut(&body, "</env:Value>");
        if (fault.detail != nullptr) {
            AnswerPut(&body, "<env:Subcode><env:Value>");
            AnswerPut(&body, fault.detail);
            AnswerPut(&body, "</env:Value></env:Subcode>");
        }
        AnswerPut(&body, "</env:Subcode>");
    }
    AnswerPut(&body, "</env:Code><env:Reason><env:Text xml:lang=\"en\">");
    // Only the reason is escaped; code, subcode and detail go in as markup of ours.
    AnswerPutEscaped(&body, fault.reason);
    AnswerPut(&body, "</env:Text></env:Reason></env:Fault>");

    Write(io, "Status: ");
    Write(io, status);
    Write(io, "\r\n");
    // The extra header carries its own CR LF; no blank line comes before the content type.
    if (extraHeader != nullptr) Write(io, extraHeader);
    Write(io, kContentType);
    Write(io, "\r\n");
    Write(io, kEnvelopeStart);
    io.write(body.text, body.len);
    Write(io, kEnvelopeEnd);
}
