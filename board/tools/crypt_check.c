/* The cost of one login's password check in the LAN form: the web server
 * checks HTTP Basic logins with crypt(3) against yescrypt hashes
 * (scripts/ptz-user). Times crypt() on the machine it runs on, for each
 * cost from 1 to kMaxCost with a fresh setting, and for the hash of the first
 * user in USERS_FILE when one is named (the cost that file was made with).
 * One line each:
 *   cost N: M.M ms per check (K checks)
 *   users file, $y$j9T$: M.M ms per check (K checks)
 * Each figure is the fastest of K checks after one not counted, so a
 * neighbour's burst of load moves it less. */
#include <crypt.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { kMaxCost = 5, kChecks = 5 };

static const char kPassword[] = "a long pass phrase";

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Fastest of kChecks checks against SETTING in ms, or -1 when crypt fails. */
static double time_check(const char *setting)
{
    static struct crypt_data data;
    double best = -1;
    for (int i = 0; i <= kChecks; ++i) {
        memset(&data, 0, sizeof data);
        double start = now_ms();
        const char *hash = crypt_r(kPassword, setting, &data);
        double took = now_ms() - start;
        if (hash == NULL || hash[0] == '*')
            return -1;
        if (i > 0 && (best < 0 || took < best))
            best = took;
    }
    return best;
}

static int report(const char *label, const char *setting)
{
    double ms = time_check(setting);
    if (ms < 0) {
        fprintf(stderr, "crypt-check: crypt() refused the setting for %s\n", label);
        return 1;
    }
    printf("%s: %.1f ms per check (%d checks)\n", label, ms, kChecks);
    return 0;
}

/* The first user's hash in FILE ("name:hash" lines) into HASH. */
static int first_hash(const char *file, char *hash, size_t size)
{
    FILE *in = fopen(file, "r");
    if (in == NULL)
        return -1;
    char line[512];
    int found = -1;
    while (found < 0 && fgets(line, sizeof line, in) != NULL) {
        char *colon = strchr(line, ':');
        if (line[0] == '#' || colon == NULL)
            continue;
        colon[1 + strcspn(colon + 1, "\r\n")] = '\0';
        if (strlen(colon + 1) < size) {
            strcpy(hash, colon + 1);
            found = 0;
        }
    }
    fclose(in);
    return found;
}

int main(int argc, char **argv)
{
    int failed = 0;
    for (int cost = 1; cost <= kMaxCost; ++cost) {
        char label[32];
        const char *setting = crypt_gensalt("$y$", (unsigned long)cost, NULL, 0);
        snprintf(label, sizeof label, "cost %d", cost);
        failed |= setting == NULL ? 1 : report(label, setting);
    }
    if (argc > 1) {
        char hash[256], label[64];
        if (first_hash(argv[1], hash, sizeof hash) != 0) {
            fprintf(stderr, "crypt-check: no user in %s\n", argv[1]);
            return 1;
        }
        /* The setting part, $y$PARAMS$, names the cost. */
        const char *params_end = strchr(hash + 3, '$');
        snprintf(label, sizeof label, "users file, %.*s", params_end ? (int)(params_end - hash + 1) : 3, hash);
        failed |= report(label, hash);
    }
    return failed;
}
