// What the end-to-end tests share: playwright-core from the build folder, a free loopback
// port, polling, the processes under test (the web harness, or the program on an X desktop
// of the test's own) and the attachment to their page.

import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);

// MIRELO_E2E_PACKAGES names the folder whose node_modules holds playwright-core (ctest sets
// it); without it the packages are looked for beside this file.
export async function loadPlaywright() {
  const folder = process.env.MIRELO_E2E_PACKAGES;
  if (folder) {
    return createRequire(join(folder, "package.json"))("playwright-core");
  }
  return import("playwright-core");
}

// Any other of the tests' npm packages, looked for the same way; it is loaded through
// require, so a package that ships both forms gives its CommonJS one.
export function loadPackage(name) {
  const folder = process.env.MIRELO_E2E_PACKAGES;
  return createRequire(folder ? resolvePath(folder, "package.json") : import.meta.url)(name);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls until `probe` gives something truthy. `gone()` names a reason to stop early (the
// process under test ended), and `context()` adds what helps read a failure.
export async function poll(what, probe, { timeout = 60_000, interval = 100, gone = () => null, context = () => "" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const reason = gone();
    if (reason) {
      throw new Error(`${reason} while waiting for ${what}\n${context()}`);
    }
    const found = await probe().catch(() => undefined);
    if (found) {
      return found;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}\n${context()}`);
    }
    await sleep(interval);
  }
}

// Ends a child the test started: SIGTERM, then SIGKILL after 10 s; nothing when it has ended.
export async function stopChild(child) {
  if (child === null || child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await ended;
  clearTimeout(timer);
}

// Settles window.mirelo.invoke in the page: {ok, value} or {ok: false, error, type}.
// `args` left out means invoke(command) with no argument object.
export function invokeIn(page, command, ...args) {
  return page.evaluate(
    ([name, rest]) =>
      window.mirelo.invoke(name, ...rest).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error, type: typeof error }),
      ),
    [command, args],
  );
}

// Runs `fn(arg)` in the isolated world of the page's main frame that holds the web channel's
// transport, the world no script of the page can reach, and answers its value (awaited).
export async function evaluateInChannelWorld(page, fn, arg) {
  const session = await page.context().newCDPSession(page);
  try {
    const contexts = [];
    session.on("Runtime.executionContextCreated", ({ context }) => contexts.push(context));
    await session.send("Runtime.enable");
    const { frameTree } = await session.send("Page.getFrameTree");
    const evaluate = async (contextId, expression) => {
      const { result, exceptionDetails } = await session.send("Runtime.evaluate", {
        expression,
        contextId,
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) {
        throw new Error(`evaluation failed: ${JSON.stringify(exceptionDetails)}`);
      }
      return result.value;
    };
    // Playwright has isolated worlds of its own in the frame; ours is the one with the transport.
    const isolated = contexts.filter(
      ({ auxData }) => auxData?.frameId === frameTree.frame.id && auxData?.isDefault === false);
    for (const { id } of isolated) {
      if (await evaluate(id, "typeof qt === 'object' && qt !== null && typeof qt.webChannelTransport === 'object'")) {
        return await evaluate(id, `(${fn})(${JSON.stringify(arg)})`);
      }
    }
    throw new Error(`no isolated world of the page holds the web channel's transport: ${JSON.stringify(contexts)}`);
  } finally {
    await session.detach().catch(() => {});
  }
}

// Calls the bridge's slot straight over the web channel's transport, from the world that holds
// it, around invoke, with the arguments' JSON text as given, or, for a text too big to send
// in, built there from {before, depth, after}: `depth` nested arrays between the two texts.
// Answers {objects, value}: the objects the channel offers and the reply signal's arguments
// [id, ok, valueJson], or "no answer" after `timeout` ms.
export function rawCallIn(page, command, argsJson, timeout = 5000) {
  return evaluateInChannelWorld(
    page,
    ([name, args, wait]) =>
      new Promise((resolve) => {
        const text =
          typeof args === "string" ? args : args.before + "[".repeat(args.depth) + "]".repeat(args.depth) + args.after;
        const transport = qt.webChannelTransport;
        const original = transport.onmessage;
        let objects = null;
        const timer = setTimeout(() => finish("no answer"), wait);
        function finish(value) {
          clearTimeout(timer);
          transport.onmessage = original;
          resolve({ objects, value });
        }
        transport.onmessage = (message) => {
          const data = JSON.parse(message.data);
          if (data.type === 10 && data.id === "raw-init") {
            objects = Object.keys(data.data);
            const call = data.data.mirelo.methods.find(([method]) => method === "call");
            transport.send(JSON.stringify({ type: 6, object: "mirelo", method: call[1], args: ["raw-1", name, text], id: "raw-call" }));
            return;
          }
          if (data.type === 10 && data.id === "raw-call") {
            return; // the slot's own return value, nothing of the channel's
          }
          if (data.type === 1 && Array.isArray(data.args) && data.args[0] === "raw-1") {
            finish(data.args);
            return;
          }
          original(message);
        };
        transport.send(JSON.stringify({ type: 3, id: "raw-init" }));
      }),
    [command, argsJson, timeout],
  );
}

// Has the page insert an inline script that sets a global, and reports whether it ran and
// which directives the policy reported as violated (waiting up to 5 s for a report).
export function insertInlineScript(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));
        const script = document.createElement("script");
        script.textContent = "window.inlineScriptRan = true;";
        document.body.appendChild(script);
        const deadline = Date.now() + 5000;
        const check = () => {
          if (violations.length > 0 || Date.now() > deadline) {
            resolve({ ran: window.inlineScriptRan === true, violations });
          } else {
            setTimeout(check, 20);
          }
        };
        check();
      }),
  );
}

// The environment of a program with a web view, run as a user of the test's own under
// `home`, with DevTools on a loopback port (the web view cannot run its sandbox as root) and
// no way out to the update host.
export function webViewEnv(home, runtimeDir, devtoolsPort) {
  return {
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_RUNTIME_DIR: runtimeDir,
    // No session bus: libdbus would launch one for the display through a child it forks,
    // which a sanitized program can hang in before that child runs anything.
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/mirelo-test-session-bus",
    // The updater honours the user's proxy: one on a closed loopback port makes the tray's
    // update check fail at once, with nothing leaving the machine.
    https_proxy: "http://127.0.0.1:9",
    HTTPS_PROXY: "",
    all_proxy: "",
    ALL_PROXY: "",
    no_proxy: "",
    NO_PROXY: "",
  };
}

// A process under test: what it writes is kept to explain a failure, and a wait for it gives
// up as soon as it has ended.
export class Watched {
  child = null;
  exit = null;
  log = "";

  constructor(name) {
    this.name = name;
  }

  watch(child) {
    this.child = child;
    for (const stream of [child.stdout, child.stderr]) {
      stream?.setEncoding("utf8");
      stream?.on("data", (chunk) => {
        this.log += chunk;
      });
    }
    child.once("exit", (code, signal) => {
      this.exit = { code, signal };
    });
    return child;
  }

  waitFor = (what, probe, options = {}) =>
    poll(what, probe, {
      ...options,
      gone: () => (this.exit !== null ? `the ${this.name} ended (${JSON.stringify(this.exit)})` : null),
      context: () => this.log,
    });
}

// Connects to the web view's DevTools at `endpoint` and finds our page there; the connection
// is closed again when the page does not show.
export async function attachPage(endpoint, waitFor) {
  const { chromium } = await loadPlaywright();
  const browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
  try {
    const page = await waitFor("the page", async () =>
      browser.contexts().flatMap((context) => context.pages()).find((p) => p.url().startsWith("mirelo://app/")));
    return { browser, page };
  } catch (error) {
    await browser.close().catch(() => {});
    throw error;
  }
}

// The web harness (tests/shell/web_harness.cpp) on Qt's offscreen platform, as a user of its
// own under a fresh temporary home, with DevTools on a free loopback port.
export class Harness extends Watched {
  home = null;
  endpoint = null;

  constructor(path, extraEnv = {}) {
    super("harness");
    this.path = path;
    this.extraEnv = extraEnv;
  }

  // Resolves once DevTools answers.
  async start(homePrefix) {
    this.home = await mkdtemp(join(tmpdir(), homePrefix));
    const port = await freePort();
    this.endpoint = `http://127.0.0.1:${port}`;
    this.watch(
      spawn(this.path, [], {
        env: { ...process.env, QT_QPA_PLATFORM: "offscreen", ...this.extraEnv, ...webViewEnv(this.home, this.home, port) },
        stdio: ["ignore", "ignore", "pipe"],
      }),
    );
    await this.waitFor("the DevTools endpoint", async () => (await fetch(`${this.endpoint}/json/version`)).ok);
  }

  attach() {
    return attachPage(this.endpoint, this.waitFor);
  }

  async stop() {
    await stopChild(this.child);
    if (this.home !== null) {
      await rm(this.home, { recursive: true, force: true });
    }
  }
}

// Sends WM_DELETE_WINDOW to a window, as a window manager's close button does.
const CLOSE_WINDOW = fileURLToPath(new URL("../support/close_window.py", import.meta.url));

// An X desktop of the test's own: a 1280 × 800 Xvfb with trayer as the tray host at its top
// right, a fresh temporary home (with a private runtime folder, home/run) for what runs there,
// and every process the test starts. Each dies with the test runner should that be killed
// first; stop() ends them, the last started first, and then removes the home.
export class Desktop {
  home = null;
  display = null;
  children = [];

  start(command, args, extraEnv = {}, stdio = ["ignore", "pipe", "pipe"]) {
    const child = spawn("/usr/bin/setpriv", ["--pdeathsig", "KILL", "--", command, ...args], {
      env: { ...process.env, ...extraEnv },
      stdio,
    });
    this.children.push(child);
    return child;
  }

  async open(homePrefix) {
    this.home = await mkdtemp(join(tmpdir(), homePrefix));
    await mkdir(join(this.home, "run"), { mode: 0o700 });
    // Xvfb picks a free display and tells its number on the descriptor it is given.
    const xvfb = this.start("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {}, [
      "ignore",
      "ignore",
      "ignore",
      "pipe",
    ]);
    this.display = await new Promise((resolve, reject) => {
      let text = "";
      xvfb.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) {
          resolve(`:${text.trim()}`);
        }
      });
      xvfb.once("exit", () => reject(new Error("Xvfb ended")));
    });
    this.start("/usr/bin/trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
      "--SetDockType", "false"], { DISPLAY: this.display });
  }

  async xdotool(...args) {
    return (await run("/usr/bin/xdotool", args, { env: { ...process.env, DISPLAY: this.display } })).stdout;
  }

  // The program's visible windows: its tray icon, its window, an open menu.
  async visibleWindows() {
    const found = await this.xdotool("search", "--onlyvisible", "--classname", "mirelo").catch(() => "");
    return found.split("\n").filter(Boolean).length;
  }

  // The visible top-level windows titled `title`, by X window id.
  async windowsTitled(title) {
    const found = await this.xdotool("search", "--onlyvisible", "--name", `^${title}$`).catch(() => "");
    return found.split("\n").filter(Boolean);
  }

  // Closes a window as a window manager's close button does: WM_DELETE_WINDOW, which the
  // window may handle as it likes (xdotool can only destroy a window).
  async closeWindow(id) {
    await run("/usr/bin/python3", [CLOSE_WINDOW, id], { env: { ...process.env, DISPLAY: this.display } });
  }

  async stop() {
    for (const child of this.children.reverse()) {
      await stopChild(child);
    }
    if (this.home !== null) {
      await rm(this.home, { recursive: true, force: true });
    }
  }
}

// The program in tray mode on `desktop`, under the desktop's home, with its web view's
// DevTools on a free loopback port and `extraEnv` added to its environment.
export class Program extends Watched {
  constructor(desktop, path, extraEnv = {}) {
    super("program");
    this.desktop = desktop;
    this.path = path;
    this.extraEnv = extraEnv;
  }

  async start() {
    const { home, display } = this.desktop;
    const port = await freePort();
    this.endpoint = `http://127.0.0.1:${port}`;
    this.env = { DISPLAY: display, ...webViewEnv(home, join(home, "run"), port), ...this.extraEnv };
    // The program is to find the X desktop, whatever the runner's session is.
    delete process.env.QT_QPA_PLATFORM;
    delete process.env.WAYLAND_DISPLAY;
    this.watch(this.desktop.start(this.path, [], this.env));
  }

  // Launches the program a second time, which hands over to the first; resolves with the
  // second launch's exit code. A launch that fails shows what both programs wrote, since the
  // code alone does not say why.
  async launchAgain(args) {
    const second = new Watched("second launch");
    second.watch(this.desktop.start(this.path, args, this.env));
    const code = await new Promise((resolve) => second.child.once("exit", resolve));
    if (code !== 0) {
      const log = await readFile(join(this.env.XDG_DATA_HOME, "dev.pelmor.mirelo", "logs", "mirelo.log"), "utf8").catch(
        (error) => `(no log: ${error.message})`,
      );
      console.error(`the second launch ended with ${code}\n--- its output:\n${second.log}\n--- the log:\n${log}`);
    }
    return code;
  }

  // Attaches to the page of the open window, once its bridge is there.
  async attach() {
    await this.waitFor("the DevTools endpoint", async () => (await fetch(`${this.endpoint}/json/version`)).ok);
    const attached = await attachPage(this.endpoint, this.waitFor);
    try {
      await attached.page.waitForFunction(() => typeof window.mirelo?.invoke === "function", null, {
        polling: 100,
        timeout: 30_000,
      });
    } catch (error) {
      await attached.browser.close().catch(() => {});
      throw error;
    }
    return attached;
  }
}
