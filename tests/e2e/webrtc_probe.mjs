// Run by web_bridge.test.mjs inside a network namespace of the test's own, which has a private
// address on an interface besides loopback, as a desktop on a LAN has: the web harness's page
// tries WebRTC with a STUN server that this script plays, on every address of the namespace.
// Prints {received, candidates} as JSON: the datagrams the server got and the ICE candidates
// the page gathered.
//
//   node webrtc_probe.mjs HARNESS ADDRESS

import { createSocket } from "node:dgram";

import { Harness } from "./support.mjs";

const [harnessPath, address] = process.argv.slice(2);
const server = createSocket("udp4");
const received = [];
server.on("message", (message, from) => received.push(`${from.address}:${from.port} ${message.length} bytes`));
await new Promise((resolve) => server.bind(0, "0.0.0.0", resolve));
const { port } = server.address();

const harness = new Harness(harnessPath);
let browser = null;
try {
  await harness.start("mirelo-e2e-webrtc-");
  let page;
  ({ browser, page } = await harness.attach());
  await page.waitForFunction(() => typeof window.mirelo?.invoke === "function", null, { polling: 100, timeout: 30_000 });
  const candidates = await page.evaluate(async (servers) => {
    const connection = new RTCPeerConnection({ iceServers: servers.map((urls) => ({ urls })) });
    const found = [];
    connection.onicecandidate = ({ candidate }) => candidate && found.push(candidate.candidate);
    connection.createDataChannel("out");
    await connection.setLocalDescription(await connection.createOffer());
    // Gathering ends on its own, or is given 5 s; STUN's retries come within the next 3 s.
    const deadline = Date.now() + 5000;
    while (connection.iceGatheringState !== "complete" && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await new Promise((resolve) => setTimeout(resolve, 3000));
    connection.close();
    return found;
  }, [`stun:127.0.0.1:${port}`, `stun:${address}:${port}`]);
  console.log(JSON.stringify({ received, candidates }));
} finally {
  await browser?.close().catch(() => {});
  await harness.stop();
  server.close();
}
