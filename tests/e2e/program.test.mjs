// The real program's window, driven through the web view's DevTools port: the program runs
// in tray mode on an Xvfb desktop of the test's own with trayer as the tray host, a second
// launch opens its window, and the tray menu sends its event to the page.
//
// Environment: MIRELO_EXE, the program; MIRELO_E2E_PACKAGES, see support.mjs.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import { freePort, insertInlineScript, invokeIn, loadPlaywright, poll, stopChild, webViewEnv } from "./support.mjs";

const run = promisify(execFile);
const program = process.env.MIRELO_EXE;

let home = null;
let display = null;
let env = null;
const children = [];
let mirelo = null;
let mireloExit = null;
let output = "";
let browser = null;
let page = null;

// Starts a child whose end the tests can see; every child is ended after the tests, and dies
// with the test runner should that be killed first.
function start(command, args, extraEnv = {}, stdio = ["ignore", "pipe", "pipe"]) {
  const child = spawn("/usr/bin/setpriv", ["--pdeathsig", "KILL", "--", command, ...args], {
    env: { ...process.env, ...extraEnv },
    stdio,
  });
  children.push(child);
  return child;
}

function waitFor(what, probe, options = {}) {
  return poll(what, probe, {
    ...options,
    gone: () => (mireloExit !== null ? `the program ended (${JSON.stringify(mireloExit)})` : null),
    context: () => output,
  });
}

async function logLines() {
  const text = await readFile(join(home, "data", "dev.pelmor.mirelo", "logs", "mirelo.log"), "utf8").catch(() => "");
  return text.split("\n").filter(Boolean).map((line) => line.slice(24));
}

async function xdotool(...args) {
  return (await run("/usr/bin/xdotool", args, { env: { ...process.env, DISPLAY: display } })).stdout;
}

// The program's visible windows: its tray icon, its window, an open menu.
async function visibleWindows() {
  const found = await xdotool("search", "--onlyvisible", "--classname", "mirelo").catch(() => "");
  return found.split("\n").filter(Boolean).length;
}

// trayer sits at the top right of the 1280 × 800 screen and holds our one icon there. The
// keys are typed once the menu shows. Right after a menu closed, Qt lets a click on the icon
// pass without a menu; the click is then made again.
async function trayMenu(...keys) {
  const before = await visibleWindows();
  await waitFor("the tray menu", async () => {
    await xdotool("mousemove", "1268", "16", "click", "3");
    return poll("the menu to show", async () => (await visibleWindows()) > before, { timeout: 1000 }).catch(
      () => false,
    );
  });
  await xdotool("key", ...keys);
}

const invoke = (command, ...args) => invokeIn(page, command, ...args);

before(async () => {
  assert.ok(program, "MIRELO_EXE names the program");
  home = await mkdtemp(join(tmpdir(), "mirelo-e2e-program-"));
  await mkdir(join(home, "run"), { mode: 0o700 });

  // Xvfb picks a free display and tells its number on the descriptor it is given.
  const xvfb = start("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {}, [
    "ignore",
    "ignore",
    "ignore",
    "pipe",
  ]);
  display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.once("exit", () => reject(new Error("Xvfb ended")));
  });
  start("/usr/bin/trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
    "--SetDockType", "false"], { DISPLAY: display });

  const port = await freePort();
  env = { DISPLAY: display, ...webViewEnv(home, join(home, "run"), port) };
  delete process.env.QT_QPA_PLATFORM;
  delete process.env.WAYLAND_DISPLAY;
  mirelo = start(program, [], env);
  for (const stream of [mirelo.stdout, mirelo.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      output += chunk;
    });
  }
  mirelo.once("exit", (code, signal) => {
    mireloExit = { code, signal };
  });
  await waitFor("the start line", async () => (await logLines()).length > 0);
  await waitFor("the tray icon", async () => (await visibleWindows()) === 1);

  // A second launch hands over and the first opens its window.
  const second = start(program, ["--autostart"], env);
  const secondCode = await new Promise((resolve) => second.once("exit", resolve));
  assert.equal(secondCode, 0);

  const endpoint = `http://127.0.0.1:${port}`;
  await waitFor("the DevTools endpoint", async () => (await fetch(`${endpoint}/json/version`)).ok);
  const { chromium } = await loadPlaywright();
  browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
  page = await waitFor("the page", async () =>
    browser.contexts().flatMap((context) => context.pages()).find((p) => p.url().startsWith("mirelo://app/")));
  await page.waitForFunction(() => typeof window.mirelo?.invoke === "function", null, { polling: 100, timeout: 30_000 });
});

after(async () => {
  await browser?.close().catch(() => {});
  for (const child of children.reverse()) {
    await stopChild(child);
  }
  if (home !== null) {
    await rm(home, { recursive: true, force: true });
  }
});

test("the window shows the embedded page", async () => {
  const facts = await page.evaluate(() => ({
    url: location.href,
    title: document.title,
    policy: document.head.firstElementChild.getAttribute("http-equiv"),
  }));
  assert.deepEqual(facts, { url: "mirelo://app/index.html", title: "岚栖", policy: "Content-Security-Policy" });
});

test("app_info answers the running version, in field order", async () => {
  assert.deepEqual(await invoke("app_info"), {
    ok: true,
    value: { version: "0.3.0", update_host: "updates.pelmor.dev" },
  });
  const keys = await page.evaluate(() => window.mirelo.invoke("app_info").then(Object.keys));
  assert.deepEqual(keys, ["version", "update_host"]);
});

test("a name that is none of the program's commands is rejected by the shell", async () => {
  assert.deepEqual(await invoke("nope"), { ok: false, error: "Command nope not found", type: "string" });
  assert.deepEqual(await invoke("App_info"), { ok: false, error: "Command App_info not found", type: "string" });
});

test("a page argument missing or of the wrong type gives the argument error", async () => {
  assert.deepEqual(await invoke("edge_unpair"), {
    ok: false,
    error: "invalid args `phoneId` for command `edge_unpair`: command edge_unpair missing required key phoneId",
    type: "string",
  });
  assert.deepEqual(await invoke("edge_unpair", { phoneId: 5 }), {
    ok: false,
    error: "invalid args `phoneId` for command `edge_unpair`: invalid type: integer `5`, expected a string",
    type: "string",
  });
});

test("an inline script is refused by the page's policy", async () => {
  const outcome = await insertInlineScript(page);
  assert.equal(outcome.ran, false);
  assert.ok(outcome.violations.some((directive) => directive.startsWith("script-src")), JSON.stringify(outcome));
});

test("the tray's update entry sends its event to the page's listener", async () => {
  await page.evaluate(() => {
    window.heard = [];
    return window.mirelo.listen("tray-check-update", (payload) => window.heard.push(payload));
  });
  await trayMenu("Down", "Down", "Return");
  const heard = await waitFor("the event", async () => {
    const got = await page.evaluate(() => window.heard);
    return got.length > 0 ? got : null;
  });
  assert.deepEqual(heard, [null]);
});

test("the tray's last entry quits the program with exit code 0", async () => {
  await browser.close();
  browser = null;
  await trayMenu("Down", "Down", "Down", "Down", "Return");
  await poll("the program's end", async () => mireloExit !== null, { timeout: 30_000, context: () => output });
  assert.deepEqual(mireloExit, { code: 0, signal: null });
  assert.deepEqual((await logLines()).slice(-2), ["收到退出请求 code=Some(0)", "退出"]);
});
