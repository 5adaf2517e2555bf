// Compiles every source and header of the named folders alone, syntax only, and names each one that does not
// compile so. The build hides a missing #include twice over: a unity batch compiles a file after the files before
// it in its batch, and the test programs start from a precompiled header that holds the test frameworks and much
// of the standard library. Here each .cc and .c file is compiled by itself with its own compile command from the
// build folder's compile_commands.json, without any forced include (-include, which is how the precompiled header
// comes in); each header is compiled as the one line `#include "header"` with the command of a source that
// includes it (the source of its own name first, then one of its folder, then any other, through other headers
// where no source includes it directly).
//
//   node tools/includes_check.mjs [--jobs N] BUILD_DIR SOURCE_DIR FOLDER...
//
// FOLDER is a folder of SOURCE_DIR (src, tests, bench). A file that no command of the build compiles, directly or
// through a header it is included by, is skipped and named: a benchmark where the build leaves them out, a
// fixture of a checker's own test. Files the build makes (unity batches, generated tables) lie in the build folder
// and are not checked. Exits 1 when a file does not compile alone, 2 on a usage error.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { basename, dirname, extname, isAbsolute, join, relative, resolve, sep } from 'node:path';

const SOURCE_EXTENSIONS = new Set(['.cc', '.c', '.cpp', '.cxx']);
const CHECKED_EXTENSIONS = new Set(['.h', '.cc', '.c']);

function usage(message) {
  console.error(`includes_check: ${message}`);
  console.error('usage: node tools/includes_check.mjs [--jobs N] BUILD_DIR SOURCE_DIR FOLDER...');
  process.exit(2);
}

/** The words of a command line as a POSIX shell splits them (compile_commands.json's "command"). */
export function shellWords(command) {
  const words = [];
  let word = null;
  for (let i = 0; i < command.length; ) {
    const c = command[i];
    if (c === ' ' || c === '\t' || c === '\n') {
      if (word !== null) words.push(word);
      word = null;
      i++;
      continue;
    }
    word ??= '';
    if (c === '\\') {
      word += command[i + 1] ?? '';
      i += 2;
    } else if (c === "'") {
      const end = command.indexOf("'", i + 1);
      if (end < 0) throw new Error(`unbalanced quote in: ${command}`);
      word += command.slice(i + 1, end);
      i = end + 1;
    } else if (c === '"') {
      for (i++; i < command.length && command[i] !== '"'; i++) {
        if (command[i] === '\\' && '"\\$`\n'.includes(command[i + 1])) i++;
        word += command[i];
      }
      if (i >= command.length) throw new Error(`unbalanced quote in: ${command}`);
      i++;
    } else {
      word += c;
      i++;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// Options that name an output, a dependency file or a forced include, each with its value; dropped with it.
const DROPPED_WITH_VALUE = new Set(['-o', '-include', '-MF', '-MT', '-MQ']);
const DROPPED = new Set(['-c', '-MD', '-MMD', '-Winvalid-pch']);

/** The compiler and the options of an entry (for FILE, which it compiles or includes), without its output, its
 * input and any forced include. */
function commandOf(entry, file) {
  const words = entry.arguments ?? shellWords(entry.command);
  const input = resolve(entry.directory, entry.file);
  const options = [];
  for (let i = 1; i < words.length; i++) {
    const word = words[i];
    if (DROPPED_WITH_VALUE.has(word)) i++;
    else if (!DROPPED.has(word) && resolve(entry.directory, word) !== input) options.push(word);
  }
  const includeDirs = [];
  for (let i = 0; i < options.length; i++) {
    const flag = ['-isystem', '-iquote', '-I'].find((prefix) => options[i].startsWith(prefix));
    if (!flag) continue;
    const value = options[i] === flag ? options[++i] : options[i].slice(flag.length);
    includeDirs.push(resolve(entry.directory, value));
  }
  return { compiler: words[0], options, directory: entry.directory, language: extname(file) === '.c' ? 'c' : 'c++', includeDirs };
}

function walk(folder, out) {
  for (const item of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, item.name);
    if (item.isDirectory()) walk(path, out);
    else if (CHECKED_EXTENSIONS.has(extname(item.name))) out.push(path);
  }
  return out;
}

function quotedIncludes(file) {
  const names = [];
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const match = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
    if (match) names.push(match[1]);
  }
  return names;
}

function run({ compiler, options, directory }, args, input) {
  return new Promise((done) => {
    const child = spawn(compiler, [...options, ...args], { cwd: directory, stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('error', (error) => done({ ok: false, output: String(error) }));
    child.on('close', (status) => done({ ok: status === 0, output }));
    child.stdin.end(input ?? '');
  });
}

async function main(argv) {
  let jobs = availableParallelism();
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--jobs') jobs = Number(argv[++i]);
    else positional.push(argv[i]);
  }
  if (!(jobs >= 1) || positional.length < 3) usage('a build folder, a source folder and at least one folder to check');
  const [buildDir, sourceDir] = positional.slice(0, 2).map((path) => resolve(path));
  const folders = positional.slice(2);
  const database = join(buildDir, 'compile_commands.json');
  if (!existsSync(database)) usage(`no ${database}: configure the build first`);
  const roots = folders.map((folder) => resolve(sourceDir, folder));
  const inRoots = (file) => roots.some((root) => file.startsWith(root + sep));

  // The command of each source of the folders: its own entry, or that of the unity batch that includes it.
  const commands = new Map();
  for (const entry of JSON.parse(readFileSync(database, 'utf8'))) {
    const file = resolve(entry.directory, entry.file);
    if (inRoots(file)) {
      if (!commands.has(file)) commands.set(file, commandOf(entry, file));
      continue;
    }
    if (!existsSync(file)) continue;
    for (const name of quotedIncludes(file)) {
      if (!isAbsolute(name) || !SOURCE_EXTENSIONS.has(extname(name)) || !inRoots(name)) continue;
      if (!commands.has(name)) commands.set(name, commandOf(entry, name));
    }
  }
  const allIncludeDirs = [...new Set([...commands.values()].flatMap((command) => command.includeDirs))];

  // Who includes each header, to lend it a command.
  const files = roots.flatMap((root) => (existsSync(root) ? walk(root, []) : [])).sort();
  const includers = new Map();
  for (const file of files) {
    const search = [dirname(file), ...(commands.get(file)?.includeDirs ?? allIncludeDirs)];
    for (const name of quotedIncludes(file)) {
      const found = search.map((dir) => resolve(dir, name)).find((path) => existsSync(path));
      if (!found || !inRoots(found) || found === file) continue;
      if (!includers.has(found)) includers.set(found, []);
      includers.get(found).push(file);
    }
  }
  const stem = (file) => join(dirname(file), basename(file, extname(file)));
  const rank = (header, file) => (stem(file) === stem(header) ? 0 : dirname(file) === dirname(header) ? 1 : 2);
  const headerCommand = (header) => {
    const seen = new Set([header]);
    for (let wave = [header]; wave.length > 0; ) {
      const next = [];
      for (const file of wave) {
        const by = (includers.get(file) ?? []).filter((includer) => !seen.has(includer));
        by.sort((a, b) => rank(file, a) - rank(file, b) || (a < b ? -1 : 1));
        const source = by.find((includer) => commands.has(includer));
        if (source) return commands.get(source);
        for (const includer of by) seen.add(includer), next.push(includer);
      }
      wave = next;
    }
    // A header nothing compiled includes yet takes the command of a source of its folder.
    const neighbour = files.find((file) => dirname(file) === dirname(header) && commands.has(file));
    return neighbour ? commands.get(neighbour) : undefined;
  };

  const work = [];
  const skipped = [];
  for (const file of files) {
    const command = extname(file) === '.h' ? headerCommand(file) : commands.get(file);
    if (!command) skipped.push(file);
    else if (extname(file) === '.h')
      work.push({ file, command, args: ['-x', command.language, '-fsyntax-only', '-'], input: `#include "${file}"\n` });
    else work.push({ file, command, args: ['-fsyntax-only', file] });
  }

  const started = Date.now();
  const failed = [];
  let next = 0;
  const worker = async () => {
    while (next < work.length) {
      const item = work[next++];
      const { ok, output } = await run(item.command, item.args, item.input);
      if (!ok) {
        failed.push(item.file);
        process.stdout.write(`--- ${relative(sourceDir, item.file)} does not compile alone:\n${output}`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(jobs, work.length) }, worker));
  const seconds = ((Date.now() - started) / 1000).toFixed(0);

  const named = (list) => list.map((file) => `\n  ${relative(sourceDir, file)}`).join('');
  if (skipped.length > 0)
    console.log(`includes_check: ${skipped.length} files no command of the build compiles were skipped:${named(skipped)}`);
  if (failed.length > 0) {
    console.log(`${failed.length} of ${work.length} files do not compile alone:${named(failed.sort())}`);
    return 1;
  }
  console.log(`includes_check: all ${work.length} files compile alone (${jobs} jobs, ${seconds} s)`);
  return 0;
}

process.exitCode = await main(process.argv.slice(2));
