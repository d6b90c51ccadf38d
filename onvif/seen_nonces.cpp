/*
 * Keeps a fixed-size record shared by every process in a file of the run folder: a random secret
 * and a table of nonce keys with their expiry times. OpenSeen takes an exclusive flock, sizes and
 * maps the file, and on first use zeroes it and fills the secret. TakeNonceOnce and DigestSecret
 * each open, work on the mapping and close again, so the lock is held only for one scan or copy.
 * Closing the descriptor in CloseSeen is what releases the lock.
 */
#include "onvif/seen_nonces.h"

#include <cerrno>
#include <cstring>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "onvif/log_line.h"
#include "onvif/run_files.h"

static constexpr uint32_t kNoncesMagic = 0x6f6e6e63; // "onnc"

struct SeenSlot {
    unsigned char key[kNonceKeyBytes];
    int64_t expires; // 0: free
};

struct SeenFile {
    uint32_t magic;
    uint32_t version;
    unsigned char secret[kDigestSecretBytes];
    SeenSlot slots[kSeenNonceSlots];
};

// Maps the file under its lock; the caller unmaps and closes.
static SeenFile *OpenSeen(int *fdOut)
{
    int fd = OpenRunFile("nonces");
    if (fd < 0) return nullptr;
    // Only an interrupting signal makes the lock be asked for again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    // A file of any other size, such as one just created and still empty, is set to exactly one
    // record; growing it fills zeros, so its magic reads 0 and it is initialised below.
    if (fstat(fd, &st) != 0 || (st.st_size != sizeof(SeenFile) && ftruncate(fd, sizeof(SeenFile)) != 0)) {
        close(fd);
        return nullptr;
    }
    void *mapped = mmap(nullptr, sizeof(SeenFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    SeenFile *seen = static_cast<SeenFile *>(mapped);
    // A new or foreign file is zeroed whole, so every slot's expires is 0, which marks it free;
    // the magic is written last, after the secret has been filled.
    if (seen->magic != kNoncesMagic) {
        memset(seen, 0, sizeof *seen);
        if (RAND_bytes(seen->secret, sizeof seen->secret) != 1) {
            LogLine("no random bytes for the login nonces' key", nullptr);
            munmap(mapped, sizeof(SeenFile));
            close(fd);
            return nullptr;
        }
        seen->version = 1;
        seen->magic = kNoncesMagic;
    }
    *fdOut = fd;
    return seen;
}

static void CloseSeen(SeenFile *seen, int fd)
{
    munmap(seen, sizeof(SeenFile));
    close(fd);
}

bool TakeNonceOnce(const unsigned char (&key)[kNonceKeyBytes], int64_t expires, int64_t now)
{
    int fd;
    SeenFile *seen = OpenSeen(&fd);
    if (seen == nullptr) return false;
    SeenSlot *free = nullptr;
    bool known = false;
    for (SeenSlot &slot : seen->slots) {
        // A slot stays live through its expiry second: with expires 100 it is live at now 100 and
        // free again at now 101.
        bool live = slot.expires != 0 && slot.expires >= now;
        if (live && memcmp(slot.key, key, sizeof slot.key) == 0) known = true;
        // The first dead slot, free or expired, is the one reused; the scan still goes on to look
        // for the key among the live ones.
        if (!live && free == nullptr) free = &slot;
    }
    // A live copy of the key is a replay and is refused without logging; a full table is refused
    // with a line in the log.
    bool taken = !known && free != nullptr;
    if (taken) {
        memcpy(free->key, key, sizeof free->key);
        free->expires = expires;
    } else if (!known) {
        LogLine("login refused: every nonce slot holds a live nonce", nullptr);
    }
    CloseSeen(seen, fd);
    return taken;
}

bool DigestSecret(unsigned char (&secret)[kDigestSecretBytes])
{
    int fd;
    SeenFile *seen = OpenSeen(&fd);
    if (seen == nullptr) return false;
    memcpy(secret, seen->secret, sizeof secret);
    CloseSeen(seen, fd);
    return true;
}
