/* Built once for each hardening flag, with that flag taken away, so that a
 * test can show scripts/target-binary-facts missing exactly that one. It
 * holds what each flag acts on: a local array whose address is taken (stack
 * protector) and a read into it whose length is known only at run time
 * (fortified into __read_chk). */
#include <unistd.h>

int main(int argc, char **argv)
{
    (void)argv;
    char buf[64];
    ssize_t n = read(0, buf, (size_t)argc * 8);
    return n > 0 ? buf[0] : 0;
}
