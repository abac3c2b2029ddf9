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
