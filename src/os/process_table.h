/* What the kernel shows of processes under /proc, read without allocating from the heap and with
 * system calls only, so that the keeper (job_keeper.h) can use it between fork and exec as well as
 * the launcher's own code. C, for the keeper's sake. Any thread; each call stands alone. */
#ifndef ZEL_OS_PROCESS_TABLE_H
#define ZEL_OS_PROCESS_TABLE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One process's stat line: "pid (name) state parent group session tty tpgid flags minflt cminflt
 * majflt cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...". */
struct zel_proc_stat {
  pid_t pid;
  const char* name; /* into the parsed text; not terminated */
  size_t name_length;
  char state;
  pid_t parent;
  pid_t group;
  pid_t session;
  unsigned long flags;
  /* Clock ticks since boot at which it started: with the pid it names one process even after the
   * pid was given to another. */
  unsigned long long start_time;
};

/* 1 when `text` is a stat line whole up to its start time (the field after it begun), 0
 * otherwise: a line cut short, a number out of range or a field that is no number. The name may
 * itself hold spaces and parentheses, so the fields are counted from the last ')'. */
int zel_proc_stat_parse(const char* text, size_t length, struct zel_proc_stat* stat);

/* Whether the process has ended: a zombie, or one being removed. */
int zel_proc_stat_ended(const struct zel_proc_stat* stat);

/* Reads "PID/stat" below the open /proc folder `proc_fd` into `buffer` and parses it; 0 when the
 * process is gone or its line cannot be understood. The name points into `buffer`. */
int zel_proc_stat_read(int proc_fd, pid_t pid, char* buffer, size_t size, struct zel_proc_stat* stat);

/* ---- A process's descendants. */

/* A growable list of pids in memory mapped for it (no heap). Zero-initialise; free with
 * zel_pid_list_free. */
struct zel_pid_list {
  pid_t* pids;
  size_t capacity;
  size_t count;
};
int zel_pid_list_push(struct zel_pid_list* list, pid_t pid);
void zel_pid_list_free(struct zel_pid_list* list);

/* Called for each process found; with a whole-tree walk, answering 0 leaves out what is below it. */
typedef int (*zel_process_visit)(void* context, const struct zel_proc_stat* stat);

/* Walks the processes below `root` through the kernel's lists of each thread's children, so the
 * cost follows the size of the tree, not that of the host's process list: the direct children
 * alone, or the whole tree when `whole_tree`. Each process's stat line is read once into the
 * walk's own buffer; `pending` is working space the caller may keep between walks. 1 when the
 * walk was done; 0 when the kernel keeps no such lists, `root` cannot be read (it has ended) or
 * memory ran out. A process whose parent ends during the walk may be missed: it moves to a
 * subreaper, where the next walk finds it. */
int zel_descendants_walk(int proc_fd, pid_t root, int whole_tree, struct zel_pid_list* pending,
                         zel_process_visit visit, void* context);

/* One row of a snapshot of the whole process list. */
struct zel_process_row {
  pid_t pid;
  pid_t parent;
  unsigned long long start_time;
  int member;
};

/* Marks every descendant of the rows marked on entry as a member, in a snapshot ordered by pid
 * (the parents are looked up by binary search; a snapshot out of order is searched row by row).
 * For where the kernel keeps no lists of children. */
void zel_mark_descendants(struct zel_process_row* rows, size_t count);

#ifdef __cplusplus
}
#endif

#endif
