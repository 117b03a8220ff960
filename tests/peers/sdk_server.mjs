// A small MCP server over standard input/output, written with the SDK, whose misbehaviour the
// tests choose through the environment:
//
//   PEER_START_LOG=<file>       append this process's pid (and its helper's) to the file
//   PEER_INIT_DELAY_MS=<ms>     start reading only after this delay (a slow initialization)
//   PEER_EXIT_AT_EOF=1          until then, exit as soon as the input ends (what is read is lost)
//   PEER_EXIT_AFTER_INIT_MS=<ms> exit with status 1 this long after initialization
//   PEER_IGNORE_TERM=1          ignore SIGTERM and the end of input, and keep a helper child
//                               process that ignores SIGTERM too
//
// Tools: "echo" and, listed over three pages, "page1-tool" to "page3-tool". Resource:
// "peer://greeting".
import { appendFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  ReadResourceRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const env = process.env;
const log = (pid) => env.PEER_START_LOG && appendFileSync(env.PEER_START_LOG, `${pid}\n`);
log(process.pid);

if (env.PEER_IGNORE_TERM === "1") {
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000);
  const helper = spawn(process.execPath, ["-e", "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000);"], {
    stdio: "ignore",
  });
  log(helper.pid);
}

const schema = { type: "object", properties: {} };
const pages = [
  { tools: [{ name: "echo", inputSchema: schema }, { name: "page1-tool", inputSchema: schema }], nextCursor: "2" },
  { tools: [{ name: "page2-tool", inputSchema: schema }], nextCursor: "3" },
  { tools: [{ name: "page3-tool", inputSchema: schema }] },
];

const server = new Server({ name: "sdk-peer", version: "1.0.0" }, { capabilities: { tools: {}, resources: {} } });
server.setRequestHandler(ListToolsRequestSchema, async (request) => pages[Number(request.params?.cursor ?? "1") - 1]);
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: `echo: ${JSON.stringify(request.params.arguments ?? {})}` }],
}));
server.setRequestHandler(ListResourcesRequestSchema, async () => ({
  resources: [{ uri: "peer://greeting", name: "greeting", mimeType: "text/plain" }],
}));
server.setRequestHandler(ReadResourceRequestSchema, async (request) => ({
  contents: [{ uri: request.params.uri, mimeType: "text/plain", text: "hello" }],
}));
server.oninitialized = () => {
  if (env.PEER_EXIT_AFTER_INIT_MS) setTimeout(() => process.exit(1), Number(env.PEER_EXIT_AFTER_INIT_MS));
};

if (env.PEER_EXIT_AT_EOF === "1") process.stdin.on("end", () => process.exit(0)).resume();
setTimeout(() => server.connect(new StdioServerTransport()), Number(env.PEER_INIT_DELAY_MS ?? 0));
