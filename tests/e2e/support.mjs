// What the end-to-end tests share: playwright-core from the build folder, a free loopback
// port, and polling.

import { createRequire } from "node:module";
import { createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

// MIRELO_E2E_PACKAGES names the folder whose node_modules holds playwright-core (ctest sets
// it); without it the packages are looked for beside this file.
export async function loadPlaywright() {
  const folder = process.env.MIRELO_E2E_PACKAGES;
  if (folder) {
    return createRequire(join(folder, "package.json"))("playwright-core");
  }
  return import("playwright-core");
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
