/* The baseline the handler is measured against: a responder that does
 * nothing but answer through the same FastCGI kit and stdio layer, with the
 * handler's header and closing line. Whatever the handler costs beyond this
 * is the handler's own work. */
#include <fcgi_stdio.h>

int main(void)
{
    while (FCGI_Accept() >= 0) {
        FCGI_printf("Content-Type:text/plain\r\n\r\n");
        FCGI_printf("OK\r\n");
    }
    return 0;
}
