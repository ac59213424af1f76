/* A qemu plugin for 32-bit ARM guests: what a 200 MHz ARM920T would spend on
 * a stretch of a program, as counts that a cycle model prices afterwards
 * (bench/arm_report.py). It counts the instructions executed, the kinds
 * that cost the ARM9TDMI core more than one cycle, and the misses of a
 * model of the ARM920T's two caches, and writes all of them, cumulative,
 * each time the program enters one of its marker functions, and once at the
 * end.
 *
 *   qemu-arm -cpu arm926 -plugin ./libcount.so,out=FILE[,mark=SYMBOL...][,stop=N] PROGRAM ...
 *
 * mark= names a marker function (cartpick_bench_mark when none is named;
 * given more than once, each of them marks). stop=N sends the program
 * SIGTERM once it has made N marks, as a user ending it would: it lets a
 * program that never ends by itself, the picker with its frame loop, be
 * counted to a given frame. profile=FILE also writes, once the program
 * stops or ends, the instructions each block ran between one mark and the
 * next: a line "START MARKS INSNS" per block and stretch, START its address
 * and MARKS the marks made before it ran, from which the report tells
 * which function and library they went to.
 *
 * Counts are exact and the same on every run of the same program with the
 * same input: nothing here depends on time or on the host.
 *
 * The kinds are decoded from the instruction words when qemu translates a
 * block and added every time the block runs, whether or not a conditional
 * instruction passes its condition; taken branches are the jumps seen
 * between blocks. The caches: 16 KB each, 32-byte lines, 64 ways in 8 sets
 * chosen by address bits 7..5, round-robin replacement; the data cache
 * allocates on read misses only and writes back dirty lines when it
 * evicts them; a store that misses goes to memory through the write buffer,
 * and the stores that miss one after another into the same line count as
 * one buffered write. */
#include <glib.h>
#include <qemu-plugin.h>

#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

/* The counters, in the order in which the output names them. */
#define COUNTERS(X)                                                                  \
    X(insns)          /* instructions executed */                                    \
    X(thumb)          /* of which 16-bit Thumb ones, which are not decoded */        \
    X(branch)         /* taken B, BL, BLX, BX, or a data operation writing the PC */ \
    X(load_pc)        /* taken LDR or LDM that loads the PC */                       \
    X(reg_shift)      /* data operations shifting by a register */                   \
    X(mul)            /* MUL, MLA and the v5TE 16-bit multiplies */                  \
    X(mull)           /* UMULL, UMLAL, SMULL, SMLAL */                               \
    X(multiple)       /* LDM and STM */                                              \
    X(multiple_words) /* registers they transfer */                                  \
    X(multiple_one)   /* LDM and STM of one register */                              \
    X(use_word)       /* word load (or LDM's last) used by the next instruction */   \
    X(use_part)       /* byte or halfword load used by the next instruction */       \
    X(use_part2)      /* byte or halfword load used by the one after it */           \
    X(ilines)         /* instruction cache lookups (one per line a block spans) */   \
    X(imiss)          /* instruction cache misses */                                 \
    X(loads)          /* data loads */                                               \
    X(load_miss)      /* data loads that miss: one line fill each */                 \
    X(stores)         /* data stores */                                              \
    X(store_miss)     /* data stores that miss */                                    \
    X(store_writes)   /* buffered writes of the stores that miss */                  \
    X(writebacks)     /* dirty lines written back on eviction */

#define FIELD(name) uint64_t name;
struct counts {
    COUNTERS(FIELD)
};
#undef FIELD
static struct counts total;

/* What a block adds each time it runs, worked out when it is translated. */
struct block {
    struct counts adds; /* the static kinds; insns and thumb included */
    uint64_t start, end;
    int last_kind; /* how its last instruction leaves the block */
    int mark;      /* the block is the marker function's entry */
    uint64_t *runs; /* with profile=: the times it ran, by the marks made before */
};

enum { LEAVES_OTHER, LEAVES_BRANCH, LEAVES_LOAD_PC };

#define WAYS 64
#define SETS 8
#define LINE_SHIFT 5

struct cache {
    uint64_t tag[SETS][WAYS]; /* line address + 1; 0 is an empty way */
    uint8_t dirty[SETS][WAYS];
    unsigned next[SETS]; /* round-robin victim */
};
static struct cache icache, dcache;

static FILE *out;
enum { kMostSymbols = 8 };
static const char *mark_symbols[kMostSymbols];
/* Where each marker function begins: qemu names the function that holds an
 * instruction, not only its first one, and a block may begin anywhere in a
 * function (after a call returns into it). A function is entered before
 * any other part of it runs, so the first block of it translated begins at
 * its entry. */
static uint64_t mark_entries[kMostSymbols];
static int mark_symbol_count;
static unsigned stop_after; /* marks; 0: never */
static uint64_t previous_end; /* where the block that ran last falls through */
static int previous_kind;
static uint64_t last_store_miss_line = UINT64_MAX;
static unsigned marks;
/* profile=: every block translated, and the stretches told apart (a later
 * one counts into the last). */
enum { kMostStretches = 64 };
static FILE *profile;
static GPtrArray *blocks;

static void write_profile(void)
{
    if (profile == NULL)
        return;
    for (guint k = 0; k < blocks->len; k++) {
        const struct block *b = g_ptr_array_index(blocks, k);
        for (unsigned m = 0; m < kMostStretches; m++)
            if (b->runs[m])
                fprintf(profile, "%" PRIx64 " %u %" PRIu64 "\n", b->start, m, b->runs[m] * b->adds.insns);
    }
    fclose(profile);
    profile = NULL;
}

/* Looks `line` up; on a miss allocates it when `allocate`, and returns
 * whether it hit. Sets `*evicted_dirty` when the victim was dirty. */
static int lookup(struct cache *c, uint64_t line, int allocate, int *evicted_dirty)
{
    const unsigned set = (unsigned)(line & (SETS - 1));
    for (unsigned w = 0; w < WAYS; w++)
        if (c->tag[set][w] == line + 1)
            return (int)w + 1;
    if (allocate) {
        const unsigned w = c->next[set];
        c->next[set] = (w + 1) % WAYS;
        *evicted_dirty = c->tag[set][w] != 0 && c->dirty[set][w];
        c->tag[set][w] = line + 1;
        c->dirty[set][w] = 0;
    }
    return 0;
}

static void write_row(const char *what)
{
#define PRINT(name) fprintf(out, " %s=%" PRIu64, #name, total.name);
    fprintf(out, "%s %u", what, marks);
    COUNTERS(PRINT)
    fprintf(out, "\n");
#undef PRINT
}

static void block_ran(unsigned int vcpu, void *data)
{
    (void)vcpu;
    const struct block *b = data;
    /* A jump; one that no branch made (an exception's return) is priced as
     * a branch, and there is none in a plain program. */
    if (b->start != previous_end) {
        if (previous_kind == LEAVES_LOAD_PC)
            total.load_pc++;
        else
            total.branch++;
    }
    previous_end = b->end;
    previous_kind = b->last_kind;
    if (b->runs)
        b->runs[marks < kMostStretches ? marks : kMostStretches - 1]++;
#define ADD(name) total.name += b->adds.name;
    COUNTERS(ADD)
#undef ADD
    for (uint64_t line = b->start >> LINE_SHIFT; line <= (b->end - 1) >> LINE_SHIFT; line++) {
        int dirty = 0;
        total.ilines++;
        if (!lookup(&icache, line, 1, &dirty))
            total.imiss++;
    }
    if (b->mark) {
        write_row("mark");
        marks++;
        if (marks == stop_after) {
            fflush(out);
            write_profile();
            kill(getpid(), SIGTERM);
        }
    }
}

static void memory_accessed(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr,
                            void *data)
{
    (void)vcpu;
    (void)data;
    const uint64_t line = vaddr >> LINE_SHIFT;
    int dirty = 0;
    if (qemu_plugin_mem_is_store(info)) {
        total.stores++;
        const int way = lookup(&dcache, line, 0, &dirty);
        if (way) {
            dcache.dirty[line & (SETS - 1)][way - 1] = 1;
        } else {
            total.store_miss++;
            if (line != last_store_miss_line)
                total.store_writes++;
            last_store_miss_line = line;
        }
    } else {
        total.loads++;
        if (!lookup(&dcache, line, 1, &dirty)) {
            total.load_miss++;
            if (dirty)
                total.writebacks++;
        }
    }
}

/* The registers an ARM instruction reads, as a mask: enough to see a
 * loaded register used by the instruction after the load. */
static uint32_t reads(uint32_t i)
{
    const uint32_t rn = 1u << ((i >> 16) & 15), rd = 1u << ((i >> 12) & 15);
    const uint32_t rs = 1u << ((i >> 8) & 15), rm = 1u << (i & 15);
    if (i >> 28 == 15)
        return 0;
    switch ((i >> 25) & 7) {
    case 0:
        if ((i & 0x0FFFFFD0) == 0x012FFF10) /* BX, BLX register */
            return rm;
        if ((i & 0x0F0000F0) == 0x00000090) /* multiplies: Rd/RdHi is bits 19..16 */
            return rm | rs | ((i & 0x00200000) ? rd : 0) | ((i & 0x00800000) && (i & 0x00200000) ? rn : 0);
        if ((i & 0x90) == 0x90) /* halfword, signed byte and doubleword transfers */
            return rn | ((i & 0x00400000) ? 0 : rm) | ((i & 0x00100000) ? 0 : rd);
        if ((i & 0x0F900090) == 0x01000080) /* v5TE 16-bit multiplies */
            return rm | rs | rd;
        return (((i >> 21) & 13) == 13 ? 0 : rn) | rm | ((i & 0x10) ? rs : 0);
    case 1:
        return ((i >> 21) & 13) == 13 ? 0 : rn; /* MOV and MVN take no Rn */
    case 2:
        return rn | ((i & 0x00100000) ? 0 : rd);
    case 3:
        return rn | rm | ((i & 0x00100000) ? 0 : rd);
    case 4:
        return rn | ((i & 0x00100000) ? 0 : (i & 0xFFFF));
    default:
        return 0;
    }
}

/* A load's destination: 0 for none, else the register's mask; `*part` for
 * bytes and halfwords. */
static uint32_t loaded(uint32_t i, int *part)
{
    *part = 0;
    if (i >> 28 == 15)
        return 0;
    const uint32_t rd = 1u << ((i >> 12) & 15);
    if ((i & 0x0C100000) == 0x04100000 && !((i & 0x02000010) == 0x02000010)) {
        *part = (i & 0x00400000) != 0;
        return rd;
    }
    if ((i & 0x0E100090) == 0x00100090 && (i & 0x60)) {
        *part = 1;
        return rd;
    }
    if ((i & 0x0E100000) == 0x08100000 && (i & 0xFFFF)) {
        uint32_t list = i & 0xFFFF, last = 0;
        while (list) {
            last = list & -list;
            list &= list - 1;
        }
        return last;
    }
    return 0;
}

static void classify(struct block *b, uint32_t i, uint32_t next, uint32_t after, int have_next,
                     int have_after, int last)
{
    const uint32_t pc = 1u << 15;
    int part = 0;
    const uint32_t dest = loaded(i, &part);
    const int cond_ok = i >> 28 != 15;
    int kind = LEAVES_OTHER;
    if ((i & 0x0E000000) == 0x0A000000) /* B, BL, BLX immediate */
        kind = LEAVES_BRANCH;
    else if (cond_ok && (i & 0x0FFFFFD0) == 0x012FFF10)
        kind = LEAVES_BRANCH;
    else if (dest & pc)
        kind = LEAVES_LOAD_PC;
    else if (cond_ok && (i & 0x0C000000) == 0 && ((i >> 12) & 15) == 15)
        kind = LEAVES_BRANCH;
    if (last)
        b->last_kind = kind;
    if (!cond_ok)
        return;
    if ((i & 0x0E000090) == 0x00000010 && (i & 0x0F900000) != 0x01000000)
        b->adds.reg_shift++;
    if ((i & 0x0FC000F0) == 0x00000090 || (i & 0x0F900090) == 0x01000080)
        b->adds.mul++;
    else if ((i & 0x0F8000F0) == 0x00800090)
        b->adds.mull++;
    if ((i & 0x0E000000) == 0x08000000) {
        const int words = __builtin_popcount(i & 0xFFFF);
        b->adds.multiple++;
        b->adds.multiple_words += (uint64_t)words;
        if (words == 1)
            b->adds.multiple_one++;
    }
    if (dest && !(dest & pc) && have_next) {
        if (reads(next) & dest)
            part ? b->adds.use_part++ : b->adds.use_word++;
        else if (part && have_after && (reads(after) & dest))
            b->adds.use_part2++;
    }
}

static void block_translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    struct block *b = g_new0(struct block, 1);
    b->start = qemu_plugin_tb_vaddr(tb);
    b->end = b->start;
    uint32_t words[n ? n : 1];
    int arm[n ? n : 1];
    for (size_t k = 0; k < n; k++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, k);
        const size_t size = qemu_plugin_insn_size(insn);
        words[k] = 0;
        memcpy(&words[k], qemu_plugin_insn_data(insn), size < 4 ? size : 4);
        arm[k] = size == 4;
        b->end = qemu_plugin_insn_vaddr(insn) + size;
        b->adds.insns++;
        if (!arm[k])
            b->adds.thumb++;
        qemu_plugin_register_vcpu_mem_cb(insn, memory_accessed, QEMU_PLUGIN_CB_NO_REGS,
                                         QEMU_PLUGIN_MEM_RW, NULL);
        if (k == 0) {
            const char *symbol = qemu_plugin_insn_symbol(insn);
            for (int m = 0; symbol != NULL && m < mark_symbol_count; m++)
                if (strcmp(symbol, mark_symbols[m]) == 0) {
                    if (mark_entries[m] == UINT64_MAX)
                        mark_entries[m] = b->start;
                    b->mark = b->start == mark_entries[m];
                }
        }
    }
    b->last_kind = LEAVES_OTHER;
    for (size_t k = 0; k < n; k++)
        if (arm[k])
            classify(b, words[k], k + 1 < n ? words[k + 1] : 0, k + 2 < n ? words[k + 2] : 0,
                     k + 1 < n && arm[k + 1], k + 2 < n && arm[k + 2], k + 1 == n);
    if (profile) {
        b->runs = g_new0(uint64_t, kMostStretches);
        g_ptr_array_add(blocks, b);
    }
    qemu_plugin_register_vcpu_tb_exec_cb(tb, block_ran, QEMU_PLUGIN_CB_NO_REGS, b);
}

static void finished(qemu_plugin_id_t id, void *data)
{
    (void)id;
    (void)data;
    write_row("end");
    fclose(out);
    write_profile();
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    const char *file = NULL, *profile_file = NULL;
    for (int k = 0; k < argc; k++) {
        if (strncmp(argv[k], "out=", 4) == 0)
            file = argv[k] + 4;
        else if (strncmp(argv[k], "mark=", 5) == 0 && mark_symbol_count < kMostSymbols)
            mark_symbols[mark_symbol_count++] = argv[k] + 5;
        else if (strncmp(argv[k], "stop=", 5) == 0)
            stop_after = (unsigned)strtoul(argv[k] + 5, NULL, 10);
        else if (strncmp(argv[k], "profile=", 8) == 0)
            profile_file = argv[k] + 8;
        else {
            fprintf(stderr, "count plugin: unknown argument %s\n", argv[k]);
            return -1;
        }
    }
    if (mark_symbol_count == 0)
        mark_symbols[mark_symbol_count++] = "cartpick_bench_mark";
    for (int m = 0; m < kMostSymbols; m++)
        mark_entries[m] = UINT64_MAX;
    out = file ? fopen(file, "w") : NULL;
    if (out == NULL) {
        fprintf(stderr, "count plugin: give out=FILE, a file it can write\n");
        return -1;
    }
    if (profile_file) {
        profile = fopen(profile_file, "w");
        if (profile == NULL) {
            fprintf(stderr, "count plugin: cannot write the profile %s\n", profile_file);
            return -1;
        }
        blocks = g_ptr_array_new();
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, block_translated);
    qemu_plugin_register_atexit_cb(id, finished, NULL);
    return 0;
}
