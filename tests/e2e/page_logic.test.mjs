// The main window's real page in the harness (tests/shell/web_harness.cpp), which knows none
// of the program's commands: every call the page makes is rejected with "Command … not
// found", unless a test answers it itself through the fake bridge (installFakeBridge), which
// also fires the program's events. The tests call the page's own functions through evaluate
// and read its document; each check that could race with the page's timers reads in the same
// evaluate that acts.
//
// Environment: MIRELO_WEB_HARNESS, the harness executable; MIRELO_E2E_PACKAGES, the folder
// whose node_modules holds playwright-core; MIRELO_TEST_OUTPUT, where the screenshots go
// (ctest sets all three).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Harness, insertInlineScript } from "./support.mjs";

const harnessPath = process.env.MIRELO_WEB_HARNESS;
const MiB = 1024 * 1024;
const notFound = (command) => `Command ${command} not found`;

// East of UTC: shortly after midnight local time is still the day before in UTC, so a date
// written in UTC shows.
const harness = new Harness(harnessPath, { TZ: "Asia/Shanghai" });
let browser = null;
let page = null;
// Console messages and uncaught errors of the page since the test's own reload.
const consoleMessages = [];
const pageErrors = [];

const waitFor = (what, probe, options) => harness.waitFor(what, probe, options);

// Runs in the page before the shell's own script on every load. The shell defines
// window.mirelo frozen and for good, so its definition is caught on the way in and handed a
// bridge of the test's own: a command with an entry in `fake.replies` is answered from it (a
// list is used up in order, its last entry standing for every later call; `hold` keeps the
// call open until the test settles it), any other command goes to the shell's bridge. The
// handlers the page's script registers are kept, so that the test fires events through them.
// The page's own code runs unchanged.
function installFakeBridge() {
  const define = Object.defineProperty;
  // `passedOn`: calls handed to the shell's bridge and not settled yet.
  const fake = { replies: new Map(), calls: [], listened: [], handlers: new Map(), held: new Map(), passedOn: 0 };
  window.fakeBridge = fake;
  fake.emit = (event, payload) => (fake.handlers.get(event) ?? []).forEach((handler) => handler(payload));
  fake.settle = (command, outcome) => {
    const call = fake.held.get(command).shift();
    if ("error" in outcome) {
      call.reject(outcome.error);
    } else {
      call.resolve(outcome.value);
    }
  };
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === "mirelo") {
      Object.defineProperty = define;
      const real = descriptor.value;
      const invoke = (command, args) => {
        fake.calls.push({ command, at: Date.now() });
        const queue = fake.replies.get(command);
        if (queue === undefined || queue.length === 0) {
          fake.passedOn += 1;
          const call = real.invoke(command, args);
          const settled = () => {
            fake.passedOn -= 1;
          };
          call.then(settled, settled);
          return call;
        }
        const reply = queue.length > 1 ? queue.shift() : queue[0];
        return new Promise((resolve, reject) => {
          if (reply.hold) {
            const open = fake.held.get(command) ?? [];
            open.push({ resolve, reject });
            fake.held.set(command, open);
            return;
          }
          setTimeout(() => ("error" in reply ? reject(reply.error) : resolve(reply.value)), reply.delay ?? 0);
        });
      };
      const listen = (event, handler) => {
        fake.listened.push(event);
        fake.handlers.set(event, [...(fake.handlers.get(event) ?? []), handler]);
        return real.listen(event, handler);
      };
      return define(target, key, { ...descriptor, value: Object.freeze({ invoke, listen }) });
    }
    return define(target, key, descriptor);
  };
}

// Answers `table`'s commands from the fake bridge until the test ends.
async function answer(t, table) {
  await page.evaluate((entries) => {
    for (const [command, replies] of entries) {
      window.fakeBridge.replies.set(command, replies);
    }
  }, Object.entries(table));
  t.after(() => page.evaluate((commands) => commands.forEach((c) => window.fakeBridge.replies.delete(c)), Object.keys(table)));
}

// The page has run its script and shown the rejection of its first pairing refresh.
function pageStarted() {
  return page.waitForFunction(
    (text) => document.getElementById("edge-status")?.textContent === text,
    notFound("edge_status"),
    { polling: 100, timeout: 30_000 },
  );
}

before(async () => {
  assert.ok(harnessPath, "MIRELO_WEB_HARNESS names the harness executable");
  await harness.start("mirelo-page-");
  ({ browser, page } = await harness.attach());
  // Loaded once more under observation, so that whatever the load reports is seen.
  page.on("console", (message) => consoleMessages.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(installFakeBridge);
  await page.reload();
  await pageStarted();
});

after(async () => {
  await browser?.close().catch(() => {});
  await harness.stop();
});

test("the page loads under its policy without a complaint and copes with unknown commands", async () => {
  const shown = await page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      version: text("version"),
      engine: text("engine-status"),
      edge: text("edge-status"),
      update: text("update-status"),
      checkEnabled: !document.getElementById("check").disabled,
      installButton: text("engine-install"),
      hidden: ["engine-progress", "qr", "qr-hint", "update-notes", "progress", "install"].filter(
        (id) => document.getElementById(id).hidden,
      ),
      icon: document.querySelector("header img").naturalWidth,
    };
  });
  assert.deepEqual(shown, {
    version: "版本 …",
    engine: notFound("engine_view"),
    edge: notFound("edge_status"),
    update: "还没检查。",
    checkEnabled: true,
    installButton: "下载并装好",
    hidden: ["engine-progress", "qr", "qr-hint", "update-notes", "progress", "install"],
    icon: 128,
  });
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(consoleMessages, [], "the load logged nothing, no policy violation among it");

  // The console listener does hear the policy: an inline script is refused, and said so.
  const outcome = await insertInlineScript(page);
  assert.equal(outcome.ran, false);
  await waitFor("the refusal on the console", async () =>
    consoleMessages.some((line) => line.includes("Content Security Policy")));
});

test("the page's script runs only as the build embedded it: a changed main.js is refused", async () => {
  // A harness of its own for each case, serving main.js with a tail appended (an empty one
  // leaves the script as built); the page keeps the digest the build computed.
  const cases = [
    { name: "changed", tail: "\nwindow.changedScriptRan = true;\n", runs: false },
    { name: "as built", tail: "", runs: true },
  ];
  const refusal = (line) => line.includes("integrity") && line.includes("main.js");
  for (const c of cases) {
    const other = new Harness(harnessPath, { MIRELO_HARNESS_SCRIPT_TAIL: c.tail });
    let otherBrowser = null;
    try {
      await other.start("mirelo-page-script-");
      let otherPage;
      ({ browser: otherBrowser, page: otherPage } = await other.attach());
      const messages = [];
      otherPage.on("console", (message) => messages.push(message.text()));
      await otherPage.addInitScript(installFakeBridge);
      await otherPage.reload();
      if (c.runs) {
        await otherPage.waitForFunction((text) => document.getElementById("edge-status").textContent === text,
          notFound("edge_status"), { polling: 100, timeout: 30_000 });
      } else {
        await other.waitFor("the refusal on the console", async () => messages.some(refusal), { timeout: 30_000 });
        // Time for a script that did run to make its calls at load.
        await sleep(1_000);
      }
      const seen = await otherPage.evaluate(() => ({
        calls: [...new Set(window.fakeBridge.calls.map((call) => call.command))].sort(),
        texts: ["version", "edge-status", "engine-status", "update-status"].map((id) => document.getElementById(id).textContent),
        changedRan: window.changedScriptRan === true,
      }));
      assert.deepEqual(
        { ...seen, refused: messages.some(refusal) },
        c.runs
          ? {
              calls: ["app_info", "edge_status", "engine_view"],
              texts: ["版本 …", notFound("edge_status"), notFound("engine_view"), "还没检查。"],
              changedRan: false,
              refused: false,
            }
          : { calls: [], texts: ["版本 …", "正在启动…", "", "还没检查。"], changedRan: false, refused: true },
        `${c.name}: ${JSON.stringify(messages)}`,
      );
    } finally {
      await otherBrowser?.close().catch(() => {});
      await other.stop();
    }
  }
});

test("countdown texts and sizes", async () => {
  const seen = await page.evaluate(() => ({
    countdown: [600, 599, 65, 60, 59, 9, 1, 0].map(countdownText),
    sizes: [1048576, 0, 25 * 1048576, 50 * 1048576, 1572864, 120 * 1048576].map(mb),
  }));
  assert.deepEqual(seen, {
    countdown: ["10:00", "9:59", "1:05", "1:00", "0:59", "0:09", "0:01", "0:00"],
    sizes: ["1.0", "0.0", "25.0", "50.0", "1.5", "120.0"],
  });
});

test("update progress moves the bar only for a known size", async () => {
  const steps = [
    { event: { downloaded: 25 * MiB, total: 50 * MiB }, width: "50%", status: "正在下载新版本… 25.0 / 50.0 MB" },
    { event: { downloaded: 30 * MiB, total: null }, width: "50%", status: "正在下载新版本… 30.0 MB" },
    { event: { downloaded: 31 * MiB, total: 0 }, width: "50%", status: "正在下载新版本… 31.0 MB" },
    { event: { downloaded: 12 * MiB, total: 48 * MiB }, width: "25%", status: "正在下载新版本… 12.0 / 48.0 MB" },
    { event: { downloaded: 60 * MiB, total: 50 * MiB }, width: "100%", status: "正在下载新版本… 60.0 / 50.0 MB" },
  ];
  const seen = await page.evaluate((events) => {
    const progress = document.getElementById("progress");
    const wasHidden = progress.hidden;
    const rows = events.map((event) => {
      showUpdateProgress(event);
      return {
        width: document.getElementById("progress-bar").style.width,
        status: document.getElementById("update-status").textContent,
      };
    });
    return { rows, progressUntouched: progress.hidden === wasHidden };
  }, steps.map((s) => s.event));
  assert.deepEqual(seen, {
    rows: steps.map(({ width, status }) => ({ width, status })),
    progressUntouched: true,
  });
});

test("engine progress: a sized step moves the bar, a step without size fills it", async () => {
  const steps = [
    { event: { label: "下载模型", downloaded: 120 * MiB, total: 240 * MiB }, width: "50%", status: "下载模型… 120.0 / 240.0 MB" },
    { event: { label: "装 Python 3.12", downloaded: 0, total: 0 }, width: "100%", status: "装 Python 3.12…" },
    { event: { label: "下载模型", downloaded: 0, total: 240 * MiB }, width: "0%", status: "下载模型… 0.0 / 240.0 MB" },
  ];
  const seen = await page.evaluate((events) => {
    document.getElementById("engine-progress").hidden = true;
    return events.map((event) => {
      showEngineProgress(event);
      return {
        shown: !document.getElementById("engine-progress").hidden,
        width: document.getElementById("engine-bar").style.width,
        status: document.getElementById("engine-status").textContent,
      };
    });
  }, steps.map((s) => s.event));
  assert.deepEqual(seen, steps.map(({ width, status }) => ({ shown: true, width, status })));
});

// Two tiers of the catalogue, as engine_view hands them over.
const choices = [
  { id: "sensevoice", title: "快速档", detail: "几秒出字", accuracy: "准确度 ★★★", download: "约 230 MB" },
  { id: "firered", title: "精准档", detail: "更准，慢一些", accuracy: "准确度 ★★★★", download: "约 1.1 GB" },
];
const view = (fields) => ({
  choices,
  installed: null,
  external: null,
  running: false,
  installing: null,
  message: null,
  ...fields,
});

// Renders `view` on a card that has nothing selected (an empty view first clears the list),
// optionally after a progress event, and reads the card.
function renderFresh(engineView, progressBefore = null) {
  return page.evaluate(
    ([v, progress]) => {
      renderEngine({ ...v, choices: [], installing: null });
      if (progress !== null) {
        showEngineProgress(progress);
      }
      renderEngine(v);
      const button = document.getElementById("engine-install");
      return {
        status: document.getElementById("engine-status").textContent,
        button: { text: button.textContent, disabled: button.disabled },
        progressShown: !document.getElementById("engine-progress").hidden,
        options: Array.from(document.querySelectorAll("#engine-choices label.choice"), (option) => [
          option.querySelector('input[type="radio"][name="engine"]').value,
          option.querySelector("input").checked,
          ...Array.from(option.querySelectorAll(".title, .line"), (line) => `${line.className}:${line.textContent}`),
        ]),
      };
    },
    [engineView, progressBefore],
  );
}

const plainOptions = (selected, installed = null) =>
  choices.map((c) => [
    c.id,
    c.id === selected,
    `title:${c.title}${c.id === installed ? "（已装好）" : ""}`,
    `line:${c.detail}`,
    `line:${c.accuracy} · ${c.download}`,
  ]);

test("the engine card renders each kind of view by its rules", async () => {
  const cases = [
    {
      name: "installed and running, no message",
      view: view({ installed: "firered", running: true }),
      status: "转写引擎在运行。",
      button: { text: "换成选中的这一档", disabled: false },
      options: plainOptions("firered", "firered"),
    },
    {
      name: "installed and running, with a message",
      view: view({ installed: "sensevoice", running: true, message: "转写引擎已就绪" }),
      status: "转写引擎已就绪",
      button: { text: "换成选中的这一档", disabled: false },
      options: plainOptions("sensevoice", "sensevoice"),
    },
    {
      name: "installed but not running shows its message",
      view: view({ installed: "sensevoice", message: "转写引擎没起来：端口都占了" }),
      status: "转写引擎没起来：端口都占了",
      button: { text: "换成选中的这一档", disabled: false },
      options: plainOptions("sensevoice", "sensevoice"),
    },
    {
      name: "an engine from elsewhere",
      view: view({ external: "http://127.0.0.1:8000/", message: "不会显示" }),
      status: "现在接的是这台电脑上另装的转写服务（http://127.0.0.1:8000/），不用再装；要换成下面某一档，选好点按钮。",
      button: { text: "下载并装好", disabled: false },
      options: plainOptions("sensevoice"),
    },
    {
      name: "nothing at all",
      view: view({}),
      status: "还没装本地转写引擎。",
      button: { text: "下载并装好", disabled: false },
      options: plainOptions("sensevoice"),
    },
    {
      name: "empty texts count as unset",
      view: view({ installed: "", external: "", message: "" }),
      status: "还没装本地转写引擎。",
      button: { text: "下载并装好", disabled: false },
      options: plainOptions("sensevoice"),
    },
    {
      name: "busy: the progress line stays",
      view: view({ installed: "sensevoice", running: true, installing: "firered" }),
      progressBefore: { label: "下载模型", downloaded: 0, total: 0 },
      status: "下载模型…",
      button: { text: "换成选中的这一档", disabled: true },
      options: plainOptions("sensevoice", "sensevoice"),
    },
    {
      name: "installed tier not in the catalogue",
      view: view({ installed: "paraformer", running: true }),
      status: "转写引擎在运行。",
      button: { text: "换成选中的这一档", disabled: false },
      options: plainOptions(null),
    },
  ];
  for (const c of cases) {
    const seen = await renderFresh(c.view, c.progressBefore ?? null);
    assert.deepEqual(
      seen,
      { status: c.status, button: c.button, progressShown: c.view.installing !== null, options: c.options },
      c.name,
    );
  }
});

test("with no option selected the install button does nothing", async () => {
  await renderFresh(view({ installed: "paraformer", running: true }));
  const seen = await page.evaluate(async () => {
    const button = document.getElementById("engine-install");
    // Every write, as the card's 5 s refresh may write its own text meanwhile.
    const texts = [];
    new MutationObserver((records) => {
      for (const record of records) {
        record.addedNodes.forEach((node) => texts.push(node.textContent));
      }
    }).observe(document.getElementById("engine-status"), { childList: true });
    button.click();
    await new Promise((resolve) => setTimeout(resolve, 200));
    return {
      disabled: button.disabled,
      progressShown: !document.getElementById("engine-progress").hidden,
      started: texts.includes("开始装…"),
    };
  });
  assert.deepEqual(seen, { disabled: false, progressShown: false, started: false });
});

test("the user's selection survives a re-render, and an install of it reports the failure", async () => {
  await renderFresh(view({ installed: "sensevoice", running: true }));
  const seen = await page.evaluate(async (v) => {
    const status = () => document.getElementById("engine-status").textContent;
    const progressShown = () => !document.getElementById("engine-progress").hidden;
    const button = document.getElementById("engine-install");
    // A click on the option's text selects its radio button.
    document.querySelectorAll("#engine-choices label.choice .title")[1].click();
    renderEngine(v);
    const selected = document.querySelector('#engine-choices input[name="engine"]:checked').value;
    const flow = installEngine();
    const during = { disabled: button.disabled, progressShown: progressShown(), status: status() };
    await flow;
    const ended = { progressShown: progressShown(), status: status() };
    return { selected, during, ended };
  }, view({ installed: "sensevoice", running: true }));
  assert.deepEqual(seen, {
    selected: "firered",
    during: { disabled: true, progressShown: true, status: "开始装…" },
    ended: { progressShown: false, status: `没装成：${notFound("engine_install")}` },
  });
});

test("a view that changes what the options show builds them again, keeping the user's pick", async () => {
  const installed = view({ installed: "sensevoice", running: true });
  const cases = [
    { name: "the same view", view: installed, rebuilt: false, titles: ["快速档（已装好）", "精准档"] },
    { name: "nothing installed any more", view: view({}), rebuilt: true, titles: ["快速档", "精准档"] },
    {
      name: "the other tier installed",
      view: view({ installed: "firered", running: true }),
      rebuilt: true,
      titles: ["快速档", "精准档（已装好）"],
    },
    {
      name: "a tier's title changed",
      view: { ...installed, choices: [choices[0], { ...choices[1], title: "精准档二" }] },
      rebuilt: true,
      titles: ["快速档（已装好）", "精准档二"],
    },
  ];
  for (const c of cases) {
    await renderFresh(installed);
    const seen = await page.evaluate((v) => {
      document.querySelectorAll("#engine-choices label.choice .title")[1].click();
      const before = document.querySelector("#engine-choices label.choice");
      renderEngine(v);
      return {
        rebuilt: document.querySelector("#engine-choices label.choice") !== before,
        picked: document.querySelector('#engine-choices input[name="engine"]:checked')?.value ?? null,
        titles: Array.from(document.querySelectorAll("#engine-choices .title"), (title) => title.textContent),
      };
    }, c.view);
    assert.deepEqual(seen, { rebuilt: c.rebuilt, picked: "firered", titles: c.titles }, c.name);
  }

  // The phone list likewise: the same phones leave it, a phone renamed or paired again builds it anew.
  const phones = [{ id: "p1", name: "甲", paired_at: 1767542400 }, { id: "p2", name: "乙", paired_at: 1767542400 }];
  const status = (list) => ({ host: "desk.local", port: 38212, engine_configured: true, phones: list });
  const phoneCases = [
    { name: "the same phones", phones, rebuilt: false, first: "甲（2026/1/5 配对）" },
    { name: "a phone renamed", phones: [{ ...phones[0], name: "丙" }, phones[1]], rebuilt: true, first: "丙（2026/1/5 配对）" },
    { name: "a phone paired again", phones: [{ ...phones[0], paired_at: 1767542400 + 86400 }, phones[1]], rebuilt: true, first: "甲（2026/1/6 配对）" },
  ];
  for (const c of phoneCases) {
    const seen = await page.evaluate(([first, next]) => {
      showEdgeStatus(first);
      const before = document.querySelector("#phones > li");
      showEdgeStatus(next);
      const entry = document.querySelector("#phones > li");
      return { rebuilt: entry !== before, first: entry.firstChild.textContent };
    }, [status(phones), status(c.phones)]);
    assert.deepEqual(seen, { rebuilt: c.rebuilt, first: c.first }, c.name);
  }
});

test("the engine card's 5 s refresh waits for this page's own install, not for another's", async (t) => {
  const idle = view({ installed: "sensevoice", running: true });
  const busy = view({ installed: "sensevoice", running: true, installing: "firered" });
  await answer(t, { engine_view: [{ value: idle }], engine_install: [{ hold: true }] });
  const engineViewCalls = () =>
    page.evaluate(() => window.fakeBridge.calls.filter((call) => call.command === "engine_view").length);
  const button = () => page.evaluate(() => document.getElementById("engine-install").disabled);

  // This page's install runs: the button is off and the last view idle.
  await page.evaluate(() => refreshEngine());
  await page.evaluate(() => document.getElementById("engine-install").click());
  const before = await engineViewCalls();
  await sleep(6_000);
  assert.equal((await engineViewCalls()) - before, 0, "no refresh while this page's own install runs");
  assert.equal(await button(), true);

  // The view says another install runs (an earlier page's): the refresh goes on through a busy
  // reply, and the first idle view turns the button on.
  await page.evaluate(([b, i]) => window.fakeBridge.replies.set("engine_view", [{ value: b }, { value: i }]), [busy, idle]);
  await page.evaluate((b) => renderEngine(b), busy);
  const watched = await engineViewCalls();
  const afterBusy = await waitFor("a refresh of the busy view", async () => {
    const calls = await engineViewCalls();
    return calls > watched ? { calls, disabled: await button() } : null;
  }, { timeout: 6_000, interval: 50 });
  assert.deepEqual(afterBusy, { calls: watched + 1, disabled: true });
  await waitFor("the idle view's refresh", async () => (await engineViewCalls()) === watched + 2, { timeout: 6_000, interval: 50 });
  await waitFor("the button on", async () => (await button()) === false, { timeout: 1_000, interval: 50 });

  // The held install ends; its reply refreshes the card itself.
  await page.evaluate(() => window.fakeBridge.settle("engine_install", { value: null }));
  await waitFor("the install's end", async () =>
    (await page.evaluate(() => document.getElementById("engine-status").textContent)) === "转写引擎在运行。", { timeout: 2_000 });
});

test("the pairing status and the phone list", async () => {
  // Half past midnight on 5 January 2026 in the page's own time zone.
  const pairedAt = await page.evaluate(() => new Date(2026, 0, 5, 0, 30).getTime() / 1000);
  const phones = [
    { id: "p1", name: "小林的 iPhone", paired_at: pairedAt },
    { id: "p2", name: "iPhone <b>15</b>", paired_at: pairedAt + 86400 * 30 },
  ];
  const cases = [
    {
      status: { host: "desk.local", port: 38212, engine_configured: true, phones: [] },
      text: "这台电脑：desk.local，端口 38212，转写引擎已接上，还没配对手机。",
      entries: [],
    },
    {
      status: { host: "desk.local", port: 38215, engine_configured: false, phones },
      text: "这台电脑：desk.local，端口 38215，转写引擎还没装好，已配对 2 台手机。",
      entries: [
        ["小林的 iPhone（2026/1/5 配对）", "取消配对"],
        ["iPhone <b>15</b>（2026/2/4 配对）", "取消配对"],
      ],
    },
  ];
  for (const c of cases) {
    const seen = await page.evaluate((status) => {
      showEdgeStatus(status);
      return {
        text: document.getElementById("edge-status").textContent,
        entries: Array.from(document.querySelectorAll("#phones > li"), (li) =>
          Array.from(li.children, (child) => child.textContent)),
        markup: document.querySelectorAll("#phones b").length,
      };
    }, c.status);
    assert.deepEqual(seen, { text: c.text, entries: c.entries, markup: 0 });
  }
});

test("unpairing disables its button, shows the failure and refreshes at once, leaving the list", async () => {
  const failure = `取消配对没成功：${notFound("edge_unpair")}`;
  const refreshed = notFound("edge_status");
  const seen = await page.evaluate(async ([failure, refreshed]) => {
    showEdgeStatus({
      host: "desk.local",
      port: 38212,
      engine_configured: true,
      phones: [{ id: "p1", name: "甲", paired_at: 1767542400 }, { id: "p2", name: "乙", paired_at: 1767542400 }],
    });
    // With the time of each write: the card's 5 s refresh writes the same text as the one
    // that must follow the failure at once.
    const texts = [];
    const status = document.getElementById("edge-status");
    new MutationObserver((records) => {
      for (const record of records) {
        record.addedNodes.forEach((node) => texts.push({ text: node.textContent, at: Date.now() }));
      }
    }).observe(status, { childList: true });
    const button = document.querySelectorAll("#phones button")[1];
    button.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const disabled = button.disabled;
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline) {
      const failed = texts.findIndex((t) => t.text === failure);
      if (failed >= 0 && texts.slice(failed + 1).some((t) => t.text === refreshed)) {
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return { disabled, texts, phones: document.querySelectorAll("#phones > li").length };
  }, [failure, refreshed]);
  const writes = JSON.stringify(seen.texts);
  assert.equal(seen.disabled, true);
  const failed = seen.texts.findIndex((t) => t.text === failure);
  assert.ok(failed >= 0, writes);
  const refresh = seen.texts.slice(failed + 1).find((t) => t.text === refreshed);
  assert.ok(refresh !== undefined, writes);
  assert.ok(refresh.at - seen.texts[failed].at < 500, `the refresh follows the failure at once: ${writes}`);
  assert.equal(seen.phones, 2, "a failed refresh leaves the list");
});

test("refreshes that bring nothing new leave the page alone, and a failed unpairing's button comes back", async (t) => {
  const status = {
    host: "desk.local",
    port: 38212,
    engine_configured: true,
    phones: [{ id: "p1", name: "甲", paired_at: 1767542400 }, { id: "p2", name: "乙", paired_at: 1767542400 }],
  };
  const cases = [
    { name: "idle, nothing installed", engine: view({}) },
    { name: "running, the user's pick differs from the installed tier", engine: view({ installed: "sensevoice", running: true }), pick: 1 },
    { name: "another page's install runs", engine: view({ installed: "sensevoice", running: true, installing: "firered" }) },
  ];
  for (const c of cases) {
    await answer(t, { engine_view: [{ value: c.engine }], edge_status: [{ value: status }] });
    const seen = await page.evaluate(async (pick) => {
      // A card with nothing selected first, so that the view alone decides the pick. A call
      // of the page's own timers made before these answers were set may still be on its way:
      // once it has landed, the refreshes bring the answers back.
      renderEngine({ choices: [] });
      while (window.fakeBridge.passedOn > 0) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      await Promise.all([refreshEngine(), refreshEdge()]);
      if (pick !== undefined) {
        document.querySelectorAll('#engine-choices input[name="engine"]')[pick].click();
      }
      // A keyboard user on a phone's button.
      const focused = document.querySelectorAll("#phones button")[1];
      focused.focus();
      const changes = [];
      const watch = new MutationObserver((records) => {
        changes.push(...records.map((record) => `${record.type} ${record.target.id || record.target.nodeName} ${record.attributeName ?? ""}`));
      });
      watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      await Promise.all([refreshEngine(), refreshEdge()]);
      await Promise.all([refreshEngine(), refreshEdge()]);
      await new Promise((resolve) => setTimeout(resolve, 0));
      watch.disconnect();
      return {
        changes,
        focusKept: document.activeElement === focused && focused.isConnected,
        checked: document.querySelector('#engine-choices input[name="engine"]:checked')?.value ?? null,
      };
    }, c.pick);
    const expectedChecked = c.pick === 1 ? "firered" : (c.engine.installed ?? "sensevoice");
    assert.deepEqual(seen, { changes: [], focusKept: true, checked: expectedChecked }, c.name);
  }

  // The same phones after a failed unpairing: the list is built again, its button on.
  const after = await page.evaluate(async () => {
    const button = document.querySelectorAll("#phones button")[1];
    button.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const disabled = button.disabled;
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline && document.querySelectorAll("#phones button:disabled").length > 0) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return {
      disabled,
      disabledAfter: document.querySelectorAll("#phones button:disabled").length,
      phones: document.querySelectorAll("#phones > li").length,
    };
  });
  assert.deepEqual(after, { disabled: true, disabledAfter: 0, phones: 2 });
});

test("a pairing code that cannot be made leaves the code hidden", async () => {
  const seen = await page.evaluate(async () => {
    await showQr();
    return {
      status: document.getElementById("edge-status").textContent,
      hidden: document.getElementById("qr").hidden && document.getElementById("qr-hint").hidden,
    };
  });
  assert.deepEqual(seen, { status: `二维码没出来：${notFound("edge_new_offer")}`, hidden: true });
});

const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect x="0" y="0" width="7" height="7"/></svg>';
const hint = (time) => `用 iPhone 相机扫这个码，点弹出的「岚栖」，在岚栖里确认配对。只能用一次，${time} 后失效。`;

test("a shown code counts down once per second, the latest showing alone, and hides after 0:00", async () => {
  const seen = await page.evaluate(async (markup) => {
    const qr = document.getElementById("qr");
    const hintLine = document.getElementById("qr-hint");
    const writes = [];
    // Every write, also two in the same task (the observer reports them together).
    new MutationObserver((records) => {
      for (const record of records) {
        record.addedNodes.forEach((node) => writes.push(node.textContent));
      }
    }).observe(hintLine, { childList: true });
    showPairOffer({ qr_svg: markup, expires_in_seconds: 600 });
    const first = { text: hintLine.textContent, shown: !qr.hidden && !hintLine.hidden };
    // Shown again at once: the first countdown must stop.
    showPairOffer({ qr_svg: markup, expires_in_seconds: 2 });
    const box = qr.querySelector("svg").getBoundingClientRect();
    const started = Date.now();
    while (!qr.hidden && Date.now() - started < 10_000) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const hiddenAfter = Date.now() - started;
    // Long enough for a leaked countdown to write again.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await new Promise((resolve) => setTimeout(resolve, 0));
    return {
      first,
      svg: [box.width, box.height],
      times: writes.map((text) => text.match(/(\d+:\d\d) 后失效/)?.[1] ?? text),
      hiddenAfter,
      end: { qr: qr.hidden, hint: hintLine.hidden, emptied: qr.childElementCount === 0 },
    };
  }, svg);
  assert.deepEqual(seen.first, { text: hint("10:00"), shown: true });
  assert.deepEqual(seen.svg, [224, 224], "the code fills the box inside its padding");
  assert.deepEqual(seen.times, ["10:00", "0:02", "0:01", "0:00"]);
  assert.ok(seen.hiddenAfter >= 1900 && seen.hiddenAfter < 4000, `hidden after ${seen.hiddenAfter} ms`);
  assert.deepEqual(seen.end, { qr: true, hint: true, emptied: true });
});

test("two quick clicks on the code's button leave one countdown, of the second code", async (t) => {
  const offer = (id) => ({ qr_svg: svg.replace("<svg ", `<svg id="${id}" `), expires_in_seconds: 600 });
  await answer(t, { edge_new_offer: [{ value: offer("first"), delay: 150 }, { value: offer("second"), delay: 150 }] });
  const seen = await page.evaluate(async () => {
    const hintLine = document.getElementById("qr-hint");
    const writes = [];
    new MutationObserver((records) => {
      for (const record of records) {
        record.addedNodes.forEach((node) => writes.push(node.textContent.match(/(\d+:\d\d) 后失效/)?.[1] ?? node.textContent));
      }
    }).observe(hintLine, { childList: true });
    const button = document.getElementById("show-qr");
    button.click();
    button.click();
    await new Promise((resolve) => setTimeout(resolve, 3_600));
    const codes = Array.from(document.querySelectorAll("#qr > svg"), (code) => code.id);
    hideQr();
    return { writes, codes };
  });
  assert.deepEqual(seen.codes, ["second"]);
  // Each code starts at 10:00; from the second one on, one write a second, each a second less.
  assert.deepEqual(seen.writes.slice(seen.writes.lastIndexOf("10:00")), ["10:00", "9:59", "9:58", "9:57"], JSON.stringify(seen.writes));
});

test("an offer shows the new version, its notes only when there are some, with their line breaks", async () => {
  const cases = [
    { offer: { version: "0.4.0", notes: null }, notes: null },
    { offer: { version: "0.4.1", notes: "" }, notes: null },
    { offer: { version: "0.5.0", notes: "修好了配对\n  引擎装得更快\n\n<i>新</i>" }, notes: "修好了配对\n  引擎装得更快\n\n<i>新</i>" },
  ];
  for (const c of cases) {
    const seen = await page.evaluate((offer) => {
      const notes = document.getElementById("update-notes");
      showOffer(offer);
      return {
        status: document.getElementById("update-status").textContent,
        install: !document.getElementById("install").hidden,
        notes: notes.hidden ? null : notes.textContent,
        lines: notes.hidden ? 0 : Math.round(notes.getBoundingClientRect().height / parseFloat(getComputedStyle(notes).lineHeight)),
        whiteSpace: getComputedStyle(notes).whiteSpace,
      };
    }, c.offer);
    assert.deepEqual(
      seen,
      {
        status: `有新版本 ${c.offer.version}`,
        install: true,
        notes: c.notes,
        lines: c.notes === null ? 0 : 4,
        whiteSpace: "pre-wrap",
      },
      c.offer.version,
    );
  }
});

test("the check and install flows, each ending in a rejection", async () => {
  const seen = await page.evaluate(async () => {
    const state = () => ({
      status: document.getElementById("update-status").textContent,
      check: document.getElementById("check").disabled ? "disabled" : "enabled",
      install: document.getElementById("install").hidden ? "hidden" : document.getElementById("install").disabled ? "disabled" : "enabled",
      notes: document.getElementById("update-notes").hidden ? "hidden" : "shown",
      progress: document.getElementById("progress").hidden ? "hidden" : "shown",
    });
    showOffer({ version: "0.4.0", notes: "说明" });
    const installing = runInstall();
    const downloading = state();
    await installing;
    const installFailed = state();
    const checking = runCheck();
    const during = state();
    await checking;
    return { downloading, installFailed, during, checkFailed: state() };
  });
  assert.deepEqual(seen, {
    downloading: { status: "正在下载新版本…", check: "disabled", install: "disabled", notes: "shown", progress: "shown" },
    installFailed: { status: `更新没成功：${notFound("install_update")}`, check: "enabled", install: "enabled", notes: "shown", progress: "hidden" },
    during: { status: "正在检查…", check: "disabled", install: "hidden", notes: "hidden", progress: "hidden" },
    checkFailed: { status: `检查更新没成功：${notFound("check_update")}`, check: "enabled", install: "hidden", notes: "hidden", progress: "hidden" },
  });
});

const updateCard = () =>
  page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).hidden;
    const install = document.getElementById("install");
    return {
      status: document.getElementById("update-status").textContent,
      check: document.getElementById("check").disabled ? "disabled" : "enabled",
      install: install.hidden ? "hidden" : install.disabled ? "disabled" : "enabled",
      notes: shown("update-notes") ? document.getElementById("update-notes").textContent : "hidden",
      progress: shown("progress") ? "shown" : "hidden",
    };
  });
const clickOn = (id) => page.evaluate((i) => document.getElementById(i).click(), id);
const emit = (event, payload) => page.evaluate(([e, p]) => window.fakeBridge.emit(e, p), [event, payload]);
const settle = (command, outcome) => page.evaluate(([c, o]) => window.fakeBridge.settle(c, o), [command, outcome]);
const cardBecomes = (want) =>
  waitFor(`the update card ${JSON.stringify(want)}`, async () => {
    const got = await updateCard();
    return Object.entries(want).every(([key, value]) => got[key] === value) ? got : null;
  }, { timeout: 3_000, interval: 20 });

test("the page subscribes to the program's four events", async () => {
  const listened = await page.evaluate(() => window.fakeBridge.listened);
  assert.deepEqual([...listened].sort(), ["engine-progress", "tray-check-update", "update-available", "update-progress"]);
});

test("the update card with the program's replies and events", async (t) => {
  const offer = { version: "0.5.0", notes: "修好了配对" };
  await answer(t, {
    check_update: [{ value: null }, { hold: true }, { value: offer }],
    install_update: [{ hold: true }, { error: "先点「检查更新」" }],
  });

  // Nothing newer: an offer shown before goes, with its notes.
  await page.evaluate(() => showOffer({ version: "0.4.0", notes: "说明" }));
  await clickOn("check");
  await cardBecomes({ status: "已是最新版本。", check: "enabled" });
  assert.deepEqual(await updateCard(), { status: "已是最新版本。", check: "enabled", install: "hidden", notes: "hidden", progress: "hidden" });

  // The timed check's offer arrives while a check runs, and the check then offers the same.
  await clickOn("check");
  assert.deepEqual(await updateCard(), { status: "正在检查…", check: "disabled", install: "hidden", notes: "hidden", progress: "hidden" });
  await emit("update-available", offer);
  assert.deepEqual(await updateCard(), { status: "有新版本 0.5.0", check: "disabled", install: "enabled", notes: "修好了配对", progress: "hidden" });
  await settle("check_update", { value: offer });
  await cardBecomes({ check: "enabled" });
  assert.deepEqual(await updateCard(), { status: "有新版本 0.5.0", check: "enabled", install: "enabled", notes: "修好了配对", progress: "hidden" });

  // ... and while a download runs; the download then fails, and the second try finds nothing
  // pending any more.
  await clickOn("install");
  assert.deepEqual(await updateCard(), { status: "正在下载新版本…", check: "disabled", install: "disabled", notes: "修好了配对", progress: "shown" });
  await emit("update-available", { version: "0.5.1", notes: null });
  assert.deepEqual(await updateCard(), { status: "有新版本 0.5.1", check: "disabled", install: "disabled", notes: "hidden", progress: "shown" });
  await settle("install_update", { error: "下载没成功：连接断了" });
  await cardBecomes({ status: "更新没成功：下载没成功：连接断了" });
  assert.deepEqual(await updateCard(), { status: "更新没成功：下载没成功：连接断了", check: "enabled", install: "enabled", notes: "hidden", progress: "hidden" });
  await clickOn("install");
  await cardBecomes({ status: "更新没成功：先点「检查更新」" });
  assert.deepEqual(await updateCard(), { status: "更新没成功：先点「检查更新」", check: "enabled", install: "enabled", notes: "hidden", progress: "hidden" });
});

test("the tray's check runs while the check button is off, and turns it on", async (t) => {
  await answer(t, { check_update: [{ hold: true }], install_update: [{ hold: true }] });
  const cases = [
    { name: "no update address", turnOff: () => page.evaluate(() => showAppInfo({ version: "0.3.0", update_host: null })) },
    { name: "a download runs", turnOff: () => page.evaluate(() => { showOffer({ version: "0.5.0", notes: null }); document.getElementById("install").click(); }) },
  ];
  for (const c of cases) {
    await c.turnOff();
    assert.equal((await updateCard()).check, "disabled", c.name);
    const checks = await page.evaluate(() => window.fakeBridge.calls.filter((call) => call.command === "check_update").length);
    await emit("tray-check-update", null);
    assert.equal((await updateCard()).status, "正在检查…", c.name);
    await settle("check_update", { value: null });
    await cardBecomes({ status: "已是最新版本。", check: "enabled" });
    assert.equal(await page.evaluate(() => window.fakeBridge.calls.filter((call) => call.command === "check_update").length), checks + 1, c.name);
  }
  await settle("install_update", { error: "先点「检查更新」" });
});

test("app info sets the version, and without an update host turns checking off", async () => {
  const seen = await page.evaluate(() => {
    const read = () => ({
      version: document.getElementById("version").textContent,
      status: document.getElementById("update-status").textContent,
      check: !document.getElementById("check").disabled,
    });
    document.getElementById("update-status").textContent = "还没检查。";
    showAppInfo({ version: "0.3.0", update_host: "updates.example" });
    const withHost = read();
    showAppInfo({ version: "0.3.0", update_host: null });
    const withoutHost = read();
    return { withHost, withoutHost };
  });
  assert.deepEqual(seen, {
    withHost: { version: "版本 0.3.0", status: "还没检查。", check: true },
    withoutHost: { version: "版本 0.3.0", status: "这个版本没配更新地址，查不了更新。", check: false },
  });
});

test("light and dark schemes use their own colours (screenshots in test-output)", async () => {
  const folder = process.env.MIRELO_TEST_OUTPUT ?? join(harness.home, "test-output");
  await mkdir(folder, { recursive: true });
  // A page that shows every card with content, for the pictures.
  await page.evaluate((markup) => {
    renderEngine({
      choices: [
        { id: "sensevoice", title: "快速档", detail: "几秒出字", accuracy: "准确度 ★★★", download: "约 230 MB" },
        { id: "firered", title: "精准档", detail: "更准，慢一些", accuracy: "准确度 ★★★★", download: "约 1.1 GB" },
      ],
      installed: "sensevoice",
      external: null,
      running: true,
      installing: null,
      message: null,
    });
    showEdgeStatus({
      host: "desk.local",
      port: 38212,
      engine_configured: true,
      phones: [{ id: "p1", name: "小林的 iPhone", paired_at: 1767542400 }],
    });
    showPairOffer({ qr_svg: markup, expires_in_seconds: 600 });
    showOffer({ version: "0.4.0", notes: "修好了配对\n引擎装得更快" });
  }, svg);
  const schemes = [
    { scheme: "light", body: "rgb(243, 243, 243)", ink: "rgb(27, 27, 31)", card: "rgb(255, 255, 255)", accent: "rgb(0, 103, 192)", muted: "rgb(95, 95, 102)", line: "rgb(225, 225, 225)" },
    { scheme: "dark", body: "rgb(32, 32, 32)", ink: "rgb(242, 242, 242)", card: "rgb(43, 43, 43)", accent: "rgb(76, 194, 255)", muted: "rgb(168, 168, 173)", line: "rgb(58, 58, 58)" },
  ];
  for (const s of schemes) {
    await page.emulateMedia({ colorScheme: s.scheme });
    const colours = await page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      ink: getComputedStyle(document.body).color,
      card: getComputedStyle(document.querySelector(".card")).backgroundColor,
      accent: getComputedStyle(document.getElementById("show-qr")).backgroundColor,
      muted: getComputedStyle(document.getElementById("version")).color,
      line: getComputedStyle(document.querySelector(".card")).borderTopColor,
      qr: getComputedStyle(document.getElementById("qr")).backgroundColor,
    }));
    assert.deepEqual(
      colours,
      { body: s.body, ink: s.ink, card: s.card, accent: s.accent, muted: s.muted, line: s.line, qr: "rgb(255, 255, 255)" },
      s.scheme,
    );
    await sleep(300); // the bar's width transition
    await page.screenshot({ path: join(folder, `page-logic-${s.scheme}.png`), fullPage: true });
  }
  await page.evaluate(() => hideQr());
});
