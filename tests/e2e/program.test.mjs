// The real program's window, driven through the web view's DevTools port: the program runs
// in tray mode on an Xvfb desktop of the test's own with trayer as the tray host, a second
// launch opens its window, and the tray menu sends its event to the page.
//
// Environment: MIRELO_EXE, the program; MIRELO_E2E_PACKAGES, see support.mjs.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";

import { Desktop, insertInlineScript, invokeIn, poll, Program, rawCallIn } from "./support.mjs";

const program = process.env.MIRELO_EXE;

let home = null;
const desktop = new Desktop();
let mirelo = null;
let browser = null;
let page = null;

const waitFor = (what, probe, options) => mirelo.waitFor(what, probe, options);

const logFile = () => join(home, "data", "dev.pelmor.mirelo", "logs", "mirelo.log");

async function logLines() {
  const text = await readFile(logFile(), "utf8").catch(() => "");
  return text.split("\n").filter(Boolean).map((line) => line.slice(24));
}

// trayer sits at the top right of the 1280 × 800 screen and holds our one icon there. The
// keys are typed once the menu shows. Right after a menu closed, Qt lets a click on the icon
// pass without a menu; the click is then made again.
async function trayMenuOf(on, waitForIt, ...keys) {
  const before = await on.visibleWindows();
  await waitForIt("the tray menu", async () => {
    await on.xdotool("mousemove", "1268", "16", "click", "3");
    return poll("the menu to show", async () => (await on.visibleWindows()) > before, { timeout: 1000 }).catch(
      () => false,
    );
  });
  await on.xdotool("key", ...keys);
}

const trayMenu = (...keys) => trayMenuOf(desktop, waitFor, ...keys);

const invoke = (command, ...args) => invokeIn(page, command, ...args);

before(async () => {
  assert.ok(program, "MIRELO_EXE names the program");
  await desktop.open("mirelo-e2e-program-");
  home = desktop.home;

  mirelo = new Program(desktop, program);
  await mirelo.start();
  await waitFor("the start line", async () => (await logLines()).length > 0);
  await waitFor("the tray icon", async () => (await desktop.visibleWindows()) === 1);

  // A second launch hands over and the first opens its window.
  assert.equal(await mirelo.launchAgain(["--autostart"]), 0);
  ({ browser, page } = await mirelo.attach());
});

after(async () => {
  await browser?.close().catch(() => {});
  await desktop.stop();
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

// Half a million levels: a million would be refused by the call's size before its depth.
test("arguments nested half a million levels deep are refused at the bridge, and the program goes on", async () => {
  const deep = { before: '{"phoneId":"p","choice":"c","extra":', depth: 500_000, after: "}" };
  const commands = ["check_update", "install_update", "engine_install", "app_info", "edge_status", "edge_unpair",
    "edge_new_offer", "edge_reload_engine", "engine_view", "nope"];
  for (const command of commands) {
    const answered = await rawCallIn(page, command, deep, 30_000);
    assert.deepEqual(answered.value,
      ["raw-1", false, JSON.stringify(`invalid args \`extra\` for command \`${command}\`: recursion limit exceeded`)],
      command);
  }
  const topLevel = await rawCallIn(page, "check_update", { before: "", depth: 500_000, after: "" }, 30_000);
  assert.deepEqual(topLevel.value,
    ["raw-1", false, JSON.stringify("invalid args `args` for command `check_update`: recursion limit exceeded")]);
  assert.equal(mirelo.exit, null, `the program is still running: ${mirelo.log}`);
  assert.deepEqual(await invoke("app_info"), { ok: true, value: { version: "0.3.0", update_host: "updates.pelmor.dev" } });
});

// One call of 50 million characters: refused by its size before the program parses it, with
// nothing written about it, while the tray menu opens as always.
test("a page argument of 50 million characters is refused with the argument error, the tray menu opening meanwhile", async (t) => {
  const started = Date.now();
  const call = page.evaluate(() =>
    window.mirelo.invoke("edge_unpair", { phoneId: "p".repeat(50_000_000) }).then(() => "resolved", (error) => error));
  await trayMenu("Escape");
  const menuShown = Date.now() - started;
  const error = await call;
  t.diagnostic(`the tray menu showed after ${menuShown} ms, the call was refused after ${Date.now() - started} ms`);
  assert.equal(error, "invalid args `args` for command `edge_unpair`: the call is larger than 1048576 characters");
  assert.equal(mirelo.exit, null, "the program runs on");
  assert.ok((await stat(logFile())).size < 64 * 1024, "the log holds nothing of the argument");
  assert.ok(!(await logLines()).some((line) => line.includes("pppp")));
  assert.deepEqual(await invoke("edge_unpair", { phoneId: "p".repeat(1000) }), { ok: true, value: false },
    "a call within the bound reaches the command");
});

test("an inline script is refused by the page's policy", async () => {
  const outcome = await insertInlineScript(page);
  assert.equal(outcome.ran, false);
  assert.ok(outcome.violations.some((directive) => directive.startsWith("script-src")), JSON.stringify(outcome));
});

// Where the update card is in the 720 × 560 window: wholly in view or not (scrolling goes by
// whole pixels, the card's edges may lie between them).
function updateCardInView(target) {
  return target.evaluate(() => {
    const card = document.getElementById("update-status").closest(".card").getBoundingClientRect();
    return { window: [innerWidth, innerHeight], inView: card.top > -1 && card.bottom < innerHeight + 1 };
  });
}

test("the tray's update entry sends its event to the page's listener and brings the update card into view", async () => {
  await page.evaluate(() => {
    window.heard = [];
    window.scrollTo(0, 0);
    return window.mirelo.listen("tray-check-update", (payload) => window.heard.push(payload));
  });
  assert.deepEqual(await updateCardInView(page), { window: [720, 560], inView: false }, "below the first screen");
  await trayMenu("Down", "Down", "Return");
  const heard = await waitFor("the event", async () => {
    const got = await page.evaluate(() => window.heard);
    return got.length > 0 ? got : null;
  });
  assert.deepEqual(heard, [null]);
  assert.deepEqual(await updateCardInView(page), { window: [720, 560], inView: true }, "as the check starts");
  await waitFor("the check's end", async () =>
    (await page.evaluate(() => document.getElementById("update-status").textContent)).startsWith("检查更新没成功："));
  assert.deepEqual(await updateCardInView(page), { window: [720, 560], inView: true }, "with its result");
});

// The cards refresh every 5 s; with nothing new in their replies the page is left as it was,
// so that the web view has nothing to lay out or draw.
test("refreshes that bring nothing new leave the open window's page unchanged", async () => {
  const seen = await page.evaluate(async () => {
    const changes = [];
    const observer = new MutationObserver((records) =>
      changes.push(...records.map((record) => `${record.type} ${record.target.id || record.target.nodeName}`)));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    // Both cards refreshed by hand, and then by their own timers over a period.
    await Promise.all([refreshEngine(), refreshEdge()]);
    await new Promise((resolve) => setTimeout(resolve, 6_000));
    observer.disconnect();
    return { changes, visibility: document.visibilityState, status: document.getElementById("edge-status").textContent };
  });
  assert.match(seen.status, /^这台电脑：/);
  assert.deepEqual(seen.changes, []);
  assert.equal(seen.visibility, "visible", "the timers of a hidden page may not have run");
});

// The countdown of minutes and seconds is one change of its hint a second, and nothing of the
// page animates meanwhile, so that the web view draws only on those changes.
test("the pairing countdown changes its hint once a second and runs no animation between", async () => {
  const seen = await page.evaluate(async () => {
    const hint = document.getElementById("qr-hint");
    document.getElementById("show-qr").click();
    while (hint.hidden) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const changes = [];
    const observer = new MutationObserver(() => changes.push(performance.now()));
    observer.observe(hint, { childList: true, characterData: true, subtree: true });
    const animations = [];
    for (let i = 0; i < 7; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      animations.push(...document.getAnimations().map((animation) => animation.constructor.name));
    }
    observer.disconnect();
    const gaps = changes.slice(1).map((at, i) => at - changes[i]);
    return { changes: changes.length, shortestGap: Math.min(...gaps), animations, text: hint.textContent };
  });
  assert.match(seen.text, /只能用一次，\d+:\d\d 后失效。$/);
  assert.ok(seen.changes >= 2 && seen.changes <= 4, `changes in 3.5 s: ${JSON.stringify(seen)}`);
  assert.ok(seen.shortestGap > 900, `one change a second: ${JSON.stringify(seen)}`);
  assert.deepEqual(seen.animations, []);
});

test("the tray's last entry quits the program with exit code 0", async () => {
  await browser.close();
  browser = null;
  await trayMenu("Down", "Down", "Down", "Down", "Return");
  await poll("the program's end", async () => mirelo.exit !== null, { timeout: 30_000, context: () => mirelo.log });
  assert.deepEqual(mirelo.exit, { code: 0, signal: null });
  assert.deepEqual((await logLines()).slice(-2), ["收到退出请求 code=Some(0)", "退出"]);
});

// A program of its own whose window is not open: the tray's "检查更新" has to build it, and
// the page that loads there must still run the check (with the update host out of reach it
// ends in the failed-check text), the first time and after the window was closed.
test("the tray's update entry runs a check in a window it had to open, first and after a close", async () => {
  const own = new Desktop();
  const fresh = new Program(own, program);
  let attached = null;
  try {
    await own.open("mirelo-e2e-tray-check-");
    await fresh.start();
    await fresh.waitFor("the tray icon", async () => (await own.visibleWindows()) === 1);
    assert.deepEqual(await own.windowsTitled("岚栖"), [], "no window at start");

    for (const round of ["never opened", "closed"]) {
      await trayMenuOf(own, fresh.waitFor, "Down", "Down", "Return");
      attached = await fresh.attach();
      const status = await fresh.waitFor(`the check's end in a window ${round}`, async () => {
        const text = await attached.page.evaluate(() => document.getElementById("update-status").textContent)
          .catch(() => null);
        return text !== null && text.startsWith("检查更新没成功：") ? text : null;
      }, { timeout: 30_000 });
      assert.match(status, /^检查更新没成功：./, round);
      assert.deepEqual(await updateCardInView(attached.page), { window: [720, 560], inView: true }, round);

      const [window] = await own.windowsTitled("岚栖");
      assert.ok(window, `the window shows (${round})`);
      await attached.browser.close().catch(() => {});
      attached = null;
      await own.closeWindow(window);
      await fresh.waitFor("the window to close", async () => (await own.windowsTitled("岚栖")).length === 0);
    }
    assert.equal(fresh.exit, null, "closing the window leaves the program in the tray");
  } finally {
    await attached?.browser.close().catch(() => {});
    await own.stop();
  }
});

// The colours a page shows: whether it prefers dark, and its background.
function pageScheme(target) {
  return target.evaluate(() => ({
    dark: matchMedia("(prefers-color-scheme: dark)").matches,
    background: getComputedStyle(document.body).backgroundColor,
  }));
}

// The page's scheme is the desktop's as Qt sees it: light on a desktop without a theme of its
// own, and dark where Qt reads a dark palette from the desktop's colours (KDE's kdeglobals).
test("the page prefers the desktop's light or dark scheme, as Qt sees it", async () => {
  const colours = (background, text) => `BackgroundNormal=${background}\nForegroundNormal=${text}\n`;
  const darkColours = [
    `[Colors:Window]\n${colours("32,32,32", "242,242,242")}`,
    `[Colors:View]\n${colours("43,43,43", "242,242,242")}`,
    `[Colors:Button]\n${colours("43,43,43", "242,242,242")}`,
    `[Colors:Selection]\n${colours("76,194,255", "0,0,0")}`,
  ].join("\n");
  const cases = [
    { desktop: "without a theme", env: {}, kdeglobals: null, seen: { dark: false, background: "rgb(243, 243, 243)" } },
    { desktop: "KDE with dark colours", env: { QT_QPA_PLATFORMTHEME: "kde", KDE_SESSION_VERSION: "5" },
      kdeglobals: darkColours, seen: { dark: true, background: "rgb(32, 32, 32)" } },
  ];
  for (const c of cases) {
    const own = new Desktop();
    let attached = null;
    try {
      await own.open("mirelo-e2e-scheme-");
      if (c.kdeglobals !== null) {
        await mkdir(join(own.home, "config"), { recursive: true });
        await writeFile(join(own.home, "config", "kdeglobals"), c.kdeglobals);
      }
      const fresh = new Program(own, program, c.env);
      await fresh.start();
      await fresh.waitFor("the tray icon", async () => (await own.visibleWindows()) === 1);
      assert.equal(await fresh.launchAgain([]), 0);
      attached = await fresh.attach();
      assert.deepEqual(await pageScheme(attached.page), c.seen, c.desktop);
    } finally {
      await attached?.browser.close().catch(() => {});
      await own.stop();
    }
  }
});
