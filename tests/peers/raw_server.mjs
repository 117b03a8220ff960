// A scripted MCP server over standard input/output, written without the SDK so that tests can
// see exactly what the client sends and get answers the SDK would never give.
//
// Every line received is appended to the file named by RAW_LOG (when set). initialize answers
// with the protocol version RAW_VERSION (default 2025-11-25); with RAW_PING_FIRST=1 the server
// first sends the client a ping and a roots/list request and waits for both answers. Before each
// answer it writes a line that is not JSON and a notification, which the client must skip.
// tools/list has three pages. tools/call: "echo" answers, "fail" answers with a JSON-RPC error,
// "hang" never answers, "exit" ends the process, "bad" answers with a result that is no object.
// Misbehaving servers: "hold" answers and then stops reading its input; "flood" (arguments count
// and size) stops reading and sends `count` ping requests whose ids are `size` characters long,
// then answers; SIGUSR2 makes the server read again; "count" answers how many of the flood's
// pings were answered. "exit_leaving_child" starts a child that keeps the output open for 30 s
// and ends the server without an answer. Answers the client cannot read whole: "latin1" has a
// Latin-1 byte in its text, "cut" breaks off, "nested" (argument levels) nests its result that
// deep with the id last. RAW_SCHEMA_LEVELS=n adds a tool "deep" whose input schema nests n object
// levels to the first page; RAW_LIST=silent never answers tools/list, RAW_LIST=endless answers
// it with pages that never end (each names a new next page); RAW_INIT=silent never answers
// initialize. Costly servers: RAW_LIST=wide answers tools/list with one page whose tool "a" has
// an extra member of RAW_WIDE_COUNT (default 11 million) empty strings; RAW_FLOOD_MB=n sends n MB
// of log notifications, 64 KiB each, after its answer to initialize.
import { appendFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const log = process.env.RAW_LOG;
const version = process.env.RAW_VERSION ?? "2025-11-25";
const waiting = new Map();
const input = createInterface({ input: process.stdin });
let floodAnswers = 0;
let awake = null;  // keeps the process alive while it does not read

function stopReading() {
  input.pause();
  awake ??= setInterval(() => {}, 1000);
}

process.on("SIGUSR2", () => {
  clearInterval(awake);
  awake = null;
  input.resume();
});

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

// Writes one line made of texts and byte buffers as they are.
function sendBytes(...parts) {
  process.stdout.write(Buffer.concat([...parts, "\n"].map((p) => (typeof p === "string" ? Buffer.from(p) : p))));
}

// Sends `megabytes` MB of log notifications, each 64 KiB of data.
function flood(megabytes) {
  const data = "x".repeat(64 * 1024);
  for (let i = 0; i < megabytes * 16; ++i) {
    send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data } });
  }
}

function nestedSchema(levels) {
  let schema = { type: "string" };
  for (let i = 0; i < levels; ++i) schema = { type: "object", properties: { x: schema } };
  return schema;
}

function ask(id, method) {
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    send({ jsonrpc: "2.0", id, method });
  });
}

const pages = {
  "": { tools: [{ name: "a", inputSchema: { type: "object" } }], nextCursor: "p2" },
  p2: { tools: [{ name: "b", inputSchema: { type: "object" } }], nextCursor: "p3" },
  p3: { tools: [{ name: "c", inputSchema: { type: "object" } }] },
};

async function handle(message) {
  const reply = (result) => send({ jsonrpc: "2.0", id: message.id, result });
  process.stdout.write("this line is not json\n");
  send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "x" } });
  switch (message.method) {
    case "initialize":
      if (process.env.RAW_INIT === "silent") return;
      if (process.env.RAW_PING_FIRST === "1") {
        await ask("srv-1", "ping");
        await ask("srv-2", "roots/list");
      }
      reply({ protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: "raw", version: "1" } });
      flood(Number(process.env.RAW_FLOOD_MB ?? 0));
      return;
    case "tools/list": {
      if (process.env.RAW_LIST === "silent") return;
      if (process.env.RAW_LIST === "wide") {
        const count = Number(process.env.RAW_WIDE_COUNT ?? 11_000_000);
        const padding = '""' + ',""'.repeat(count - 1);
        const tool = `{"name":"a","inputSchema":{"type":"object"},"padding":[${padding}]}`;
        sendBytes(`{"jsonrpc":"2.0","id":${JSON.stringify(message.id)},"result":{"tools":[${tool}]}}`);
        return;
      }
      if (process.env.RAW_LIST === "endless") {
        const n = Number(message.params?.cursor ?? 0) + 1;
        reply({ tools: [{ name: `t${n}`, inputSchema: { type: "object" } }], nextCursor: String(n) });
        return;
      }
      const page = structuredClone(pages[message.params?.cursor ?? ""]);
      const levels = Number(process.env.RAW_SCHEMA_LEVELS ?? 0);
      if (levels > 0 && !message.params?.cursor) page.tools.push({ name: "deep", inputSchema: nestedSchema(levels) });
      reply(page);
      return;
    }
    case "tools/call": {
      const name = message.params.name;
      if (name === "echo") reply({ content: [{ type: "text", text: JSON.stringify(message.params.arguments) }] });
      if (name === "fail") send({ jsonrpc: "2.0", id: message.id, error: { code: -32000, message: "boom" } });
      if (name === "exit") process.exit(3);
      if (name === "bad") reply("not an object");
      if (name === "hold") {
        stopReading();
        reply({ content: [] });
      }
      if (name === "flood") {
        stopReading();
        const { count, size } = message.params.arguments;
        for (let i = 0; i < count; ++i) send({ jsonrpc: "2.0", id: `flood-${i}-`.padEnd(size, "x"), method: "ping" });
        reply({ content: [] });
      }
      const head = `{"jsonrpc":"2.0","id":${JSON.stringify(message.id)},"result":`;
      if (name === "latin1") sendBytes(head, '{"content":[{"type":"text","text":"caf', Buffer.from([0xe9]), '"}]}}');
      if (name === "cut") sendBytes(head, '{"content":[');
      if (name === "nested") {
        let value = {};
        for (let i = 0; i < message.params.arguments.levels; ++i) value = { a: value };
        send({ result: { content: [], structuredContent: value }, jsonrpc: "2.0", id: message.id });
      }
      if (name === "count") reply({ content: [{ type: "text", text: String(floodAnswers) }] });
      if (name === "exit_leaving_child") {
        spawn("sleep", ["30"], { stdio: ["ignore", "inherit", "ignore"] });
        process.exit(0);
      }
      return;
    }
    default:
      send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } });
  }
}

input.on("line", (line) => {
  if (log) appendFileSync(log, line + "\n");
  const message = JSON.parse(line);
  if (message.method === undefined) {
    if (String(message.id).startsWith("flood-")) ++floodAnswers;
    waiting.get(message.id)?.(message);
    return;
  }
  if (message.id !== undefined) handle(message);
});
