#define _GNU_SOURCE
/* Runs a command on a kernel without fstatat, as the handheld's Linux 2.4
   is: this machine's newfstatat answers ENOSYS wherever it is asked of a
   folder's descriptor. qemu-user turns the handheld build's fstatat64 into
   exactly that call, while this machine's own stat and fstat (glibc's, in
   qemu too) are newfstatat of AT_FDCWD or with AT_EMPTY_PATH, which go
   through. The filter holds for the command and everything it starts.

   Usage: without_fstatat COMMAND [ARGUMENT...] */
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define THIS_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture known for this machine"
#endif

/* The low word of an argument, where a little-endian machine has it. */
#define LOW_WORD(n) (offsetof(struct seccomp_data, args) + (n) * sizeof(__u64))

int main(int argc, char **argv)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, LOW_WORD(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (__u32)AT_FDCWD, 3, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, LOW_WORD(3)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (argc < 2) {
        fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "without_fstatat: no seccomp filter: %s\n", strerror(errno));
        return 1;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "without_fstatat: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
