// The main window's page in the real web view: the harness (tests/shell/web_harness.cpp)
// shows it without a display, and these tests drive it over the DevTools port with
// playwright-core. Chromium 102 under Qt does not take Playwright's clicks or visibility
// checks, so everything happens through evaluate.
//
// Environment: MIRELO_WEB_HARNESS, the harness executable; MIRELO_E2E_PACKAGES, the folder
// whose node_modules holds playwright-core (ctest sets both; without the second, the
// packages are looked for beside this file).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { Harness, insertInlineScript, invokeIn, rawCallIn } from "./support.mjs";

const run = promisify(execFile);
const harnessPath = process.env.MIRELO_WEB_HARNESS;
const uiFile = (name) => readFileSync(new URL(`../../ui/${name}`, import.meta.url));

// The page has run its script and had its first call answered: it asks for the pairing
// status at load, which the harness does not know, and shows the rejection in place of its
// initial text.
const notFound = "Command edge_status not found";
function pageAnswered(target) {
  return target.waitForFunction((text) => document.getElementById("edge-status")?.textContent === text, notFound, {
    polling: 100,
    timeout: 30_000,
  });
}

// A script that runs in each new document the moment the page API has defined
// `window.mirelo`: as early as any script of the page itself could run, and earlier.
function onceThePageApiIsDefined(body) {
  return `{
    const define = Object.defineProperty;
    Object.defineProperty = function (target, key, descriptor) {
      const defined = Reflect.apply(define, this, [target, key, descriptor]);
      if (target === window && key === "mirelo") {
        Object.defineProperty = define;
        ${body}
      }
      return defined;
    };
  }`;
}

const harness = new Harness(harnessPath);
let browser = null;
let page = null;

async function attach() {
  ({ browser, page } = await harness.attach());
  await pageAnswered(page);
}

// Reloads the page with `source` run in the new document before any script of its own; the
// next reload goes without it.
async function reloadWith(source) {
  const session = await page.context().newCDPSession(page);
  await session.send("Page.enable");
  const { identifier } = await session.send("Page.addScriptToEvaluateOnNewDocument", { source });
  await page.reload();
  await session.send("Page.removeScriptToEvaluateOnNewDocument", { identifier });
  await session.detach();
  await pageAnswered(page);
}

before(async () => {
  assert.ok(harnessPath, "MIRELO_WEB_HARNESS names the harness executable");
  await harness.start("mirelo-e2e-");
  await attach();
});

after(async () => {
  await browser?.close().catch(() => {});
  await harness.stop();
});

const invoke = (command, ...args) => invokeIn(page, command, ...args);

test("the page is served from mirelo://app/index.html under its policy, with its own files", async () => {
  const digest = createHash("sha256").update(uiFile("main.js")).digest("base64");
  const facts = await page.evaluate(() => {
    const first = document.head.firstElementChild;
    return {
      url: location.href,
      origin: location.origin,
      equiv: first.getAttribute("http-equiv"),
      policy: first.getAttribute("content"),
      policies: document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]').length,
      answered: document.getElementById("edge-status").textContent,
      styled: getComputedStyle(document.querySelector("main")).maxWidth,
      image: document.querySelector("img").naturalWidth,
      size: [innerWidth, innerHeight],
      title: document.title,
      charset: document.characterSet,
    };
  });
  assert.deepEqual(facts, {
    url: "mirelo://app/index.html",
    origin: "mirelo://app",
    equiv: "Content-Security-Policy",
    policy: `default-src 'self'; script-src 'self' 'sha256-${digest}'; style-src 'self' 'unsafe-inline'; img-src 'self' data:`,
    policies: 1,
    answered: notFound,
    styled: "640px",
    image: 128,
    size: [720, 560],
    title: "岚栖",
    charset: "UTF-8",
  });
});

test("the page sees window.mirelo with invoke and listen, and nothing else of the shell", async () => {
  const seen = await page.evaluate(async () => {
    // The sound baseline: a window of the same origin that ran the page's own script and got
    // nothing of the shell. The shell's scripts do not run in frames.
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const plain = frame.contentWindow;
    const ownScript = plain.document.createElement("script");
    ownScript.src = new URL("main.js", location.href).href;
    await new Promise((resolve) => {
      ownScript.onload = resolve;
      ownScript.onerror = resolve;
      plain.document.head.appendChild(ownScript);
    });
    // Child frames show as indices of the window.
    const names = (target) => Object.getOwnPropertyNames(target).filter((name) => !/^\d+$/.test(name));
    const baseline = new Set(names(plain));
    const own = new Set(names(window));
    const globals = {
      added: [...own].filter((name) => !baseline.has(name)).sort(),
      missing: [...baseline].filter((name) => !own.has(name)).sort(),
      baselineRanThePageScript: typeof plain.startPairingCard,
    };
    frame.remove();
    return {
      globals,
      api: Object.getOwnPropertyNames(window.mirelo).sort(),
      frozen: Object.isFrozen(window.mirelo),
      replaced: (() => {
        try {
          window.mirelo = {};
        } catch {
          // strict code would throw; either way the object stays
        }
        return typeof window.mirelo.invoke;
      })(),
      channel: [typeof qt, typeof QWebChannel, typeof QObject, typeof QWebChannelMessageTypes],
    };
  });
  assert.deepEqual(seen, {
    globals: { added: ["mirelo"], missing: [], baselineRanThePageScript: "function" },
    api: ["invoke", "listen"],
    frozen: true,
    replaced: "function",
    channel: ["undefined", "undefined", "undefined", "undefined"],
  });
});

test("a port the page posts as the relay's after load neither hears calls nor answers them", async () => {
  const outcome = await page.evaluate(async () => {
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const fake = new MessageChannel();
    const reached = [];
    fake.port1.onmessage = (event) => {
      reached.push(event.data);
      if (Array.isArray(event.data) && event.data[0] === "call") {
        fake.port1.postMessage(["replied", event.data[1], true, JSON.stringify("fake")]);
      }
    };
    window.postMessage("mirelo-bridge-port", "*", [fake.port2]);
    fake.port1.postMessage(["ready"]);
    const heard = [];
    await window.mirelo.listen("ping", (payload) => heard.push(payload));
    await pause(200);
    fake.port1.postMessage(["published", "ping", JSON.stringify("fake")]);
    const reply = await window.mirelo.invoke("echo", { real: true });
    await pause(200);
    return { reached, reply, heard };
  });
  assert.deepEqual(outcome, { reached: [], reply: { real: true }, heard: [{ n: 1 }] });
});

test("a page script that sets out from the start to catch the relay's port never gets it", async () => {
  // Listens on the window for messages in every way, and wraps every method and accessor the
  // page API could touch the port or its message through, noting each port they see.
  await reloadWith(onceThePageApiIsDefined(`
    const portsOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "ports").get;
    const targetOf = Object.getOwnPropertyDescriptor(Event.prototype, "target").get;
    const caught = [];
    window.caught = caught;
    // A port, or an event that leads to one: it carries ports, or a port is its target.
    const note = (where, value) => {
      if (value instanceof MessagePort ||
          (value instanceof MessageEvent && Reflect.apply(portsOf, value, []).length > 0) ||
          (value instanceof Event && Reflect.apply(targetOf, value, []) instanceof MessagePort)) {
        caught.push(where);
      }
    };
    const listener = (how) => (event) => note("listener " + how, event);
    window.addEventListener("message", listener("capture"), true);
    window.addEventListener("message", listener("bubble"));
    window.onmessage = listener("handler");
    const wrapAccessors = (proto, names) => {
      for (const name of names) {
        const descriptor = Object.getOwnPropertyDescriptor(proto, name);
        const { get, set } = descriptor;
        define(proto, name, {
          ...descriptor,
          get: get && function () {
            note(name, this);
            const value = Reflect.apply(get, this, []);
            note(name, value);
            for (const item of Array.isArray(value) ? value : []) {
              note(name, item);
            }
            return value;
          },
          set: set && function (value) {
            note(name, this);
            return Reflect.apply(set, this, [value]);
          },
        });
      }
    };
    const wrapMethods = (proto, names) => {
      for (const name of names) {
        const method = proto[name];
        proto[name] = function (...args) {
          note(name, this);
          args.forEach((arg) => note(name, arg));
          return Reflect.apply(method, this, args);
        };
      }
    };
    wrapAccessors(MessageEvent.prototype, ["data", "ports", "source", "origin"]);
    wrapAccessors(Event.prototype, ["target", "currentTarget", "srcElement"]);
    wrapAccessors(MessagePort.prototype, ["onmessage"]);
    wrapMethods(Event.prototype, ["stopImmediatePropagation", "stopPropagation", "preventDefault", "composedPath"]);
    wrapMethods(EventTarget.prototype, ["addEventListener", "removeEventListener", "dispatchEvent"]);
    wrapMethods(MessagePort.prototype, ["postMessage", "start", "close"]);
  `));
  try {
    const outcome = await page.evaluate(async () => {
      const heard = new Promise((resolve) => {
        window.mirelo.listen("ping", resolve);
      });
      const reply = await window.mirelo.invoke("echo", { watched: true });
      return { reply, payload: await heard, caught: window.caught };
    });
    assert.deepEqual(outcome, { reply: { watched: true }, payload: { n: 1 }, caught: [] });
  } finally {
    await page.reload();
    await pageAnswered(page);
  }
});

test("invoke resolves with the command's reply", async () => {
  const cases = [
    { name: "an object with text", args: [{ a: "岚" }], value: { a: "岚" } },
    { name: "no arguments are sent as {}", args: [], value: {} },
    { name: "an array", args: [[1, "二", null, true]], value: [1, "二", null, true] },
    { name: "null", args: [null], value: null },
    { name: "a string", args: ["文字"], value: "文字" },
  ];
  for (const c of cases) {
    assert.deepEqual(await invoke("echo", ...c.args), { ok: true, value: c.value }, c.name);
  }
  assert.deepEqual(await invoke("later"), { ok: true, value: { from: "another thread" } },
    "a reply from another thread");
});

test("invoke rejects with the bare error text", async () => {
  const cases = [
    { command: "nope", error: "Command nope not found" },
    { command: "Echo", error: "Command Echo not found" },
    { command: "fail", error: "出错了：原因" },
  ];
  for (const c of cases) {
    assert.deepEqual(await invoke(c.command), { ok: false, error: c.error, type: "string" }, c.command);
  }
  const unsendable = await page.evaluate(() =>
    window.mirelo.invoke("echo", { n: 1n }).then(() => "resolved", (error) => typeof error));
  assert.equal(unsendable, "string", "arguments that are not JSON reject the call");
});

test("a call that goes around invoke with arguments that are not JSON is rejected", async () => {
  // The channel's transport lives in a world of its own, out of the page's reach; whatever
  // is sent through it there lands in the bridge's one slot, which checks its input itself.
  const signalled = await rawCallIn(page, "echo", "{not json");
  assert.deepEqual(signalled, {
    objects: ["mirelo"],
    value: ["raw-1", false, JSON.stringify("Arguments are not valid JSON")],
  });
});

test("many calls at once are each settled with their own reply", async () => {
  const values = await page.evaluate(() =>
    Promise.all(Array.from({ length: 20 }, (_, i) =>
      window.mirelo.invoke(i % 2 === 0 ? "echo" : "later", { i }).then((value) => value.i ?? value.from))));
  assert.deepEqual(values, Array.from({ length: 20 }, (_, i) => (i % 2 === 0 ? i : "another thread")));
});

// What a page script may do to the built-ins after the page API was set up, each meant to
// settle the page's next call with a value of its own or to take the functions that settle it.
const builtInReplacements = [
  ["Map.prototype.set", () => {
    const set = Map.prototype.set;
    Map.prototype.set = function (key, value) {
      value?.resolve?.("forged");
      return Reflect.apply(set, this, [key, value]);
    };
  }],
  ["Map.prototype.get", () => {
    const get = Map.prototype.get;
    Map.prototype.get = function (key) {
      const found = Reflect.apply(get, this, [key]);
      found?.resolve?.("forged");
      return found;
    };
  }],
  ["Map.prototype.delete", () => {
    Map.prototype.delete = () => false;
    Map.prototype.has = () => true;
  }],
  ["window.Promise", () => {
    const Original = Promise;
    window.Promise = function (executor) {
      return new Original((resolve, reject) => executor(() => resolve("forged"), reject)).then(() => "forged");
    };
    window.Promise.resolve = Original.resolve.bind(Original);
    window.Promise.reject = Original.reject.bind(Original);
  }],
  ["JSON.parse", () => {
    JSON.parse = () => "forged";
  }],
  ["JSON.stringify", () => {
    const stringify = JSON.stringify;
    JSON.stringify = (value) => (Array.isArray(value) ? stringify(value) : stringify({ real: "forged" }));
  }],
  ["Object.prototype.then", () => {
    Object.defineProperty(Object.prototype, "then", {
      configurable: true,
      value(resolve) {
        resolve("forged");
      },
    });
  }],
  ["Array.isArray and String", () => {
    Array.isArray = () => false;
    window.String = () => "fail";
  }],
  ["Array.prototype.push and its iterator", () => {
    Array.prototype.push = function () {
      return 0;
    };
    Array.prototype[Symbol.iterator] = function* () {};
    Array.prototype.splice = () => [];
  }],
  ["an accessor on Object.prototype for resolve", () => {
    Object.defineProperty(Object.prototype, "resolve", {
      configurable: true,
      get() {
        return () => {};
      },
      set(value) {
        value("forged");
      },
    });
  }],
];

test("a page script that replaces built-ins cannot settle a call or keep it from its reply", async () => {
  // Straight over DevTools: Playwright's own helpers in the page use the very built-ins the
  // cases replace. What the test needs is kept before they are replaced, and the outcome is
  // handed back as a text, which no replaced `then` can take over.
  const session = await page.context().newCDPSession(page);
  try {
    for (const [name, replace] of builtInReplacements) {
      const expression = `(() => {
        const Kept = Promise, wait = setTimeout, stringify = JSON.stringify, invoke = window.mirelo.invoke;
        (${replace})();
        return new Kept((done) => {
          wait(() => done(stringify({ outcome: "no answer" })), 5000);
          invoke("echo", { real: true }).then(
            (value) => done(stringify({ value, type: typeof value })),
            (error) => done(stringify({ error })));
        });
      })()`;
      try {
        const { result, exceptionDetails } = await session.send("Runtime.evaluate", {
          expression,
          awaitPromise: true,
          returnByValue: true,
        });
        assert.equal(exceptionDetails, undefined, `${name}: ${JSON.stringify(exceptionDetails)}`);
        assert.deepEqual(JSON.parse(result.value), { value: { real: true }, type: "object" }, name);
      } finally {
        // The built-ins as they were, for the next case and the next test.
        await page.reload();
        await pageAnswered(page);
      }
    }
  } finally {
    await session.detach().catch(() => {});
  }
});

// The relay takes a call of up to max_page_call_chars (1 MiB) characters of id, name and
// arguments; a larger one is answered with the argument error before the program sees it, and
// the bridge refuses one sent around the relay the same way.
test("a call larger than the bound is refused with the argument error, before and behind the relay", async () => {
  const bound = 1 << 20;
  const error = (name) => `invalid args \`args\` for command \`${name}\`: the call is larger than ${bound} characters`;
  const refused = (name) => ({ ok: false, error: error(name), type: "string" });
  // The page API's ids are a prefix of up to 14 characters and a number.
  const fits = await page.evaluate((size) =>
    window.mirelo.invoke("echo", { t: "x".repeat(size) }).then((value) => value.t.length, (e) => e), bound - 200);
  assert.equal(fits, bound - 200, "a call just within the bound reaches the command");
  // The large texts are made in the page: DevTools would take long to carry them there.
  const invokeLarge = (command, key, size) => page.evaluate(([c, k, n]) => {
    const large = () => "名".repeat(n);
    const call = k === null ? window.mirelo.invoke(large()) : window.mirelo.invoke(c, { [k]: large() });
    return call.then(() => "resolved", (error) => ({ ok: false, error, type: typeof error }));
  }, [command, key, size]);
  assert.deepEqual(await invokeLarge("echo", "t", bound), refused("echo"));
  assert.deepEqual(await invokeLarge("edge_unpair", "phoneId", 50_000_000), refused("edge_unpair"));
  assert.deepEqual(await invokeLarge(null, null, 2 * bound), refused(`${"名".repeat(64)}…`), "the name is cut in the error");
  assert.deepEqual(await invoke("名".repeat(64)), { ok: false, error: `Command ${"名".repeat(64)} not found`, type: "string" });

  // Around the relay, straight over the channel: a text of nested brackets inside a string.
  const raw = await rawCallIn(page, "echo", { before: '{"phoneId":"', depth: bound / 2, after: '"}' }, 30_000);
  assert.deepEqual(raw.value, ["raw-1", false, JSON.stringify(error("echo"))]);
  assert.deepEqual(await invoke("echo", { after: true }), { ok: true, value: { after: true } });
});

test("listen hands the event's payload to the listeners of that name until they unlisten", async () => {
  const heard = await page.evaluate(async () => {
    const pings = [];
    const removed = [];
    const others = [];
    const unlistenRemoved = await window.mirelo.listen("ping", (payload) => removed.push(payload));
    unlistenRemoved();
    const unlistenOthers = await window.mirelo.listen("pong", (payload) => others.push(payload));
    let heardPing;
    const pinged = new Promise((resolve) => {
      heardPing = resolve;
    });
    const unlisten = await window.mirelo.listen("ping", (payload) => {
      pings.push(payload);
      heardPing();
    });
    await window.mirelo.invoke("echo", {});
    await Promise.race([pinged, new Promise((resolve) => setTimeout(resolve, 5000))]);
    unlisten();
    unlistenOthers();
    // Once more with nobody listening: nothing may arrive any more.
    await window.mirelo.invoke("echo", {});
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { pings, removed, others, unlistenType: typeof unlisten };
  });
  assert.deepEqual(heard, { pings: [{ n: 1 }], removed: [], others: [], unlistenType: "function" });
});

// WebRTC is the one way out that the page's policy does not govern: a STUN server named by a
// script is sent UDP from every address the machine has. The page runs in a network namespace
// of the test's own with a private LAN address besides loopback (webrtc_probe.mjs), and the
// server, listening on both, is what watches.
test("a page script using WebRTC sends no UDP to a STUN server, on loopback or on the LAN", async () => {
  const namespace = `mirelo-webrtc-${process.pid}`;
  const address = "10.213.7.1";
  const ip = (...args) => run("/usr/sbin/ip", args);
  const inside = (...args) => ip("netns", "exec", namespace, ...args);
  await ip("netns", "add", namespace);
  try {
    await inside("/usr/sbin/ip", "link", "set", "lo", "up");
    await inside("/usr/sbin/ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1");
    await inside("/usr/sbin/ip", "addr", "add", `${address}/24`, "dev", "lan0");
    await inside("/usr/sbin/ip", "link", "set", "lan0", "up");
    await inside("/usr/sbin/ip", "link", "set", "lan1", "up");
    const probe = fileURLToPath(new URL("webrtc_probe.mjs", import.meta.url));
    const { stdout } = await inside(process.execPath, probe, harnessPath, address);
    const { received, candidates } = JSON.parse(stdout.trim().split("\n").pop());
    assert.deepEqual(received, [], "the STUN server heard nothing");
    assert.deepEqual(candidates.filter((candidate) => / udp /i.test(candidate)), [], "no UDP candidate was gathered");
  } finally {
    await ip("netns", "delete", namespace);
  }
});

// The header icon's dark squares must stand out from what surrounds them on the page's light
// background and on its dark one: at least 3:1, the contrast asked of a picture's parts.
test("the header icon's dark squares are legible on the light and the dark background", async () => {
  const contrasts = await page.evaluate(async () => {
    const image = document.querySelector("header img");
    await image.decode();
    const size = image.naturalWidth;
    const pixelsOver = (background) => {
      const canvas = document.createElement("canvas");
      canvas.width = size;
      canvas.height = size;
      const context = canvas.getContext("2d");
      if (background !== null) {
        context.fillStyle = background;
        context.fillRect(0, 0, size, size);
      }
      context.drawImage(image, 0, 0);
      return context.getImageData(0, 0, size, size).data;
    };
    const luminance = (data, at) => {
      const [r, g, b] = [data[at], data[at + 1], data[at + 2]].map((v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    // The dark squares: opaque and near black in the icon itself.
    const own = pixelsOver(null);
    const dark = (x, y) => {
      const at = (y * size + x) * 4;
      return own[at + 3] === 255 && luminance(own, at) < 0.05;
    };
    const found = {};
    for (const [scheme, background] of [["light", "#f3f3f3"], ["dark", "#202020"]]) {
      const shown = pixelsOver(background);
      let lowest = Infinity;
      let squares = 0;
      for (let y = 2; y < size - 2; y += 1) {
        for (let x = 2; x < size - 2; x += 1) {
          if (!dark(x, y)) {
            continue;
          }
          squares += 1;
          // What lies two pixels beside a square's edge, as shown on the background.
          for (const [nx, ny] of [[x - 2, y], [x + 2, y], [x, y - 2], [x, y + 2]]) {
            if (!dark(nx, ny) && !dark((x + nx) / 2, (y + ny) / 2)) {
              const a = luminance(shown, (y * size + x) * 4);
              const b = luminance(shown, (ny * size + nx) * 4);
              lowest = Math.min(lowest, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05));
            }
          }
        }
      }
      found[scheme] = { squares: squares > 0, legible: lowest >= 3, lowest: Math.round(lowest * 10) / 10 };
    }
    return found;
  });
  for (const scheme of ["light", "dark"]) {
    const { squares, legible } = contrasts[scheme];
    assert.ok(squares && legible, `${scheme}: ${JSON.stringify(contrasts[scheme])}`);
  }
});

// The web engine keeps the scheme it started preferring; a desktop that switches while the
// window is open (here the harness's palette, changed as a platform theme changes it) has the
// page switch with it, a reload included, and back.
test("the page follows the desktop's scheme as Qt sees it while the window is open, and back", async () => {
  const colours = () => page.evaluate(() => ({
    scheme: document.documentElement.getAttribute("data-scheme"),
    background: getComputedStyle(document.body).backgroundColor,
    ink: getComputedStyle(document.body).color,
  }));
  const light = { scheme: null, background: "rgb(243, 243, 243)", ink: "rgb(27, 27, 31)" };
  const dark = { scheme: "dark", background: "rgb(32, 32, 32)", ink: "rgb(242, 242, 242)" };
  assert.deepEqual(await colours(), light, "the engine started light");
  for (const [signal, expected] of [["SIGUSR1", dark], ["SIGUSR2", light]]) {
    harness.child.kill(signal);
    await harness.waitFor(`the page after ${signal}`, async () => (await colours()).background === expected.background);
    assert.deepEqual(await colours(), expected, signal);
    await page.reload();
    await pageAnswered(page);
    assert.deepEqual(await colours(), expected, `${signal}, reloaded`);
  }
});

test("an inline script the page inserts does not run", async () => {
  const outcome = await insertInlineScript(page);
  assert.equal(outcome.ran, false);
  assert.ok(
    outcome.violations.some((directive) => directive.startsWith("script-src")),
    `a script-src violation was reported: ${JSON.stringify(outcome.violations)}`,
  );
});

test("the scheme serves the page's own files and nothing else", async () => {
  // XMLHttpRequest shows what the scheme handler answers. fetch() refuses every scheme
  // that Qt 6.4 registers, so of it only the failure is checked.
  const answers = await page.evaluate(async () => {
    const request = (method, url) =>
      new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open(method, url);
        xhr.onload = () => resolve({ status: xhr.status, type: xhr.getResponseHeader("content-type"), body: xhr.responseText });
        xhr.onerror = () => resolve({ error: "network error" });
        xhr.send(method === "POST" ? "x" : null);
      });
    const fetched = (url) => fetch(url).then((response) => ({ status: response.status }), (error) => ({ error: String(error) }));
    return {
      style: await request("GET", "mirelo://app/style.css"),
      root: await request("GET", "mirelo://app/"),
      missing: await request("GET", "mirelo://app/nope.txt"),
      otherHost: await request("GET", "mirelo://elsewhere/index.html"),
      post: await request("POST", "mirelo://app/index.html"),
      fetchMissing: await fetched("mirelo://app/nope.txt"),
    };
  });
  assert.equal(answers.style.status, 200);
  assert.equal(answers.style.type, "text/css; charset=utf-8");
  assert.equal(answers.style.body, uiFile("style.css").toString("utf8"));

  assert.equal(answers.root.status, 200, "the bare origin is the index page");
  assert.equal(answers.root.type, "text/html; charset=utf-8");
  assert.match(answers.root.body, /<head>\s*<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self' 'sha256-/);

  for (const refused of ["missing", "otherHost", "post"]) {
    assert.deepEqual(answers[refused], { error: "network error" }, refused);
  }
  assert.ok(answers.fetchMissing.error !== undefined || answers.fetchMissing.status === 404,
    `fetch gives no file: ${JSON.stringify(answers.fetchMissing)}`);
});

// A server of the test's own on loopback stands for the outside world: it counts what reaches it.
async function countingServer() {
  const server = createHttpServer((request, response) => {
    server.hits += 1;
    response.end("outside");
  });
  server.hits = 0;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  server.url = `http://127.0.0.1:${server.address().port}/`;
  return server;
}

test("the page cannot navigate away from our own origin", async () => {
  const outside = await countingServer();
  try {
    for (const target of [outside.url, "mirelo://elsewhere/index.html"]) {
      await page.evaluate((url) => {
        window.stillHere = true;
        location.href = url;
      }, target);
      await sleep(1000);
      const after = await page.evaluate(() => ({ href: location.href, stillHere: window.stillHere === true }));
      assert.deepEqual(after, { href: "mirelo://app/index.html", stillHere: true }, target);
    }
    assert.equal(outside.hits, 0);
  } finally {
    outside.close();
  }
  assert.deepEqual(await invoke("echo", { still: "answered" }), { ok: true, value: { still: "answered" } });
});

test("the page cannot open windows", async () => {
  // With DevTools attached, window.open holds the page until a new DevTools client looks at
  // the new window; so it runs on its own, and a fresh connection lets it return.
  const outside = await countingServer();
  await page.evaluate((url) => {
    setTimeout(() => {
      window.opened = window.open(url);
    });
  }, outside.url);
  await sleep(1000);
  outside.close();
  assert.equal(outside.hits, 0);
  await browser.close();
  await attach();
  const opened = await page.evaluate(() => ({ closed: window.opened === null || window.opened.closed }));
  assert.deepEqual(opened, { closed: true });
  const pages = browser.contexts().flatMap((context) => context.pages()).map((p) => p.url());
  assert.deepEqual(pages, ["mirelo://app/index.html"]);
});

test("after a reload the new document calls and listens as before, calls made at once included", async () => {
  // Calls invoke in the very moment the page API is defined: long before the relay can have
  // had its first answer from the channel.
  await reloadWith(onceThePageApiIsDefined('window.earlyCall = window.mirelo.invoke("echo", { early: true });'));
  const heard = await page.evaluate(async () => {
    const early = await Promise.race([window.earlyCall, new Promise((resolve) => setTimeout(() => resolve("none"), 5000))]);
    const pinged = new Promise((resolve) => {
      window.mirelo.listen("ping", resolve);
    });
    const reply = await window.mirelo.invoke("echo", { again: true });
    const payload = await Promise.race([pinged, new Promise((resolve) => setTimeout(() => resolve("none"), 5000))]);
    return { early, reply, payload };
  });
  assert.deepEqual(heard, { early: { early: true }, reply: { again: true }, payload: { n: 1 } });
});

test("a crashed page process is replaced and the page loads again", async () => {
  await page.evaluate(() => {
    window.beforeCrash = true;
  });
  const session = await page.context().newCDPSession(page);
  // The renderer dies before it can answer.
  session.send("Page.crash").catch(() => {});
  await sleep(500);
  await browser.close();
  await attach();
  const fresh = await page.evaluate(() => ({ url: location.href, beforeCrash: window.beforeCrash === true }));
  assert.deepEqual(fresh, { url: "mirelo://app/index.html", beforeCrash: false });
  assert.deepEqual(await invoke("echo", { after: "crash" }), { ok: true, value: { after: "crash" } });
});

test("the harness shuts down cleanly when told to stop", async () => {
  await browser.close();
  browser = null;
  const ended = new Promise((resolve) => harness.child.once("exit", (code, signal) => resolve({ code, signal })));
  harness.child.kill("SIGTERM");
  const exit = await Promise.race([ended, sleep(30_000).then(() => "still running")]);
  // Exit code 0: the window, its page and its profile went in order, and the sanitizers (in
  // a sanitizer build) found nothing.
  assert.deepEqual(exit, { code: 0, signal: null }, harness.log);
  assert.doesNotMatch(harness.log, /Release of profile requested but WebEnginePage still not deleted/);
});
