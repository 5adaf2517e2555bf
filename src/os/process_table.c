/* See process_table.h. System calls only, no heap: the keeper runs this in a process forked from
 * the launcher's spawner thread, where another thread may have held the allocator's lock. */
#define _GNU_SOURCE
#include "os/process_table.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Reads a decimal number that makes up all of [at, end), at most `most`. */
static int whole_number(const char* at, const char* end, unsigned long long most, unsigned long long* value) {
  if (at == end) return 0;
  unsigned long long result = 0;
  for (; at != end; ++at) {
    if (*at < '0' || *at > '9') return 0;
    const unsigned digit = (unsigned)(*at - '0');
    if (result > (most - digit) / 10) return 0;
    result = result * 10 + digit;
  }
  *value = result;
  return 1;
}

static int whole_pid(const char* at, const char* end, pid_t* pid) {
  unsigned long long value = 0;
  if (!whole_number(at, end, INT_MAX, &value)) return 0;
  *pid = (pid_t)value;
  return 1;
}

int zel_proc_stat_parse(const char* text, size_t length, struct zel_proc_stat* stat) {
  const char* const end = text + length;
  const char* name_open = memchr(text, '(', length);
  const char* after_name = end; /* just past the last ')' */
  while (after_name != text && after_name[-1] != ')') --after_name;
  if (name_open == NULL || after_name == text || after_name - 1 <= name_open) return 0;
  /* "pid (": the pid, one space, the name's opening parenthesis. */
  if (name_open == text || name_open[-1] != ' ' || !whole_pid(text, name_open - 1, &stat->pid)) return 0;
  stat->name = name_open + 1;
  stat->name_length = (size_t)(after_name - 1 - (name_open + 1));

  const char* at = after_name;
  for (int field = 3; field <= 22; ++field) {
    if (at == end || *at != ' ') return 0;
    const char* const start = ++at;
    while (at != end && *at != ' ' && *at != '\n') ++at;
    unsigned long long value = 0;
    switch (field) {
      case 3:
        if (at - start != 1) return 0;
        stat->state = *start;
        break;
      case 4:
        if (!whole_pid(start, at, &stat->parent)) return 0;
        break;
      case 5:
        if (!whole_pid(start, at, &stat->group)) return 0;
        break;
      case 6:
        if (!whole_pid(start, at, &stat->session)) return 0;
        break;
      case 9:
        if (!whole_number(start, at, ULONG_MAX, &value)) return 0;
        stat->flags = (unsigned long)value;
        break;
      case 22:
        /* The start time counts only when something follows it: a line cut inside the number
         * would give a smaller one. */
        if (at == end || !whole_number(start, at, ULLONG_MAX, &stat->start_time)) return 0;
        break;
      default:
        if (at == start) return 0;
        break;
    }
  }
  return 1;
}

int zel_proc_stat_ended(const struct zel_proc_stat* stat) {
  return stat->state == 'Z' || stat->state == 'X' || stat->state == 'x';
}

/* Writes "PID" and `suffix` into path; 0 when it does not fit. */
static int pid_path(pid_t pid, const char* suffix, char* path, size_t size) {
  char digits[16];
  size_t count = 0;
  unsigned long value = (unsigned long)pid;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof(digits));
  const size_t suffix_length = strlen(suffix);
  if (value != 0 || count + suffix_length + 1 > size) return 0;
  for (size_t i = 0; i < count; ++i) path[i] = digits[count - 1 - i];
  memcpy(path + count, suffix, suffix_length + 1);
  return 1;
}

int zel_proc_stat_read(int proc_fd, pid_t pid, char* buffer, size_t size, struct zel_proc_stat* stat) {
  char path[32];
  if (pid <= 0 || !pid_path(pid, "/stat", path, sizeof(path))) return 0;
  const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 && zel_proc_stat_parse(buffer, (size_t)n, stat);
}

int zel_pid_list_push(struct zel_pid_list* list, pid_t pid) {
  if (list->count == list->capacity) {
    const size_t capacity = list->capacity == 0 ? 1024 : list->capacity * 2;
    void* pids = list->pids == NULL
                     ? mmap(NULL, capacity * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : mremap(list->pids, list->capacity * sizeof(pid_t), capacity * sizeof(pid_t), MREMAP_MAYMOVE);
    if (pids == MAP_FAILED) return 0;
    list->pids = pids;
    list->capacity = capacity;
  }
  list->pids[list->count++] = pid;
  return 1;
}

void zel_pid_list_free(struct zel_pid_list* list) {
  if (list->pids != NULL) munmap(list->pids, list->capacity * sizeof(pid_t));
  list->pids = NULL;
  list->capacity = 0;
  list->count = 0;
}

/* The fixed head of a getdents64 record. */
struct directory_record {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

/* One child named in a children list: read and handed to the visitor. 0 when memory ran out. */
static int found_child(int proc_fd, pid_t child, int whole_tree, struct zel_pid_list* pending,
                       zel_process_visit visit, void* context) {
  char text[1024];
  struct zel_proc_stat stat;
  /* Gone since the list was read: what it started comes back to a subreaper, seen next time. */
  if (!zel_proc_stat_read(proc_fd, child, text, sizeof(text), &stat)) return 1;
  stat.pid = child;
  const int descend = visit(context, &stat);
  return !whole_tree || !descend || zel_pid_list_push(pending, child);
}

/* Reads one thread's children list, "PID PID ... ", a block at a time. -1 when memory ran out. */
static int read_children(int children, int proc_fd, int whole_tree, struct zel_pid_list* pending,
                         zel_process_visit visit, void* context) {
  char block[512];
  unsigned long long value = 0;
  int digits = 0;
  for (;;) {
    const ssize_t n = read(children, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    /* A list that ends early counts as read: its other processes are seen by the next walk. */
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = block[i];
      if (c >= '0' && c <= '9') {
        if (value <= INT_MAX) value = value * 10 + (unsigned)(c - '0');
        ++digits;
        continue;
      }
      if (digits > 0 && value > 0 && value <= INT_MAX &&
          !found_child(proc_fd, (pid_t)value, whole_tree, pending, visit, context))
        return -1;
      value = 0;
      digits = 0;
    }
  }
  if (digits > 0 && value > 0 && value <= INT_MAX &&
      !found_child(proc_fd, (pid_t)value, whole_tree, pending, visit, context))
    return -1;
  return 0;
}

int zel_descendants_walk(int proc_fd, pid_t root, int whole_tree, struct zel_pid_list* pending,
                         zel_process_visit visit, void* context) {
  pending->count = 0;
  if (!zel_pid_list_push(pending, root)) return 0;
  while (pending->count > 0) {
    const pid_t parent = pending->pids[--pending->count];
    char path[32];
    if (!pid_path(parent, "/task", path, sizeof(path))) return 0;
    const int tasks = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
      if (parent == root) return 0;
      continue; /* it ended meanwhile */
    }
    char entries[2048] __attribute__((aligned(8)));
    for (;;) {
      const long got = syscall(SYS_getdents64, tasks, entries, sizeof(entries));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (long offset = 0; offset < got;) {
        const struct directory_record* entry = (const struct directory_record*)(entries + offset);
        offset += entry->length;
        pid_t thread = 0;
        if (!whole_pid(entry->name, entry->name + strlen(entry->name), &thread) || thread == 0) continue;
        char children_path[32];
        if (!pid_path(thread, "/children", children_path, sizeof(children_path))) continue;
        const int children = openat(tasks, children_path, O_RDONLY | O_CLOEXEC);
        if (children < 0) {
          /* The kernel keeps no lists of children, or the thread ended meanwhile. */
          if (errno == ENOENT && parent == root && thread == root) {
            close(tasks);
            return 0;
          }
          continue;
        }
        const int listed = read_children(children, proc_fd, whole_tree, pending, visit, context);
        close(children);
        if (listed < 0) {
          close(tasks);
          return 0;
        }
      }
    }
    close(tasks);
  }
  return 1;
}

static int is_member(const struct zel_process_row* rows, size_t count, int sorted, pid_t pid) {
  if (sorted) {
    size_t low = 0, high = count;
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (rows[middle].pid < pid) low = middle + 1;
      else high = middle;
    }
    return low < count && rows[low].pid == pid && rows[low].member;
  }
  for (size_t i = 0; i < count; ++i)
    if (rows[i].pid == pid) return rows[i].member;
  return 0;
}

void zel_mark_descendants(struct zel_process_row* rows, size_t count) {
  int sorted = 1;
  for (size_t i = 1; i < count && sorted; ++i) sorted = rows[i - 1].pid < rows[i].pid;
  /* Until a round marks nothing new: a child listed before its parent is marked a round later. */
  for (int grew = 1; grew;) {
    grew = 0;
    for (size_t i = 0; i < count; ++i) {
      struct zel_process_row* row = &rows[i];
      if (!row->member && row->parent != row->pid && is_member(rows, count, sorted, row->parent)) row->member = grew = 1;
    }
  }
}
