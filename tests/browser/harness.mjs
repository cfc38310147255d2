// Fixtures for the page tests: the real program, fake engines, a headless Chromium.
// Every process is started here, stopped by its PID, and every wait has a deadline.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const programPath = process.env.QARO_BIN || path.join(repoRoot, 'build/release/src/qaro-connect');
export const fakeEnginePath = process.env.FAKE_ENGINE || path.join(repoRoot, 'build/release/tests/support/fake-engine');
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const START_LIMIT_MS = 15000;
const STOP_LIMIT_MS = 5000;

export function tempDir(prefix = 'qaro-page-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Lines of a child's stream, with a bounded wait for the next line that matches.
class LineWatch {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      rest += text;
      const parts = rest.split('\n');
      rest = parts.pop();
      for (const line of parts) this.push(line);
    });
    stream.on('end', () => {
      if (rest) this.push(rest);
      this.ended = true;
      for (const w of this.waiters.splice(0)) w.check();
    });
  }

  push(line) {
    this.lines.push(line);
    for (const w of [...this.waiters]) w.check();
  }

  // Resolves with the match of the first line (from `from` on) that matches `re`.
  waitFor(re, limitMs, what, from = 0) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          for (let i = from; i < this.lines.length; i++) {
            const m = re.exec(this.lines[i]);
            if (m) return done(() => resolve(m));
          }
          if (this.ended) done(() => reject(new Error(`${what}: stream ended; saw:\n${this.lines.join('\n')}`)));
        },
      };
      const timer = setTimeout(
        () => done(() => reject(new Error(`${what}: nothing within ${limitMs} ms; saw:\n${this.lines.join('\n')}`))),
        limitMs,
      );
      const done = (settle) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
        settle();
      };
      this.waiters.push(waiter);
      waiter.check();
    });
  }
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stopChild(child) {
  if (!child || exited(child)) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), STOP_LIMIT_MS); });
  if ((await Promise.race([gone, late])) === 'late' && !exited(child)) {
    process.kill(child.pid, 'SIGKILL');
    await gone;
  }
  clearTimeout(timer);
}

// A fake-engine process serving `count` engines; `ports` are theirs.
export async function startFakeEngine({ count = 1, models, ollama = false, delayMs, chatFile, reportCloses = false } = {}) {
  const args = ['--count', String(count)];
  if (models) args.push('--models', models.join(','));
  if (ollama) args.push('--ollama');
  if (delayMs !== undefined) args.push('--delay-ms', String(delayMs));
  if (chatFile) args.push('--chat-file', chatFile);
  if (reportCloses) args.push('--report-closes');
  // stdin stays open as a pipe: if this test process dies, the engine sees its end and exits.
  const child = spawn(fakeEnginePath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = new LineWatch(child.stdout);
  const ports = [];
  for (let i = 0; i < count; i++) {
    const m = await out.waitFor(/^(\d+)$/, START_LIMIT_MS, 'fake-engine port', i);
    ports.push(Number(m[1]));
  }
  return {
    pid: child.pid,
    ports,
    // Resolves once the engine has seen a client leave in the middle of a reply on `port`.
    sawClientClose: (port, limitMs = 10000) =>
      out.waitFor(new RegExp(`^closed ${port}$`), limitMs, `client close on ${port}`),
    stop: () => stopChild(child),
  };
}

// An engines file entry for an engine answering on `port`.
export function engineEntry(id, port, extra = {}) {
  return { id, name: extra.name ?? id, base_url: `http://127.0.0.1:${port}/v1`, port, ...extra };
}

export function writeEnginesFile(file, entries) {
  fs.writeFileSync(file, JSON.stringify({ engines: entries }));
}

// The program in serve mode on a system-chosen port, with its own engines file and a PATH
// holding only `binDir`, so no real "ollama" is ever found or launched.
export async function startProgram({ configFile, binDir, port = 0 }) {
  const env = { PATH: binDir, QARO_LOCAL_CONFIG: configFile };
  const child = spawn(programPath, ['-no-browser', '-relay-url=', '-port', String(port)], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const err = new LineWatch(child.stderr);
  const m = await err.waitFor(/Local UI fallback: (http:\/\/127\.0\.0\.1:(\d+)\/)/, START_LIMIT_MS, 'program banner');
  return { pid: child.pid, url: m[1], port: Number(m[2]), stop: () => stopChild(child) };
}

export async function launchBrowser(chromium) {
  const profile = tempDir('qaro-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// An SSE body for the fake engine: `pieces` joined by the chunk border mark.
export function writeChatFile(file, pieces) {
  for (const p of pieces) {
    if (Buffer.from(p).includes(0x0c)) throw new Error('a piece may not hold a form feed');
  }
  fs.writeFileSync(file, Buffer.concat(pieces.map((p, i) => Buffer.concat([i ? Buffer.from([0x0c]) : Buffer.alloc(0), Buffer.from(p)]))));
}

export const delta = (text, space = true) =>
  `data:${space ? ' ' : ''}${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`;
