// The real program's page from end to end, in the window of a test build whose engine
// catalogue points at files this test serves itself (tests/page_e2e): the program runs in tray
// mode on an Xvfb desktop of the test's own with trayer as the tray host, a second launch opens
// its window, and the page is driven over the web view's DevTools port the way a user would
// drive it: clicks on its buttons, its texts read back. A phone pairs by scanning the QR code
// the page shows (decoded from a screenshot of it).
//
// Environment (ctest sets it): MIRELO_EXE, the test build; MIRELO_E2E_PACKAGES, see
// support.mjs; MIRELO_PAGE_FILES, the catalogue's files, served on a port of the system's
// choosing that the program learns from MIRELO_PAGE_FILES_URL; MIRELO_RANGE_SERVER, the file server; MIRELO_PINNED_PHONE, the phone;
// MIRELO_TEST_OUTPUT, where the window's screenshots go.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";

import { Desktop, invokeIn, Program, Watched } from "./support.mjs";

const run = promisify(execFile);
const program = process.env.MIRELO_EXE;
const files = process.env.MIRELO_PAGE_FILES;
const rangeServer = process.env.MIRELO_RANGE_SERVER;
const pinnedPhone = process.env.MIRELO_PINNED_PHONE;
const testOutput = process.env.MIRELO_TEST_OUTPUT;

// The test build's catalogue (tests/page_e2e/make_fixtures.cmake).
const tierTitles = ["测试档甲 · 小模型", "测试档乙 · 小模型"];
const modelAsset = "sherpa-onnx-test-model.tar.bz2";

let home = null;
const desktop = new Desktop();
let mirelo = null;
let browser = null;
let page = null;
let edge = null; // the receiver's host and port, as edge_status reports them live
let served = null; // the file server's folder: its port and its request log

const waitFor = (what, probe, options) => mirelo.waitFor(what, probe, options);

const invoke = (command, ...args) => invokeIn(page, command, ...args);
const text = (selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const hidden = (selector) => page.evaluate((s) => document.querySelector(s).hidden, selector);
const click = (selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

// Records every text an element is given from now on, in order, also texts that a later write
// replaces before the test could poll them (the page sets them with textContent).
function recordTexts(selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    const seen = [element.textContent];
    new MutationObserver((records) => {
      for (const record of records) {
        const added = [...record.addedNodes].map((node) => node.textContent).join("");
        if (added !== "" && added !== seen[seen.length - 1]) {
          seen.push(added);
        }
      }
    }).observe(element, { childList: true, characterData: true, subtree: true });
    (window.recorded ??= {})[s] = seen;
  }, selector);
}
const recorded = (selector) => page.evaluate((s) => window.recorded[s], selector);

// `expected` in this order within `seen`, each a text or a pattern; other texts may lie between.
function assertInOrder(seen, expected) {
  let at = 0;
  for (const want of expected) {
    const found = seen.findIndex((got, i) => i >= at && (want instanceof RegExp ? want.test(got) : got === want));
    assert.ok(found >= 0, `${want} after position ${at} in ${JSON.stringify(seen, null, 1)}`);
    at = found + 1;
  }
}

// The link in the pairing code the page shows, read as a camera reads it: from a screenshot
// of the code with the card's white around it.
async function scanCode() {
  const box = await page.evaluate(() => {
    const qr = document.querySelector("#qr");
    qr.scrollIntoView({ block: "center" });
    const { x, y, width, height } = qr.getBoundingClientRect();
    return { x: Math.max(0, x - 12), y: Math.max(0, y - 12), width: width + 24, height: height + 24 };
  });
  const shot = join(home, "qr.png");
  await writeFile(shot, await page.screenshot({ clip: box }));
  return (await run("/usr/bin/zbarimg", ["--raw", "-q", shot])).stdout.trim();
}

// The phone's pairing with `link`, under the phone's own id and name when given.
async function pairPhone(link, ...idAndName) {
  const paired = await run("/usr/bin/python3", [pinnedPhone, "pair", link, ...idAndName]).catch((error) => error);
  assert.ok(!(paired instanceof Error), `the phone's pairing: ${paired.stderr ?? ""} ${paired.stdout ?? ""}`);
}

function edgeStatusText({ host, port }, count) {
  return `这台电脑：${host}，端口 ${port}，转写引擎还没装好，${count}。`;
}

before(async () => {
  for (const [name, value] of Object.entries({ program, files, rangeServer, pinnedPhone, testOutput })) {
    assert.ok(value, `the environment names ${name}`);
  }
  await desktop.open("mirelo-e2e-page-");
  home = desktop.home;

  // The catalogue's files, on a port the system chooses; what the server says explains a
  // server that did not start.
  served = join(home, "served");
  await mkdir(served);
  const server = new Watched("file server");
  server.watch(desktop.start("/usr/bin/python3", [rangeServer, files, join(served, "port"), join(served, "requests.log")]));
  const filesPort = await server.waitFor("the file server", async () => readFile(join(served, "port"), "utf8"), {
    timeout: 10_000,
  });

  mirelo = new Program(desktop, program, { MIRELO_PAGE_FILES_URL: `http://127.0.0.1:${filesPort}/normal/` });
  await mirelo.start();
  await waitFor("the tray icon", async () => (await desktop.visibleWindows()) === 1);

  assert.equal(await mirelo.launchAgain([]), 0);
  ({ browser, page } = await mirelo.attach());
  await page.emulateMedia({ colorScheme: "light" });
});

after(async () => {
  await browser?.close().catch(() => {});
  await desktop.stop();
});

test("the three cards show the program's live replies", async () => {
  await waitFor("the version", async () => (await text("#version")) === "版本 0.3.0");

  const status = await invoke("edge_status");
  assert.equal(status.ok, true, JSON.stringify(status));
  edge = status.value;
  // The receiver's host is the PC's mDNS name, made of the id in its registry.
  const registry = JSON.parse(await readFile(join(home, "data", "dev.pelmor.mirelo", "edge", "phones.json"), "utf8"));
  assert.equal(edge.host, `mirelo-${registry.pc_id}.local`);
  assert.ok(edge.port >= 38212 && edge.port <= 38221, `port ${edge.port}`);
  const want = edgeStatusText(edge, "还没配对手机");
  await waitFor(`the pairing status "${want}"`, async () => (await text("#edge-status")) === want);

  const titles = await waitFor("the engine options", async () => {
    const got = await page.evaluate(() =>
      [...document.querySelectorAll("#engine-choices .choice .title")].map((title) => title.textContent));
    return got.length > 0 ? got : null;
  });
  assert.deepEqual(titles, tierTitles);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll("#engine-choices input[name=engine]")].map((r) => [r.value, r.checked])),
    [["sensevoice", true], ["firered", false]],
  );
  assert.equal(await text("#engine-status"), "还没装本地转写引擎。");
  assert.equal(await text("#engine-install"), "下载并装好");
  assert.equal(await hidden("#engine-progress"), true);
  assert.equal(await text("#update-status"), "还没检查。");
  assert.equal(await hidden("#install"), true);
});

test("a phone that scans the page's QR code is listed from the next refresh and can be unpaired", async () => {
  const hintAt = (time) => `用 iPhone 相机扫这个码，点弹出的「岚栖」，在岚栖里确认配对。只能用一次，${time} 后失效。`;
  await recordTexts("#qr-hint");
  assert.equal(await hidden("#qr"), true);
  await click("#show-qr");
  await waitFor("the code's countdown at 9:59", async () => (await recorded("#qr-hint")).includes(hintAt("9:59")));
  assert.deepEqual((await recorded("#qr-hint")).slice(0, 3), ["", hintAt("10:00"), hintAt("9:59")]);
  assert.equal(await hidden("#qr"), false);
  assert.equal(await hidden("#qr-hint"), false);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#qr > svg").length), 1);

  const link = await scanCode();
  assert.match(link, /^mirelo:\/\/pair\?/);
  assert.equal(new URL(link).searchParams.get("p"), String(edge.port));

  await pairPhone(link);

  const status = await invoke("edge_status");
  assert.equal(status.value.phones.length, 1, JSON.stringify(status));
  const phone = status.value.phones[0];
  const date = new Date(phone.paired_at * 1000).toLocaleDateString("zh-CN");
  assert.match(date, /^\d{4}\/\d{1,2}\/\d{1,2}$/);
  // The page refreshes its pairing card every 5 s.
  const listed = await waitFor(
    "the phone in the list",
    async () => {
      const entries = await page.evaluate(() => [...document.querySelectorAll("#phones li")].map((li) => li.textContent));
      return entries.length > 0 ? entries : null;
    },
    { timeout: 6_500 },
  );
  assert.deepEqual(listed, [`测试手机（${date} 配对）取消配对`]);
  assert.equal(await text("#edge-status"), edgeStatusText(edge, "已配对 1 台手机"));
  // The code stays shown after a phone paired with it.
  assert.equal(await hidden("#qr"), false);

  await page.evaluate(() => {
    const button = [...document.querySelectorAll("#phones li button")].find((b) => b.textContent === "取消配对");
    button.click();
  });
  await waitFor("the emptied list", async () =>
    page.evaluate(() => document.querySelectorAll("#phones li").length === 0));
  await waitFor("the status without phones", async () =>
    (await text("#edge-status")) === edgeStatusText(edge, "还没配对手机"));
  assert.deepEqual((await invoke("edge_status")).value.phones, []);
});

test("an engine tier installed from the page shows each step and ends started", async (t) => {
  await recordTexts("#engine-status");
  // The second tier, so that the installation is seen to take the selected one.
  await page.evaluate(() => document.querySelector('#engine-choices input[value="firered"]').click());
  await click("#engine-install");
  assert.equal(await page.evaluate(() => document.querySelector("#engine-install").disabled), true);

  const done = "装好了，转写引擎正在启动…";
  await waitFor("the end of the installation", async () => (await recorded("#engine-status")).includes(done), {
    timeout: 120_000,
  });
  const seen = await recorded("#engine-status");
  t.diagnostic(`the engine card's status line: ${JSON.stringify(seen)}`);
  assertInOrder(seen, [
    "开始装…",
    /^下载 Python 管理工具 uv…( \d+\.\d \/ 0\.0 MB)?$/,
    "准备 Python 3.12…",
    "装转写依赖（sherpa-onnx、ffmpeg 等）…",
    /^下载 silero_vad\.onnx…/,
    new RegExp(`^下载模型 ${modelAsset.replaceAll(".", "\\.")}… \\d+\\.\\d / 6\\.0 MB$`),
    "解开模型…",
    done,
  ]);
  assert.ok(!seen.some((t) => t.startsWith("没装成：")), JSON.stringify(seen));

  await waitFor("the card's refresh", async () => (await text("#engine-install")) === "换成选中的这一档");
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll("#engine-choices .choice .title")].map((t) => t.textContent)),
    [tierTitles[0], `${tierTitles[1]}（已装好）`],
  );
  assert.equal(await page.evaluate(() => document.querySelector("#engine-install").disabled), false);
  assert.equal(await hidden("#engine-progress"), true);
  const view = await invoke("engine_view");
  assert.equal(view.value.installed, "firered", JSON.stringify(view));

  const requests = (await readFile(join(served, "requests.log"), "utf8")).split("\n").filter(Boolean);
  assert.deepEqual(requests.map((line) => line.split("\t")[0]).sort(), [
    "/normal/sherpa-onnx-test-model.tar.bz2",
    "/normal/silero_vad.onnx",
    "/normal/uv-x86_64-unknown-linux-gnu.tar.gz",
  ]);
});

test("a check for updates that cannot reach the feed shows the client's error", async () => {
  await click("#check");
  const status = await waitFor("the check's outcome", async () => {
    const got = await text("#update-status");
    return got !== "还没检查。" && got !== "正在检查…" ? got : null;
  });
  const direct = await invoke("check_update");
  assert.equal(direct.ok, false, JSON.stringify(direct));
  // Two checks, two connection attempts: curl's text names how long each took.
  const sameButTime = (message) => message.replace(/after \d+ ms/g, "after … ms");
  assert.equal(sameButTime(status), sameButTime(`检查更新没成功：${direct.error}`));
  assert.equal(await page.evaluate(() => document.querySelector("#check").disabled), false);
  assert.equal(await hidden("#install"), true);
});

test("the window in the light and the dark scheme", async () => {
  await mkdir(testOutput, { recursive: true });
  const cases = [
    { scheme: "light", background: "rgb(243, 243, 243)", ink: "rgb(27, 27, 31)", card: "rgb(255, 255, 255)", muted: "rgb(95, 95, 102)", line: "rgb(225, 225, 225)" },
    { scheme: "dark", background: "rgb(32, 32, 32)", ink: "rgb(242, 242, 242)", card: "rgb(43, 43, 43)", muted: "rgb(168, 168, 173)", line: "rgb(58, 58, 58)" },
  ];
  for (const { scheme, background, ink, card, muted, line } of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    const seen = await page.evaluate(() => ({
      dark: matchMedia("(prefers-color-scheme: dark)").matches,
      background: getComputedStyle(document.body).backgroundColor,
      ink: getComputedStyle(document.body).color,
      card: getComputedStyle(document.querySelector(".card")).backgroundColor,
      muted: getComputedStyle(document.querySelector("#version")).color,
      line: getComputedStyle(document.querySelector(".card")).borderTopColor,
      qr: getComputedStyle(document.querySelector("#qr")).backgroundColor,
    }));
    assert.deepEqual(seen, { dark: scheme === "dark", background, ink, card, muted, line, qr: "rgb(255, 255, 255)" }, scheme);
    await writeFile(join(testOutput, `page-${scheme}.png`), await page.screenshot({ fullPage: true }));
  }
});

test("long names and release notes wrap inside their cards, at the smallest and the default window size", async () => {
  await mkdir(testOutput, { recursive: true });
  await page.emulateMedia({ colorScheme: "light" });
  // What phones and feeds may send: 200 bytes without a blank, 66 Chinese characters (198
  // bytes), a web address far wider than the window.
  const phones = [
    { id: "e2e-long-latin", name: `${"XiaolinsiPhone15".repeat(12)}ProMax12` },
    { id: "e2e-long-chinese", name: "小林的".repeat(22) },
  ];
  assert.deepEqual(phones.map((p) => Buffer.byteLength(p.name)), [200, 198]);
  const notes = `修好了配对。详情：https://updates.example.com/mirelo/releases/0.4.0/notes?token=${"0123456789abcdef".repeat(8)}`;

  for (const phone of phones) {
    await click("#show-qr");
    await waitFor("a new pairing code", async () =>
      page.evaluate(() => !document.querySelector("#qr").hidden && document.querySelector("#qr svg") !== null));
    await pairPhone(await scanCode(), phone.id, phone.name);
  }
  const listed = (await invoke("edge_status")).value.phones;
  const entries = listed.map((p) => `${p.name}（${new Date(p.paired_at * 1000).toLocaleDateString("zh-CN")} 配对）`);
  assert.deepEqual(listed.map((p) => p.name).sort(), phones.map((p) => p.name).sort());
  await waitFor("both phones in the list", async () =>
    (await page.evaluate(() => document.querySelectorAll("#phones li").length)) === phones.length, { timeout: 6_500 });
  await page.evaluate((text) => {
    hideQr();
    showOffer({ version: "0.4.0", notes: text });
  }, notes);

  const [windowId] = (await desktop.xdotool("search", "--onlyvisible", "--name", "^岚栖$")).split("\n").filter(Boolean);
  assert.ok(windowId, "the program's window");
  for (const [width, height] of [[520, 420], [720, 560]]) {
    await desktop.xdotool("windowsize", windowId, String(width), String(height));
    await waitFor(`the page at ${width} × ${height}`, async () =>
      page.evaluate(([w, h]) => innerWidth === w && innerHeight === h, [width, height]));
    const seen = await page.evaluate(() => {
      const viewport = document.documentElement;
      // The content box of the card around `element`, and whether `box` lies inside it.
      const inCard = (element, box) => {
        const card = element.closest(".card");
        const edges = card.getBoundingClientRect();
        const style = getComputedStyle(card);
        const left = edges.left + card.clientLeft + parseFloat(style.paddingLeft);
        const right = left + card.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return box.left >= left - 0.5 && box.right <= right + 0.5;
      };
      const rows = [...document.querySelectorAll("#phones li")].map((row) => {
        const name = row.querySelector("span");
        const button = row.querySelector("button");
        const nameBox = name.getBoundingClientRect();
        const box = button.getBoundingClientRect();
        // The same button at the width its text asks for, in the same row.
        const natural = button.cloneNode(true);
        Object.assign(natural.style, { position: "absolute", width: "max-content" });
        row.append(natural);
        const naturalBox = natural.getBoundingClientRect();
        natural.remove();
        return {
          text: name.textContent,
          nameInCard: inCard(row, nameBox) && name.scrollWidth <= name.clientWidth,
          nameBesideButton: nameBox.right <= box.left,
          buttonInView: box.left >= 0 && box.right <= viewport.clientWidth,
          buttonNatural: [box.width, box.height].join("×") === [naturalBox.width, naturalBox.height].join("×") ||
            `${box.width}×${box.height}, not ${naturalBox.width}×${naturalBox.height}`,
        };
      });
      const notesLine = document.querySelector("#update-notes");
      return {
        scrollWidth: viewport.scrollWidth,
        clientWidth: viewport.clientWidth,
        rows,
        notesInCard: inCard(notesLine, notesLine.getBoundingClientRect()) && notesLine.scrollWidth <= notesLine.clientWidth,
      };
    });
    await writeFile(join(testOutput, `page-long-texts-${width}x${height}.png`), await page.screenshot({ fullPage: true }));
    const size = `${width} × ${height}`;
    assert.ok(seen.scrollWidth <= seen.clientWidth, `${size}: the page scrolls sideways (${seen.scrollWidth} > ${seen.clientWidth})`);
    assert.deepEqual(
      seen.rows,
      entries.map((text) => ({ text, nameInCard: true, nameBesideButton: true, buttonInView: true, buttonNatural: true })),
      size,
    );
    assert.equal(seen.notesInCard, true, `${size}: the release notes stay in the update card`);
  }
});
