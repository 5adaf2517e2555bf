// The check of calls (tools/calls_check.mjs) over the fixture in calls/: it must name every line that ends with
// "planted: CALL" with its file, its line (or the next, for a call written over two) and the call (or one of the
// calls "A|B", as the compiler may call what an inline function calls instead), and nothing else.
//
//   node calls_check_test.mjs OBJECTS FIXTURE_DIR

import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const [objects, fixture] = process.argv.slice(2);
const check = fileURLToPath(new URL('../../tools/calls_check.mjs', import.meta.url));
const ran = spawnSync(process.execPath, [check, objects, fixture, 'os'], { encoding: 'utf8' });
const named = [...ran.stderr.matchAll(/^ {2}(\S+):(\d+): (.+) is a file system or process call outside os$/gm)].map(
  ([, file, line, call]) => ({ file, line: Number(line), call }),
);

const planted = [];
for (const entry of readdirSync(fixture, { recursive: true })) {
  if (!entry.endsWith('.cc')) continue;
  readFileSync(join(fixture, entry), 'utf8')
    .split('\n')
    .forEach((text, i) => {
      const mark = /planted: (\S+)$/.exec(text);
      if (mark) planted.push({ file: relative(fixture, join(fixture, entry)), line: i + 1, call: mark[1] });
    });
}

const matches = (fault, plant) =>
  fault.file === plant.file &&
  fault.line >= plant.line &&
  fault.line <= plant.line + 1 &&
  plant.call.split('|').some((call) => fault.call.startsWith(call));
const missed = planted.filter((plant) => !named.some((fault) => matches(fault, plant)));
const extra = named.filter((fault) => !planted.some((plant) => matches(fault, plant)));
if (ran.status !== 1 || missed.length > 0 || extra.length > 0 || planted.length === 0) {
  console.error(`the check ended with ${ran.status}; its output:\n${ran.stdout}${ran.stderr}`);
  for (const plant of missed) console.error(`not named: ${plant.file}:${plant.line}: ${plant.call}`);
  for (const fault of extra) console.error(`named but not planted: ${fault.file}:${fault.line}: ${fault.call}`);
  process.exit(1);
}
console.log(`each of the ${planted.length} planted calls is named, and nothing else`);
