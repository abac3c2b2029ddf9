// The receiver as a phone app built on the official OpenAI Node SDK meets it: the real program
// in serve mode, a stand-in speech engine of the test's own on 127.0.0.1, a phone that trusts
// nothing but the pairing link's certificate fingerprint, and a phone that was never paired.
//
// Environment: MIRELO_EXE, the program; MIRELO_E2E_PACKAGES, see support.mjs.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { loadPackage, stopChild, Watched } from "./support.mjs";

const { OpenAI, toFile } = loadPackage("openai");
const { Agent, buildConnector } = loadPackage("undici");

const programPath = process.env.MIRELO_EXE;
const engineKey = "engine-key-sdk-4Rw8";
const unpairedTries = 20;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// What the stand-in engine answers for a transcription: enough of what it received for the
// phone to see that its audio arrived byte for byte.
const heard = (model, fileName, audio) => `${model} heard ${fileName}: ${audio.length} bytes, sha256 ${sha256(audio)}`;

// The speech engine's two routes that phones use, as the OpenAI API answers them, behind the
// engine's key. A transcription's multipart form is read whole, as the real engine does.
class StandInEngine {
  requests = [];

  constructor(key) {
    this.key = key;
    this.server = createServer((request, response) =>
      this.handle(request, response).catch((error) => {
        response.writeHead(500, { "content-type": "text/plain" });
        response.end(String(error));
      }),
    );
  }

  async start() {
    this.server.listen(0, "127.0.0.1");
    await once(this.server, "listening");
    return `http://127.0.0.1:${this.server.address().port}/`;
  }

  async handle(request, response) {
    const chunks = [];
    for await (const chunk of request) {
      chunks.push(chunk);
    }
    this.requests.push(`${request.method} ${request.url}`);
    const reply = (status, value) => {
      response.writeHead(status, { "content-type": "application/json" });
      response.end(JSON.stringify(value));
    };
    const refuse = (status, code) => reply(status, { error: { code, message: code, type: "invalid_request_error" } });
    if (request.headers.authorization !== `Bearer ${this.key}`) {
      return refuse(401, "wrong_engine_key");
    }
    if (request.method === "GET" && request.url === "/v1/models") {
      return reply(200, { object: "list", data: [{ id: "mirelo-local", object: "model", created: 0, owned_by: "mirelo" }] });
    }
    if (request.method === "POST" && request.url === "/v1/audio/transcriptions") {
      const form = await new Response(Buffer.concat(chunks), {
        headers: { "content-type": request.headers["content-type"] ?? "" },
      })
        .formData()
        .catch(() => null);
      const file = form?.get("file");
      if (!(file instanceof Blob)) {
        return refuse(400, "no_audio_file");
      }
      return reply(200, { text: heard(form.get("model"), file.name, Buffer.from(await file.arrayBuffer())) });
    }
    return refuse(404, "unknown_route");
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// 19 s of a 440 Hz tone as 16 kHz mono 16-bit PCM: about 600 KB, far more than the socket
// buffers between phone and receiver hold, so an upload is still being sent when the receiver
// answers from the head alone.
function toneWav(seconds = 19, rate = 16_000) {
  const samples = seconds * rate;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0, "ascii");
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8, "ascii");
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "ascii");
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    wav.writeInt16LE(Math.round(12_000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  }
  return wav;
}

// The pairing link's parts a phone needs; null until the whole link is there.
function parseLink(text) {
  const link = text.trim();
  if (!/^mirelo:\/\/pair\?v=1&.*&s=[A-Za-z0-9_-]{22}$/.test(link)) {
    return null;
  }
  const query = new URL(link).searchParams;
  assert.match(query.get("pf"), /^[0-9a-f]{64}$/, link);
  assert.match(query.get("p"), /^\d+$/, link);
  return { id: query.get("id"), port: Number(query.get("p")), pin: query.get("pf"), secret: query.get("s") };
}

// The receiver's certificate is its own, signed by nobody, so a phone trusts no certificate
// authority: the link's "pf", the SHA-256 of that certificate, is the whole trust. TLS is
// therefore asked to verify no chain, and this connector hands a connection to the HTTP client
// only after the handshake showed a certificate that hashes to the pin; any other is closed
// before a byte of a request is written. (Making the presented certificate the only CA would
// come down to this same comparison, plus a host name check that a certificate made for a LAN
// address need not pass.) A resumed TLS session shows no certificate, so the agent keeps no
// sessions and every connection shows the receiver's certificate afresh. Connections go to
// 127.0.0.1 only, whatever addresses the link lists.
const agents = [];
function pinnedAgent(pin) {
  const connectTls = buildConnector({ rejectUnauthorized: false, maxCachedSessions: 0, timeout: 20_000 });
  const agent = new Agent({
    connect(options, callback) {
      connectTls(options, (error, socket) => {
        if (error) {
          callback(error, null);
          return;
        }
        const der = socket.getPeerCertificate().raw;
        const seen = der ? sha256(der) : "none";
        if (seen !== pin) {
          socket.destroy();
          callback(new Error(`certificate fingerprint ${seen} is not the link's ${pin}`), null);
          return;
        }
        callback(null, socket);
      });
    },
  });
  agents.push(agent);
  return agent;
}

let home = null;
let edge = null;
let engine = null;
let program = null;
let link = null;
let receiver = null;
let pairedToken = null;
const wav = toneWav();

// A phone as an app makes one with the SDK, over Node's own fetch with the pinned agent, and
// without retries: a retry would hide a failed attempt.
const phone = (token) =>
  new OpenAI({
    apiKey: token,
    baseURL: `${receiver}/v1`,
    maxRetries: 0,
    timeout: 60_000,
    fetchOptions: { dispatcher: pinnedAgent(link.pin) },
  });

function pair(pin) {
  return fetch(`${receiver}/mirelo/pair`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ secret: link.secret, phone_id: "sdk-phone-1", phone_name: "SDK 手机" }),
    dispatcher: pinnedAgent(pin),
  });
}

// One line for what an attempt came to, with the causes an SDK error wraps.
function outcome(error) {
  if (error instanceof OpenAI.AuthenticationError && error.status === 401 && error.code === "invalid_api_key") {
    return "401 invalid_api_key";
  }
  const parts = [];
  for (let cause = error; cause && parts.length < 4; cause = cause.cause) {
    parts.push(`${cause.constructor?.name}${cause.code ? ` ${cause.code}` : ""}: ${cause.message}`);
  }
  return parts.join(" <- ");
}

before(async () => {
  assert.ok(programPath, "MIRELO_EXE names the program");
  home = await mkdtemp(join(tmpdir(), "mirelo-e2e-openai-"));
  edge = join(home, "data", "dev.pelmor.mirelo", "edge");
  await mkdir(edge, { recursive: true });
  await mkdir(join(home, "home"));
  await mkdir(join(home, "config"));
  await mkdir(join(home, "run"), { mode: 0o700 });

  // The serve mode reads the engine link once, at its start.
  engine = new StandInEngine(engineKey);
  const base = await engine.start();
  await writeFile(join(edge, "engine.json"), JSON.stringify({ base, key: engineKey }), { mode: 0o600 });

  // A user of the test's own; every proxy is a closed loopback port, so nothing the program
  // might send through one leaves the machine, and no system bus, so no mDNS announcement.
  const closedProxy = "http://127.0.0.1:9";
  const env = {
    ...process.env,
    HOME: join(home, "home"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: join(home, "run"),
    DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/mirelo-test-bus",
    https_proxy: closedProxy,
    HTTPS_PROXY: closedProxy,
    http_proxy: closedProxy,
    HTTP_PROXY: closedProxy,
    all_proxy: closedProxy,
    ALL_PROXY: closedProxy,
    no_proxy: "",
    NO_PROXY: "",
  };
  program = new Watched("program");
  // setpriv execs the program in its own place (the PID is the program's) and has it die with
  // the test runner should that be killed first.
  program.watch(
    spawn("/usr/bin/setpriv", ["--pdeathsig", "KILL", "--", programPath, "--serve"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    }),
  );
  link = await program.waitFor("the pairing link", async () =>
    parseLink(await readFile(join(edge, "offer-for-test.txt"), "utf8")),
  );
  receiver = `https://127.0.0.1:${link.port}`;
});

after(async () => {
  await Promise.all(agents.map((agent) => agent.close().catch(() => {})));
  await stopChild(program?.child ?? null);
  await engine?.stop();
  if (home !== null) {
    await rm(home, { recursive: true, force: true });
  }
});

test("a phone pins the link's certificate: another fingerprint sends nothing, the link's pairs", async () => {
  const wrongPin = (link.pin[0] === "0" ? "1" : "0") + link.pin.slice(1);
  await assert.rejects(pair(wrongPin), (error) => {
    assert.match(String(error.cause?.message), /is not the link's/, outcome(error));
    return true;
  });

  // The secret is good for one pairing only, so its success now shows that the refused
  // connection never carried it.
  const response = await pair(link.pin);
  const body = await response.json();
  assert.equal(response.status, 200, JSON.stringify(body));
  assert.deepEqual(Object.keys(body), ["model", "name", "pc_id", "token"]);
  assert.equal(body.model, "mirelo-local");
  assert.equal(body.pc_id, link.id);
  assert.match(body.token, /^[A-Za-z0-9_-]{43}$/);
  pairedToken = body.token;

  const again = await pair(link.pin);
  assert.equal(again.status, 403, "a spent secret pairs again");
});

test("a paired phone lists the engine's models through the SDK", async () => {
  assert.ok(pairedToken, "the phone paired");
  const ids = [];
  for await (const model of phone(pairedToken).models.list()) {
    ids.push(model.id);
  }
  assert.deepEqual(ids, ["mirelo-local"]);
  assert.ok(engine.requests.includes("GET /v1/models"), engine.requests.join("\n"));
});

test("a paired phone's WAV reaches the engine whole, and the engine's text comes back", async () => {
  assert.ok(pairedToken, "the phone paired");
  const transcription = await phone(pairedToken).audio.transcriptions.create({
    file: await toFile(wav, "tone.wav", { type: "audio/wav" }),
    model: "mirelo-local",
  });
  assert.equal(transcription.text, heard("mirelo-local", "tone.wav", wav));
});

test(`an unpaired phone's upload gets the SDK's AuthenticationError, ${unpairedTries} times of ${unpairedTries}`, async (t) => {
  const stranger = phone(randomBytes(32).toString("base64url"));
  const seenByEngine = engine.requests.length;
  const tally = {};
  for (let i = 0; i < unpairedTries; i++) {
    let result;
    try {
      await stranger.audio.transcriptions.create({
        file: await toFile(wav, "tone.wav", { type: "audio/wav" }),
        model: "mirelo-local",
      });
      result = "accepted";
    } catch (error) {
      result = outcome(error);
    }
    tally[result] = (tally[result] ?? 0) + 1;
  }
  t.diagnostic(`${tally["401 invalid_api_key"] ?? 0}/${unpairedTries} tries got the 401`);
  assert.deepEqual(tally, { "401 invalid_api_key": unpairedTries });
  assert.equal(engine.requests.length, seenByEngine, "an unpaired phone's request reached the engine");
});
