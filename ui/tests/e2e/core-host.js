// The real core behind the page: the demo platform (a stand-in for the maker's platform on loopback, with its
// demo account and signed releases) and one `zel-core-host` process talking to it, each in a temp folder of its
// own. The page's bridge is bound to the host's JSON lines through a Playwright binding, so the page runs exactly
// as it does in the window: the same wire out, the same deliveries in.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const UI_ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const BUILD_DIR = resolve(process.env.ZEL_BUILD_DIR ?? join(UI_ROOT, '..', 'build'));
const DEMO_PLATFORM = join(BUILD_DIR, 'zel-demo-platform');
const CORE_HOST = join(BUILD_DIR, 'src', 'lib', 'zel-core-host');

/** Resolves with the first line of the child's standard output that starts with `prefix`; rejects when the child ends
 * first. A start-up that never finishes is ended by the hook's own time limit. */
function lineFrom(child, prefix, what, errors) {
  return new Promise((resolve, reject) => {
    // Closing a line reader would pause the stream that the output's collector reads as well.
    const lines = createInterface({ input: child.stdout });
    const seen = (line) => {
      if (line.startsWith(prefix)) finish(null, line);
    };
    const finish = (error, line) => {
      lines.off('line', seen);
      child.off('exit', ended);
      if (error) reject(error);
      else resolve(line);
    };
    const ended = () => finish(new Error(`${what} ended: ${errors.join('\n')}`));
    lines.on('line', seen);
    child.once('exit', ended);
  });
}

function requireProgram(path) {
  if (!existsSync(path)) throw new Error(`${path} is missing: build zel-core-host and zel-demo-platform first`);
}

/** Collects a child's output, so a failure can show what the program said. */
function collect(child, stream) {
  const lines = [];
  createInterface({ input: child[stream] }).on('line', (line) => lines.push(line));
  return lines;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  await exited;
}

/**
 * Starts the demo platform in a fresh folder and waits until it wrote the launcher's configuration. Answers the
 * platform (`folder`, `account`, `config`, `dota2(start|stop)`, `log`, `stop()`).
 */
/** The demo platform on loopback; `buildSize` ("96M") publishes a build padded to that size. */
export async function startDemoPlatform({ buildSize } = {}) {
  requireProgram(DEMO_PLATFORM);
  const folder = await mkdtemp(join(tmpdir(), 'zel-e2e-platform-'));
  const args = ['serve', '--folder', folder, ...(buildSize ? ['--build-size', buildSize] : [])];
  const child = spawn(DEMO_PLATFORM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = collect(child, 'stdout');
  const errors = collect(child, 'stderr');
  const configFile = join(folder, 'launcher.json');
  try {
    // The platform says where it serves once its configuration for the launcher is written.
    await lineFrom(child, 'demo platform: ', 'the demo platform', errors);
  } catch (error) {
    await stopChild(child);
    throw error;
  }
  const config = JSON.parse(await readFile(configFile, 'utf8'));
  const state = JSON.parse(await readFile(join(folder, 'state.json'), 'utf8'));
  const dota2 = async (word) => {
    const control = spawn(DEMO_PLATFORM, ['dota2', word, '--folder', folder], { stdio: ['ignore', 'pipe', 'inherit'] });
    const output = collect(control, 'stdout');
    const [code] = await once(control, 'exit');
    if (code !== 0) throw new Error(`dota2 ${word} failed`);
    return output.join('\n');
  };
  return {
    folder,
    config,
    account: { email: state.email, password: state.password },
    log,
    dota2,
    async stop() {
      await stopChild(child);
      await rm(folder, { recursive: true, force: true });
    },
  };
}

/** The host's configuration for the demo platform: its address, authority, release source and trusted build. */
export function hostConfigFor(platformConfig) {
  // The launcher's configuration carries the catalog as its text.
  const build = JSON.parse(platformConfig.catalog).products[0].builds[0];
  return {
    platformBase: platformConfig.platformBase,
    caFile: platformConfig.caFile,
    feedUrl: platformConfig.feedUrl,
    artifactBaseUrl: platformConfig.artifactBaseUrl,
    artifactPublicKey: platformConfig.artifactPublicKey,
    manifestPublicKey: platformConfig.manifestKeyPoint,
    manifestKeyId: platformConfig.manifestKeyId,
    officialBuild: {
      buildVersion: build.buildVersion,
      executableSha256: build.executableSha256,
      sourceRevision: build.overlayGitSha,
    },
  };
}

/** The pids of the processes this run sees whose kernel name is the game's, as the core looks for it. */
async function gameProcesses() {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    const name = await readFile(`/proc/${entry}/comm`, 'utf8').catch(() => '');
    if (/^dota2(\.exe)?$/i.test(name.trim())) found.push(Number(entry));
  }
  return found;
}

/** Refuses to go on where the host would see a game that is not the test's own: a run outside a process list of its
 * own (where the machine forbids PID namespaces) while the player's game, or the demo's, runs. */
async function requireNoOutsideGame() {
  if (process.env.ZEL_PRIVATE_PIDS === '1') return;
  const games = await gameProcesses();
  if (games.length > 0) {
    throw new Error(
      `a process named like the game runs (pid ${games.join(', ')}), and these tests have no process list of their ` +
        'own here (npm run test:e2e makes one where the machine allows PID namespaces): end it and run them again',
    );
  }
}

/**
 * Starts `zel-core-host` against the platform with a home of its own. Answers the host: `call(cmd, args)` (the
 * whole answer line), `onChannel(id, push)`, `home`, `dataFolder`, `errors`, `stop()`.
 */
export async function startCoreHost(platform) {
  requireProgram(CORE_HOST);
  await requireNoOutsideGame();
  const home = await mkdtemp(join(tmpdir(), 'zel-e2e-home-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
  };
  for (const folder of ['data', 'config', 'cache', 'state']) await mkdir(join(home, folder), { recursive: true });
  const configFile = join(home, 'host.json');
  await writeFile(configFile, JSON.stringify(hostConfigFor(platform.config)));
  const child = spawn(CORE_HOST, ['--config', configFile], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = collect(child, 'stderr');

  const waiting = new Map();
  const channels = new Map();
  let nextId = 0;
  let ended = null;
  createInterface({ input: child.stdout }).on('line', (text) => {
    const line = JSON.parse(text);
    if (Object.hasOwn(line, 'channel')) {
      channels.get(line.channel)?.({ index: line.index, message: line.message });
      return;
    }
    const settle = waiting.get(line.id);
    waiting.delete(line.id);
    settle?.(line);
  });
  child.on('exit', (code, signal) => {
    ended = `zel-core-host ended (${code ?? signal}): ${errors.join('\n')}`;
    for (const settle of waiting.values()) settle({ ok: false, error: ended });
    waiting.clear();
  });

  return {
    home,
    dataFolder: join(home, 'data', 'gg.corvane.launcher'),
    errors,
    /** Sends one call; settles with its answer line ({ok, value} or {ok, error}). */
    call(cmd, args = {}) {
      if (ended) return Promise.resolve({ ok: false, error: ended });
      const id = ++nextId;
      const answer = new Promise((settle) => waiting.set(id, settle));
      child.stdin.write(`${JSON.stringify({ id, cmd, args, label: 'launcher' })}\n`);
      return answer;
    },
    onChannel(id, push) {
      channels.set(id, push);
    },
    async stop() {
      if (!ended) {
        // The end of input ends the host once every call was answered; calls still unanswered are cut short.
        if (waiting.size > 0) {
          await stopChild(child);
        } else {
          const exited = once(child, 'exit');
          child.stdin.end();
          await exited;
        }
      }
      await rm(home, { recursive: true, force: true });
    },
  };
}

const CHANNEL_PREFIX = '__CHANNEL__:';

// The launcher's own update is a service of the window, which the host has not: the host refuses its status
// read, and the page would hold everything behind a failed update. The binding answers for the window that the
// launcher's update is switched off, as a launcher without an update feed does; every other window command goes
// to the host and gets its refusal.
const WINDOW_ANSWERS = { launcher_update_status: { status: 'disabled' } };

// The channel ids a call's arguments carry, wherever the argument sits.
function channelIds(value, found = []) {
  if (typeof value === 'string' && value.startsWith(CHANNEL_PREFIX)) found.push(Number(value.slice(CHANNEL_PREFIX.length)));
  else if (Array.isArray(value)) value.forEach((item) => channelIds(item, found));
  else if (value && typeof value === 'object') Object.values(value).forEach((item) => channelIds(item, found));
  return found;
}

/**
 * Binds the context's pages to the host: `window.webkit.messageHandlers.zel.postMessage(text)` goes to the host
 * as one line, its answer comes back as the wire's envelope, and each push on a channel the page opened is handed
 * to the page's `__zelDeliver`, in order. `host.calls` keeps every command the page sent, with the moments (one
 * count for all) it was sent and answered.
 */
export async function bindToHost(context, host) {
  host.calls = [];
  // One count over every send and answer, so a test can tell which calls were sent after another was answered.
  let moments = 0;
  await context.exposeBinding('__zelCoreHost', async ({ page }, text) => {
    const request = JSON.parse(text);
    if (request?.v !== 1 || typeof request.cmd !== 'string') return JSON.stringify({ ok: false, error: 'malformed request' });
    const call = { cmd: request.cmd, args: request.args, sent: ++moments };
    host.calls.push(call);
    let delivered = Promise.resolve();
    for (const id of channelIds(request.args)) {
      host.onChannel(id, (record) => {
        delivered = delivered
          .then(() => page.evaluate(([channel, body]) => window.__zelDeliver(channel, body), [id, JSON.stringify(record)]))
          .catch(() => {});
      });
    }
    const line = Object.hasOwn(WINDOW_ANSWERS, request.cmd)
      ? { ok: true, value: WINDOW_ANSWERS[request.cmd] }
      : await host.call(request.cmd, request.args ?? {});
    call.answer = line;
    call.answered = ++moments;
    return JSON.stringify(line.ok ? { ok: true, value: line.value ?? null } : { ok: false, error: line.error });
  });
  await context.addInitScript(() => {
    window.webkit = { messageHandlers: { zel: { postMessage: (text) => window.__zelCoreHost(text) } } };
  });
}
