/* CoreMark's port for the benchmark image. coremark_run(n) runs CoreMark's
 * main for n iterations with the performance run's seeds and answers 1 when
 * it validated its CRCs. Output is not printed: ee_printf only looks at the
 * format strings, for the performance run's parameters line and the CRC
 * errors. The timed part is timed by the host, so the port's clock stands
 * still (CoreMark then also reports that it ran for less than 10 s, which is
 * not an error of operation and is not counted). */
#include "coremark.h"
#include "core_portme.h"

volatile ee_s32 seed1_volatile = 0x0;
volatile ee_s32 seed2_volatile = 0x0;
volatile ee_s32 seed3_volatile = 0x66;
volatile ee_s32 seed4_volatile = 1;
volatile ee_s32 seed5_volatile = 0;

ee_u32 default_num_contexts = 1;

static int performance_run;
static int errors;

int coremark_main(void);

static int contains(const char *text, const char *word) {
    for (; *text != 0; ++text) {
        const char *a = text, *b = word;
        while (*b != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*b == 0) return 1;
    }
    return 0;
}

int ee_printf(const char *fmt, ...) {
    if (contains(fmt, "2K performance run parameters")) performance_run = 1;
    if (contains(fmt, "ERROR") && !contains(fmt, "at least 10 secs")) ++errors;
    return 0;
}

void start_time(void) {}
void stop_time(void) {}
CORE_TICKS get_time(void) { return 0; }
secs_ret time_in_secs(CORE_TICKS ticks) { return (secs_ret)ticks; }

void portable_init(core_portable *p, int *argc, char *argv[]) {
    (void)argc;
    (void)argv;
    p->portable_id = 1;
}

void portable_fini(core_portable *p) { p->portable_id = 0; }

/* The image's data and bss, laid out by coremark.ld. */
extern ee_u32 __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];

int coremark_run(ee_u32 iterations) {
    for (ee_u32 *from = __data_load, *to = __data_start; to < __data_end;) *to++ = *from++;
    for (ee_u32 *at = __bss_start; at < __bss_end;) *at++ = 0;
    seed4_volatile = (ee_s32)iterations;
    coremark_main();
    return performance_run && errors == 0;
}
