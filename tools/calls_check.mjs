// Holds every file system and process call of the launcher's code to the layer that may make them (src/os/), by
// what the compiled objects call rather than how the source spells it: no alias, macro, pointer, `using`, raw
// syscall() or line break hides a call from the linker's view.
//
//   node tools/calls_check.mjs OBJECTS SOURCE_DIR LAYER
//
// OBJECTS lists one "folder<TAB>object file" line for each object of every library and program under SOURCE_DIR
// (the build writes it). For each object of a folder other than LAYER, each reference to a symbol of the calls below
// (the C library's file system and process calls, std::filesystem's operations and the file streams) is found by
// its relocation and named with the source file and line it comes from: the innermost place under SOURCE_DIR in its
// chain of inlined calls, so that a call inside an inline function of LAYER's headers counts as LAYER's. A C library
// call whose innermost place is a system header is that header's library's own (the standard library waits on an
// atomic through syscall()). A reference from data (a table of function pointers), or from code without line tables,
// is named with the object's sources. Prints every one and exits 1 when there is one, 0 otherwise.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { relative, resolve, sep } from 'node:path';

// The C library's calls that reach files or folders by name or descriptor, or start, signal, wait for or change
// processes. Calls on descriptors that need not be files (read, write, close, fcntl, dup, poll) are left out.
const FILE_SYSTEM_CALLS = [
  'open', 'openat', 'openat2', 'creat', 'fopen', 'freopen', 'fdopen', 'opendir', 'fdopendir', 'readdir', 'readdir_r',
  'scandir', 'scandirat', 'closedir', 'rewinddir', 'seekdir', 'telldir', 'stat', 'lstat', 'fstat', 'fstatat', 'statx',
  'statfs', 'fstatfs', 'statvfs', 'fstatvfs', 'access', 'faccessat', 'faccessat2', 'euidaccess', 'eaccess', 'mkdir',
  'mkdirat', 'mknod', 'mknodat', 'mkfifo', 'mkfifoat', 'rename', 'renameat', 'renameat2', 'unlink', 'unlinkat', 'rmdir',
  'remove', 'link', 'linkat', 'symlink', 'symlinkat', 'readlink', 'readlinkat', 'realpath', 'canonicalize_file_name',
  'chmod', 'fchmod', 'fchmodat', 'lchmod', 'chown', 'fchown', 'fchownat', 'lchown', 'truncate', 'ftruncate',
  'fallocate', 'posix_fallocate', 'fsync', 'fdatasync', 'sync', 'syncfs', 'sync_file_range', 'lseek', 'pread', 'preadv',
  'preadv2', 'pwrite', 'pwritev', 'pwritev2', 'flock', 'lockf', 'getxattr', 'lgetxattr', 'fgetxattr', 'setxattr',
  'lsetxattr', 'fsetxattr', 'removexattr', 'lremovexattr', 'fremovexattr', 'listxattr', 'llistxattr', 'flistxattr',
  'utime', 'utimes', 'futimes', 'lutimes', 'futimesat', 'utimensat', 'futimens', 'mkstemp', 'mkostemp', 'mkstemps',
  'mkostemps', 'mkdtemp', 'mktemp', 'tmpfile', 'tmpnam', 'tempnam', 'name_to_handle_at', 'open_by_handle_at',
  'copy_file_range', 'chdir', 'fchdir', 'chroot', 'getcwd', 'get_current_dir_name', 'getwd', 'inotify_init',
  'inotify_init1', 'inotify_add_watch', 'inotify_rm_watch', 'fanotify_init', 'fanotify_mark', 'mount', 'umount',
  'umount2', 'pivot_root', 'nftw', 'ftw', 'glob',
  // A socket bound or connected by its path is a file system entry.
  'bind', 'connect',
];
const PROCESS_CALLS = [
  'fork', 'vfork', 'clone', 'clone3', 'execve', 'execv', 'execvp', 'execvpe', 'execl', 'execlp', 'execle', 'fexecve',
  'execveat', 'posix_spawn', 'posix_spawnp', 'system', 'popen', 'kill', 'killpg', 'tgkill', 'tkill', 'sigqueue',
  'pidfd_open', 'pidfd_send_signal', 'pidfd_getfd', 'waitpid', 'wait', 'waitid', 'wait3', 'wait4', 'setsid', 'setpgid',
  'setpgrp', 'prctl', 'ptrace', 'process_vm_readv', 'process_vm_writev', 'unshare', 'setns',
  // Any system call at all, by its number.
  'syscall',
];
// The names as the C library exports them: a 64-bit variant, a checked (_FORTIFY_SOURCE) variant.
const C_CALL = new RegExp(`^(?:__)?(${[...FILE_SYSTEM_CALLS, ...PROCESS_CALLS].join('|')})(?:64)?(?:_2|_chk)?$`);
// std::filesystem's operations (a path alone is only text), and the standard file streams' openings (their
// constructors and open(): what they close or destroy was opened there).
const CXX_CALL = /^(?:std::filesystem::(?!(?:__cxx11::)?(?:path|filesystem_error)\b)|std::basic_(?:[io]?fstream|filebuf)<.*>::(?:basic_[io]?fstream|open)$)/;

function run(program, args) {
  return execFileSync(program, args, { encoding: 'utf8', maxBuffer: 1 << 28 });
}

/** The demangled names of `mangled`, in order (one c++filt for all of them). */
function demangle(mangled) {
  if (mangled.length === 0) return [];
  return run('c++filt', mangled).split('\n').slice(0, mangled.length);
}

/** The undefined symbols of an object that name a call of the layer: their mangled names mapped to what they call. */
function layerCalls(object) {
  const undefinedNames = run('nm', ['-u', '--format=posix', object])
    .split('\n')
    .map((line) => line.split(' ')[0])
    .filter(Boolean);
  const names = demangle(undefinedNames);
  const calls = new Map();
  undefinedNames.forEach((mangled, i) => {
    const name = names[i].replace(/\(.*$/, '');
    // Named as a reader knows it: no template arguments, no library version namespace.
    const shown = name.replace(/<.*>/, '').replaceAll('__cxx11::', '');
    if (C_CALL.test(mangled) || CXX_CALL.test(name)) calls.set(mangled, shown);
  });
  return calls;
}

/** Each place in the object that refers to one of `calls`: {section, offset, symbol}. */
function references(object, calls) {
  const found = [];
  let section = null;
  for (const line of run('readelf', ['-rW', object]).split('\n')) {
    const heading = /^Relocation section '\.rela(\S+)'/.exec(line);
    if (heading) {
      section = heading[1];
      continue;
    }
    const fields = line.trim().split(/\s+/);
    // "offset info type value name + addend"
    if (section && fields.length >= 5 && /^[0-9a-f]+$/.test(fields[0]) && calls.has(fields[4])) {
      found.push({ section, offset: `0x${fields[0]}`, symbol: fields[4] });
    }
  }
  return found;
}

/** Each offset of a code section's chain of places, innermost first, through its inlined calls. */
function chains(object, section, offsets) {
  const text = run('addr2line', ['-e', object, '-j', section, '-a', '-i', '-p', ...offsets]);
  const byAddress = [];
  for (const line of text.split('\n')) {
    const first = /^0x[0-9a-f]+: (.*)$/.exec(line);
    const inlined = /^ \(inlined by\) (.*)$/.exec(line);
    const where = (first ?? inlined)?.[1].replace(/ \(discriminator \d+\)$/, '');
    if (first) byAddress.push([]);
    if (where && byAddress.length > 0) byAddress.at(-1).push(where);
  }
  return byAddress;
}

/** The sources an object was compiled from: the file itself, or those a unity batch includes. */
function sourcesOf(object, sourceDir) {
  const unity = /\/Unity\/unity_\d+_(?:c|cxx)\.(?:c|cxx)\.o$/.exec(object);
  if (!unity) return [];
  const batch = readFileSync(object.replace(/\.o$/, ''), 'utf8');
  return [...batch.matchAll(/#include "([^"]+)"/g)].map((m) => relative(sourceDir, m[1]));
}

/**
 * A place as it lies in this checkout. An object the compiler cache made in another checkout of the project (the
 * cache shares objects between checkouts) names that checkout's files: such a place is taken here when its path
 * holds a tail of the source folder's own path (the longest it holds) and the rest names a file here.
 */
function hereIn(sourceDir) {
  const parts = sourceDir.split(sep).filter(Boolean);
  return (where) => {
    if (where.startsWith(sourceDir + sep)) return where;
    for (let i = 0; i < parts.length; i += 1) {
      const tail = `${sep}${parts.slice(i).join(sep)}${sep}`;
      const at = where.indexOf(tail);
      const mapped = sourceDir + sep + where.slice(at + tail.length);
      if (at >= 0 && existsSync(mapped.replace(/:\d+$/, ''))) return mapped;
    }
    return where;
  };
}

function main([objectsFile, sourceDirArgument, layer]) {
  if (!objectsFile || !sourceDirArgument || !layer) {
    console.error('usage: node tools/calls_check.mjs OBJECTS SOURCE_DIR LAYER');
    return 2;
  }
  const sourceDir = resolve(sourceDirArgument);
  const here = hereIn(sourceDir);
  const inLayer = (path) => path.startsWith(`${layer}/`);
  const faults = new Set();
  let objectCount = 0;
  for (const line of readFileSync(objectsFile, 'utf8').split('\n')) {
    const [folder, object] = line.split('\t');
    if (!object || folder === layer || folder.startsWith(`${layer}/`)) continue;
    objectCount += 1;
    const calls = layerCalls(object);
    if (calls.size === 0) continue;
    const bySection = new Map();
    for (const reference of references(object, calls)) {
      if (!bySection.has(reference.section)) bySection.set(reference.section, []);
      bySection.get(reference.section).push(reference);
    }
    for (const [section, found] of bySection) {
      const code = section.startsWith('.text');
      const placed = code ? chains(object, section, found.map((r) => r.offset)) : [];
      found.forEach((reference, i) => {
        const call = calls.get(reference.symbol);
        // Without line tables (a build without debugging information) a place is "??": unknown, never excused.
        const chain = (placed[i] ?? []).filter((where) => !where.startsWith('??')).map(here);
        // A C library call that a system header's own inline code makes (the standard library waiting on an atomic
        // through syscall()) is that library's, as its compiled code is; what the launcher's code calls is judged.
        if (C_CALL.test(reference.symbol) && chain.length > 0 && !chain[0].startsWith(sourceDir + sep)) return;
        const place = chain.find((where) => where.startsWith(sourceDir + sep));
        if (place) {
          const [file, number] = [relative(sourceDir, place.replace(/:\d+$/, '')), place.replace(/^.*:/, '')];
          if (!inLayer(file)) faults.add(`${file}:${number}: ${call} is a file system or process call outside ${layer}`);
        } else {
          const sources = sourcesOf(object, sourceDir).filter((source) => !inLayer(source));
          const from = sources.length > 0 ? `one of ${sources.join(', ')}` : relative(process.cwd(), object);
          faults.add(`${from}: ${call} is a file system or process call outside ${layer} (${code ? 'from code of no source here' : `referred to from ${section}`})`);
        }
      });
    }
  }
  if (faults.size > 0) {
    console.error(`${faults.size} file system or process calls outside ${layer}:\n  ${[...faults].sort().join('\n  ')}`);
    return 1;
  }
  console.log(`No file system or process call outside ${layer}: ${objectCount} objects`);
  return 0;
}

process.exitCode = main(process.argv.slice(2));
