// The console page in headless Chromium, served by the real program, talking to fake engines.
// The program probes the built-in engine ports too; these tests assume nothing real answers
// on 1234, 8000, 8080, 8081 or 11434.
//   SCREENSHOTS=dir  also saves screenshots of the main states into dir
//   BENCH=1          repeats the 1 MB stream and reports its figures
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import * as h from './harness.mjs';

const WAIT_MS = 10000;
const VERSION = '0.1.0-phase1';
const BUILT_IN = ['LM Studio', 'vLLM', 'OpenAI-compatible :8080', 'OpenAI-compatible :8081', 'Ollama'];
const SHOTS = process.env.SCREENSHOTS ? path.resolve(process.env.SCREENSHOTS) : null;
const BENCH = process.env.BENCH === '1';

let work, binDir, configFile, program, browser;

before(async () => {
  work = h.tempDir();
  binDir = path.join(work, 'bin');
  fs.mkdirSync(binDir);
  configFile = path.join(work, 'engines.json');
  h.writeEnginesFile(configFile, []);
  program = await h.startProgram({ configFile, binDir });
  browser = await h.launchBrowser(chromium);
  browser.context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// ---- helpers ----

async function fakeEngine(t, options) {
  const engine = await h.startFakeEngine(options);
  t.after(() => engine.stop());
  return engine;
}

function chatFile(name, pieces) {
  const file = path.join(work, name);
  h.writeChatFile(file, pieces);
  return file;
}

const rendered = (page) =>
  page.waitForFunction(() => ['LOCAL READY', 'NO ENGINE', 'OFFLINE'].includes(document.getElementById('conn-pill').textContent));

// Writes the engines file, opens the console and waits for its first render.
async function openConsole(t, entries, { url = program.url, viewport } = {}) {
  h.writeEnginesFile(configFile, entries);
  const page = await browser.context.newPage();
  t.after(() => page.close());
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(url);
  await rendered(page);
  return page;
}

async function rescan(page) {
  await page.evaluate(() => { document.getElementById('conn-pill').textContent = ''; });
  await page.click('#rescan');
  await rendered(page);
}

const text = (page, selector) => page.textContent(selector);
const options = (page, selector) =>
  page.$$eval(`${selector} option`, (list) => list.map((o) => [o.value, o.textContent]));
const value = (page, selector) => page.inputValue(selector);

const cards = (page) =>
  page.$$eval('#engines-grid article', (list) =>
    list.map((c) => ({
      name: c.querySelector('h3').textContent,
      tag: c.querySelector('.tag').textContent,
      chips: [...c.querySelectorAll('.chip')].map((x) => x.textContent),
      hints: [...c.querySelectorAll('.hint')].map((x) => x.textContent),
      action: c.querySelector('.act').textContent,
    })),
  );

const card = (page, name) =>
  page.locator('#engines-grid article').filter({ has: page.getByRole('heading', { name, exact: true }) });

const chatEnded = (page) =>
  page.waitForFunction(() => /^(Done|Failed|Stopped)/.test(document.getElementById('chat-status').textContent));

async function chatOutcome(page) {
  return page.evaluate(() => ({
    answer: document.getElementById('answer').textContent,
    answerClass: document.getElementById('answer').className,
    status: document.getElementById('chat-status').textContent,
    send: [document.getElementById('send').disabled, document.getElementById('send').textContent],
    stopHidden: document.getElementById('stop').hidden,
  }));
}

// Sends the prompt and returns the page's request and what the page shows at the end.
async function sendPrompt(page, prompt, key) {
  await page.fill('#prompt', prompt);
  const request = page.waitForRequest((r) => r.url().endsWith('/api/chat'));
  if (key) await page.press('#prompt', key);
  else await page.click('#send');
  const seen = await request;
  await chatEnded(page);
  return { request: seen, ...(await chatOutcome(page)) };
}

const REST = { send: [false, 'Send to local engine'], stopHidden: true };

// `what`: 'page' (all of it from the top), 'window' (the window's view from the top), or
// a selector of one element.
async function shot(page, name, what = 'page') {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name);
  if (what !== 'page' && what !== 'window') return page.locator(what).screenshot({ path: file });
  await page.evaluate(() => window.scrollTo(0, 0));
  if (what === 'window') return page.screenshot({ path: file });
  // A window as tall as the page, so that everything on it is in view and drawn.
  const size = page.viewportSize();
  await page.setViewportSize({ width: size.width, height: await page.evaluate(() => document.body.scrollHeight) });
  await page.screenshot({ path: file });
  await page.setViewportSize(size);
}

function trackRequests(page) {
  const seen = [];
  page.on('request', (r) => seen.push({ method: r.method(), url: r.url(), headers: r.headers() }));
  return seen;
}

// ---- tests ----

test('the page is one self-contained document carrying this run\'s token and the version', async (t) => {
  const res = await fetch(program.url);
  const body = Buffer.from(await res.arrayBuffer());
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.ok(body.length < 24 * 1024, `page is ${body.length} bytes`);
  t.diagnostic(`page size: ${body.length} bytes`);
  const html = body.toString('utf8');
  assert.doesNotMatch(html, /\{\{(TOKEN|PORT|VERSION)\}\}/);
  assert.equal(html.split(VERSION).length - 1, 2);
  const token = /<meta name="qaro-token" content="([0-9a-f]{48})">/.exec(html)?.[1];
  assert.ok(token, 'token in the meta element');

  h.writeEnginesFile(configFile, []);
  const page = await browser.context.newPage();
  t.after(() => page.close());
  const requests = trackRequests(page);
  await page.goto(program.url);
  await rendered(page);
  const pageToken = await page.getAttribute('meta[name="qaro-token"]', 'content');
  assert.deepEqual(requests.map((r) => `${r.method} ${r.url}`), [`GET ${program.url}`, `GET ${program.url}api/status`]);
  assert.equal(requests[1].headers['x-qaro-token'], pageToken);
  assert.ok(requests.every((r) => !r.url.includes(pageToken)), 'the token never travels in a URL');
  assert.equal(await page.title(), 'QARO Connect — local engine');
});

test('with no engine running: NO ENGINE, every card stopped, nothing to select, nothing sent', async (t) => {
  const page = await openConsole(t, []);
  const requests = trackRequests(page);
  assert.equal(await text(page, '#conn-pill'), 'NO ENGINE');
  assert.equal(await page.getAttribute('#conn-pill', 'class'), 'pill warn');
  assert.equal(await text(page, '#conn-text'), 'No engine answered on the allowed loopback ports.');
  assert.equal(await text(page, '#pair-pill'), 'pairing off');
  assert.deepEqual(await options(page, '#engine-select'), [['', 'Select a running engine']]);
  assert.deepEqual(await options(page, '#model-select'), [['', 'Choose an engine first']]);

  const shown = await cards(page);
  assert.deepEqual(shown.map((c) => c.name), BUILT_IN);
  for (const c of shown) {
    assert.equal(c.tag, 'STOPPED');
    assert.deepEqual(c.chips, []);
    assert.equal(c.action, 'Start it manually, then rescan');
  }
  assert.match(await card(page, 'vLLM').textContent(), /No model list returned/);
  await shot(page, 'console-no-engine.png');

  await page.fill('#prompt', 'hello');
  await page.click('#send');
  assert.equal(await text(page, '#notice'), 'Select a running engine first.');
  assert.equal(await page.getAttribute('#notice', 'class'), 'notice show');
  assert.equal(requests.length, 0, 'nothing is sent');
});

test('one running engine is chosen with its first model; Ctrl/Cmd+Enter streams the answer', async (t) => {
  const engine = await fakeEngine(t, { models: ['qwen-small', 'llama-tiny'] });
  const port = engine.ports[0];
  const page = await openConsole(t, [h.engineEntry('solo', port, { name: 'Solo engine' })]);

  assert.equal(await text(page, '#conn-pill'), 'LOCAL READY');
  assert.equal(await page.getAttribute('#conn-pill', 'class'), 'pill ok');
  assert.equal(await text(page, '#conn-text'), `1 engine(s) detected · ${program.port}`);
  assert.deepEqual(await options(page, '#engine-select'), [['', 'Select a running engine'], ['solo', 'Solo engine']]);
  assert.equal(await value(page, '#engine-select'), 'solo');
  assert.deepEqual(await options(page, '#model-select'), [['qwen-small', 'qwen-small'], ['llama-tiny', 'llama-tiny']]);
  assert.equal(await value(page, '#model-select'), 'qwen-small');
  assert.deepEqual((await cards(page))[0], {
    name: 'Solo engine',
    tag: 'RUNNING',
    chips: ['qwen-small', 'llama-tiny'],
    hints: [`http://127.0.0.1:${port}/v1 · port ${port}`, '2 model(s) ready'],
    action: 'Use this engine',
  });

  await page.press('#prompt', 'Control+Enter');
  assert.equal(await text(page, '#notice'), 'Write a prompt first.');

  assert.equal(await page.isHidden('#stop'), true);
  const token = await page.getAttribute('meta[name="qaro-token"]', 'content');
  for (const key of ['Control+Enter', 'Meta+Enter']) {
    const sent = await sendPrompt(page, '  Say hi \n', key);
    assert.equal(sent.request.headers()['x-qaro-token'], token);
    assert.equal(sent.request.headers()['content-type'], 'application/json');
    assert.equal(
      sent.request.postData(),
      '{"engine_id":"solo","model":"qwen-small","messages":[{"role":"user","content":"Say hi"}],"max_tokens":1024,"temperature":0.7}',
    );
    assert.deepEqual(
      { answer: sent.answer, answerClass: sent.answerClass, status: sent.status, send: sent.send, stopHidden: sent.stopHidden },
      { answer: 'word word word word word ', answerClass: '', status: 'Done · 25 chars · nothing uploaded.', ...REST },
    );
  }
  await shot(page, 'console-answer.png', '#chat');

  await page.click('#clear');
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById('prompt').value,
      document.getElementById('answer').textContent,
      document.getElementById('answer').className,
      document.getElementById('chat-status').textContent,
    ]),
    ['', '', 'muted', 'No request sent.'],
  );
});

test('two running engines: the user chooses; 8 chips of 12 models; an empty model list; a stopped choice is dropped', async (t) => {
  const twelve = Array.from({ length: 12 }, (_, i) => `m${String(i + 1).padStart(2, '0')}`);
  const many = await fakeEngine(t, { models: twelve });
  const bare = await fakeEngine(t, { models: [] });
  const page = await openConsole(t, [
    h.engineEntry('many', many.ports[0], { name: 'Many models' }),
    h.engineEntry('bare', bare.ports[0], { name: 'Bare engine' }),
  ]);
  await shot(page, 'console-engines.png');

  assert.equal(await text(page, '#conn-text'), `2 engine(s) detected · ${program.port}`);
  assert.equal(await value(page, '#engine-select'), '');
  assert.deepEqual(await options(page, '#model-select'), [['', 'Choose an engine first']]);
  const shown = await cards(page);
  const manyCard = shown.find((c) => c.name === 'Many models');
  const bareCard = shown.find((c) => c.name === 'Bare engine');
  assert.deepEqual(manyCard.chips, twelve.slice(0, 8));
  assert.deepEqual(bareCard.chips, []);
  assert.deepEqual(bareCard.hints.slice(1), ['0 model(s) ready']);
  assert.match(await card(page, 'Bare engine').textContent(), /No model list returned/);

  await page.selectOption('#engine-select', 'many');
  assert.deepEqual((await options(page, '#model-select')).map(([v]) => v), twelve);
  assert.equal(await value(page, '#model-select'), 'm01');
  await page.selectOption('#model-select', 'm07');
  await rescan(page);
  assert.equal(await value(page, '#engine-select'), 'many', 'a rescan keeps the choice');
  assert.equal(await value(page, '#model-select'), 'm07');

  await card(page, 'Bare engine').getByRole('button', { name: 'Use this engine' }).click();
  assert.equal(await value(page, '#engine-select'), 'bare');
  assert.deepEqual(await options(page, '#model-select'), [['', 'No models listed']]);
  // Scrolled to the chat section: its top under the header, or as far as the page goes.
  await page.waitForFunction(() => {
    const top = document.getElementById('chat').getBoundingClientRect().top;
    const end = window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1;
    return window.scrollY > 0 && top >= 0 && (top < 100 || end);
  });
  const sent = await sendPrompt(page, 'hello');
  assert.equal(sent.request.postDataJSON().model, '');
  assert.equal(sent.request.postDataJSON().engine_id, 'bare');

  await page.selectOption('#engine-select', 'many');
  await many.stop();
  await rescan(page);
  assert.equal(await value(page, '#engine-select'), 'bare', 'the one engine left running is chosen');
  await bare.stop();
  await rescan(page);
  assert.equal(await text(page, '#conn-pill'), 'NO ENGINE');
  assert.deepEqual(await options(page, '#engine-select'), [['', 'Select a running engine']]);
  assert.deepEqual(await options(page, '#model-select'), [['', 'Choose an engine first']]);
});

test('markup in names, ids, addresses, details and model names is shown as text, never run', async (t) => {
  const models = ['<img src=x onerror=window.__hit=1>', '<script>window.__hit=2</script>'];
  const engine = await fakeEngine(t, { models });
  const id = `id"'<&>`;
  const name = '<img src=x onerror=window.__hit=3>';
  const address = 'http://127.0.0.1:9/<script>window.__hit=4</script>';
  const page = await openConsole(t, [
    h.engineEntry(id, engine.ports[0], { name }),
    { id: 'marked', name: '<b>bold</b>', base_url: address, port: 9 },
  ]);

  const injected = await page.evaluate(
    () => document.querySelectorAll('#engines-grid :is(img,script,b), select :not(option)').length,
  );
  assert.equal(injected, 0);
  const [running, stopped] = await cards(page);
  assert.equal(running.name, name);
  assert.deepEqual(running.chips, models);
  assert.equal(stopped.name, '<b>bold</b>');
  assert.equal(stopped.hints[0], `${address} · port 9`);
  assert.ok(stopped.hints[1].includes('<script>window.__hit=4</script>'), stopped.hints[1]);
  assert.deepEqual((await options(page, '#engine-select'))[1], [id, name]);
  assert.deepEqual(await options(page, '#model-select'), models.map((m) => [m, m]));

  await card(page, name).getByRole('button', { name: 'Use this engine' }).click();
  const sent = await sendPrompt(page, 'hi');
  assert.deepEqual(
    { engine: sent.request.postDataJSON().engine_id, model: sent.request.postDataJSON().model, status: sent.status },
    { engine: id, model: models[0], status: 'Done · 25 chars · nothing uploaded.' },
  );
  assert.equal(await page.evaluate(() => window.__hit), undefined);
});

test('stream lines are read the way the engine sends them', async (t) => {
  const utf8 = Buffer.from(h.delta('héllo 😀'));
  const e = utf8.indexOf(Buffer.from('é'));
  const emoji = utf8.indexOf(Buffer.from('😀'));
  const cases = [
    {
      name: 'data with and without a space, [DONE] either way, noise skipped',
      pieces: [
        h.delta('Hel'),
        h.delta('lo', false).replace(/\n/g, '\r\n'),
        ': a comment\nevent: message\nid: 7\n',
        'data: not json\ndata: {"choices":[]}\ndata: {"choices":[{"delta":{}}]}\ndata: null\n',
        'data: {"choices":[{"delta":{"content":""}}]}\ndata: {"choices":[{"delta":{"content":5}}]}\n',
        'data:[DONE]\n\ndata: [DONE]\n\n',
        h.delta(', world'),
      ],
      answer: 'Hello, world',
      status: 'Done · 12 chars · nothing uploaded.',
    },
    {
      name: 'a data line split across two chunks is joined',
      pieces: ['data: {"choices":[{"delta":{"con', 'tent":"joined"}}]}\n', '\n'],
      answer: 'joined',
      status: 'Done · 6 chars · nothing uploaded.',
    },
    {
      name: 'characters split across chunks are decoded whole; the count is in UTF-16 units',
      pieces: [utf8.subarray(0, e + 1), utf8.subarray(e + 1, emoji + 2), utf8.subarray(emoji + 2)],
      answer: 'héllo 😀',
      status: 'Done · 8 chars · nothing uploaded.',
    },
    {
      name: 'a last line without a newline is dropped',
      pieces: [h.delta('kept'), 'data: {"choices":[{"delta":{"content":" lost"}}]}'],
      answer: 'kept',
      status: 'Done · 4 chars · nothing uploaded.',
    },
    {
      name: 'a stream without text',
      pieces: ['data: [DONE]\n\n'],
      answer: 'The engine returned no text. Check its model and logs.',
      answerClass: 'muted',
      status: 'Done · 0 chars · nothing uploaded.',
    },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async (t) => {
      // The pause keeps each piece a chunk of its own all the way to the page.
      const engine = await fakeEngine(t, { chatFile: chatFile(`stream-${i}.sse`, c.pieces), delayMs: 60 });
      const page = await openConsole(t, [h.engineEntry('sse', engine.ports[0])]);
      const sent = await sendPrompt(page, 'go');
      assert.deepEqual(
        { answer: sent.answer, answerClass: sent.answerClass, status: sent.status, send: sent.send, stopHidden: sent.stopHidden },
        { answer: c.answer, answerClass: c.answerClass ?? '', status: c.status, ...REST },
      );
    });
  }
});

test('Boot requests the launch, tells the user, and shows the engine after the reload', async (t) => {
  const engine = await fakeEngine(t, { models: ['booted-model'] });
  const afterBoot = path.join(work, 'engines-after-boot.json');
  const boot = { name: 'Bootable engine', command: 'boot-engine', args: [afterBoot, configFile], launch_label: 'boot-engine' };
  // "Booting" swaps in an engines file in which the engine answers.
  fs.writeFileSync(path.join(binDir, 'boot-engine'), '#!/bin/sh\nexec /bin/cp "$1" "$2"\n', { mode: 0o755 });
  t.after(() => fs.rmSync(path.join(binDir, 'boot-engine'), { force: true }));
  h.writeEnginesFile(afterBoot, [h.engineEntry('bootable', engine.ports[0], boot)]);

  const page = await openConsole(t, [{ id: 'bootable', base_url: 'http://127.0.0.1:9/v1', port: 9, ...boot }]);
  const requests = trackRequests(page);
  assert.equal((await cards(page))[0].tag, 'STOPPED');
  const launch = page.waitForRequest((r) => r.url().endsWith('/api/launch'));
  await card(page, 'Bootable engine').getByRole('button', { name: 'Boot' }).click();
  assert.equal((await launch).postData(), '{"id":"bootable"}');

  const busy = await page.waitForFunction(() => {
    const box = document.getElementById('notice');
    if (box.textContent !== 'Boot requested. Waiting for the engine to answer…') return null;
    const button = document.querySelector('[data-boot]');
    return { border: getComputedStyle(box).borderTopColor, disabled: button?.disabled, label: button?.textContent };
  });
  assert.deepEqual(await busy.jsonValue(), { border: 'rgb(44, 107, 74)', disabled: true, label: 'Booting…' });

  await page.waitForFunction(() => document.querySelector('#engines-grid .tag')?.textContent === 'RUNNING');
  assert.equal(await value(page, '#engine-select'), 'bootable');
  assert.equal(await value(page, '#model-select'), 'booted-model');
  assert.deepEqual(
    requests.map((r) => r.url.replace(program.url, '/')),
    ['/api/launch', '/api/status'],
    'one reload after the boot, no polling',
  );
  await shot(page, 'console-booted.png');
});

test('a failed Boot shows the reply\'s error and gives the button back', async (t) => {
  const script = path.join(binDir, 'gone-engine');
  fs.writeFileSync(script, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  t.after(() => fs.rmSync(script, { force: true }));
  const page = await openConsole(t, [
    { id: 'vanishing', name: 'Vanishing engine', base_url: 'http://127.0.0.1:9/v1', port: 9, command: 'gone-engine' },
  ]);
  fs.rmSync(script);
  await card(page, 'Vanishing engine').getByRole('button', { name: 'Boot' }).click();
  await page.waitForFunction(() => document.getElementById('notice').textContent.startsWith('Boot failed'));
  assert.equal(await text(page, '#notice'), 'Boot failed: engine is not launchable from QARO Connect; start it manually');
  const button = card(page, 'Vanishing engine').getByRole('button', { name: 'Boot' });
  assert.equal(await button.isEnabled(), true);
});

test('a chat that fails shows the reply\'s error', async (t) => {
  const engine = await fakeEngine(t, {});
  const page = await openConsole(t, [h.engineEntry('short-lived', engine.ports[0])]);
  await engine.stop();
  const sent = await sendPrompt(page, 'anyone there?');
  assert.deepEqual(
    { answer: sent.answer, answerClass: sent.answerClass, status: sent.status, send: sent.send, stopHidden: sent.stopHidden },
    { answer: 'Request failed: selected engine is not running', answerClass: 'muted', status: 'Failed.', ...REST },
  );
});

test('a page left open from an earlier run gets HTTP 403 from every call', async (t) => {
  const engine = await fakeEngine(t, {});
  const earlier = await h.startProgram({ configFile, binDir });
  t.after(() => earlier.stop());
  const page = await openConsole(t, [h.engineEntry('kept', engine.ports[0])], { url: earlier.url });
  await earlier.stop();
  const later = await h.startProgram({ configFile, binDir, port: earlier.port });
  t.after(() => later.stop());
  assert.equal(later.port, earlier.port);

  const sent = await sendPrompt(page, 'still there?');
  assert.equal(sent.answer, 'Request failed: HTTP 403');
  await page.click('#rescan');
  await page.waitForFunction(() => document.getElementById('conn-pill').textContent === 'OFFLINE');
  assert.equal(await page.getAttribute('#conn-pill', 'class'), 'pill warn');
  assert.equal(await text(page, '#conn-text'), 'HTTP 403');
  assert.equal(await text(page, '#notice'), 'Could not read local engine status: HTTP 403');
  assert.equal(await text(page, '#engines-grid'), 'Scanning loopback ports…');
  assert.equal(await value(page, '#engine-select'), 'kept', 'the selects keep their content');

  await page.reload();
  await rendered(page);
  assert.equal(await text(page, '#conn-pill'), 'LOCAL READY');
});

test('Stop ends the stream, keeps the text so far, and the engine sees the connection close', async (t) => {
  const slow = chatFile('slow.sse', [h.delta('first '), h.delta('second')]);
  const engine = await fakeEngine(t, { count: 2, chatFile: slow, delayMs: 60000, reportCloses: true });
  const page = await openConsole(t, [
    h.engineEntry('slow', engine.ports[0], { name: 'Slow engine' }),
    h.engineEntry('other', engine.ports[1], { name: 'Other engine' }),
  ]);
  await page.selectOption('#engine-select', 'slow');
  await page.fill('#prompt', 'take your time');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('answer').textContent === 'first ');
  assert.deepEqual(await chatOutcome(page), {
    answer: 'first ',
    answerClass: '',
    status: 'Streaming from local engine…',
    send: [true, 'Sending…'],
    stopHidden: false,
  });
  await shot(page, 'console-streaming.png');

  await page.click('#stop');
  await chatEnded(page);
  assert.deepEqual(await chatOutcome(page), {
    answer: 'first ',
    answerClass: '',
    status: 'Stopped · 6 chars · nothing uploaded.',
    ...REST,
  });
  await engine.sawClientClose(engine.ports[0]);
});

test('the layout has two columns on wide windows and one at 820 px and below', async (t) => {
  const page = await openConsole(t, []);
  for (const [width, columns] of [[1280, 2], [820, 1], [390, 1]]) {
    await page.setViewportSize({ width, height: 844 });
    const layout = await page.evaluate(() => {
      const lefts = (sel) => new Set([...document.querySelectorAll(sel)].map((e) => Math.round(e.getBoundingClientRect().left))).size;
      return {
        cards: lefts('#engines-grid article'),
        panels: lefts('.panels > .panel'),
        overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      };
    });
    assert.deepEqual(layout, { cards: columns, panels: columns, overflow: false }, `at ${width} px`);
    if (width === 390) await shot(page, 'console-narrow.png', 'window');
  }
});

test('the pair pill shows the code when the status reply carries one', async (t) => {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  let code = 'QA12CD';
  // Only a connected relay gives a pair code; the page's part is to show it.
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), pair_code: code } });
  });
  await page.goto(program.url);
  await rendered(page);
  assert.equal(await text(page, '#pair-pill'), 'PAIR QA12CD');
  assert.equal(await page.getAttribute('#pair-pill', 'class'), 'pill ok');
  assert.equal(await page.getAttribute('#pair-pill', 'title'), 'Enter this code on the public portal pairing page');
  code = '';
  await rescan(page);
  assert.equal(await text(page, '#pair-pill'), 'pairing off');
  assert.equal(await page.getAttribute('#pair-pill', 'class'), 'pill');
});

test('a 1 MB answer in 5,000 events is shown whole', async (t) => {
  const events = 5000;
  const line = (i) => `${String(i).padStart(5, '0')} ${'lorem ipsum dolor sit amet, consectetur adipiscing elit '.repeat(4)}`.slice(0, 199) + '\n';
  const expected = Array.from({ length: events }, (_, i) => line(i)).join('');
  assert.equal(expected.length, 1_000_000);
  const pieces = Array.from({ length: events }, (_, i) => h.delta(line(i)));
  pieces.push('data: [DONE]\n\n');
  const engine = await fakeEngine(t, { chatFile: chatFile('megabyte.sse', pieces) });
  const page = await openConsole(t, [h.engineEntry('big', engine.ports[0])]);

  const rounds = BENCH ? 5 : 1;
  const figures = [];
  for (let round = 0; round < rounds; round++) {
    await page.evaluate(() => {
      performance.clearResourceTimings();
      const status = document.getElementById('chat-status');
      window.__shown = null;
      const watch = new MutationObserver(() => {
        if (!status.textContent.startsWith('Done')) return;
        watch.disconnect();
        // Shown means painted: the frame after the last text went in.
        requestAnimationFrame(() => setTimeout(() => { window.__shown = performance.now(); }, 0));
      });
      watch.observe(status, { childList: true, characterData: true, subtree: true });
    });
    const sent = await sendPrompt(page, 'a long one');
    assert.equal(sent.status, 'Done · 1000000 chars · nothing uploaded.');
    assert.ok((await page.textContent('#answer')) === expected, 'the whole answer is shown');
    await page.waitForFunction(() => window.__shown !== null);
    figures.push(
      await page.evaluate(() => {
        const timing = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/chat')).pop();
        return {
          afterLastByte: window.__shown - timing.responseEnd,
          firstToLast: timing.responseEnd - timing.responseStart,
          total: window.__shown - timing.startTime,
        };
      }),
    );
  }
  const ms = (v) => `${v.toFixed(1)} ms`;
  for (const f of figures) {
    t.diagnostic(`1 MB / 5000 events: shown ${ms(f.afterLastByte)} after the last byte; stream ${ms(f.firstToLast)}; request to shown ${ms(f.total)}`);
  }
  if (BENCH) {
    const sorted = figures.map((f) => f.afterLastByte).sort((a, b) => a - b);
    t.diagnostic(`median after the last byte over ${rounds} rounds: ${ms(sorted[Math.floor(rounds / 2)])}`);
  }
});
