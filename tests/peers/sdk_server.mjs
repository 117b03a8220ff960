// A small MCP server over standard input/output, written with the SDK, whose misbehaviour the
// tests choose through the environment:
//
//   PEER_START_LOG=<file>       append this process's pid (and its helper's) to the file
//   PEER_INIT_DELAY_MS=<ms>     start reading only after this delay (a slow initialization)
//   PEER_EXIT_AT_EOF=1          until then, exit as soon as the input ends (what is read is lost)
//   PEER_EXIT_AFTER_INIT_MS=<ms> exit with status 1 this long after initialization
//   PEER_IGNORE_TERM=1          ignore SIGTERM and the end of input, and keep a helper child
//                               process that ignores SIGTERM too
//   PEER_BRIDGE_TOOLS=1         list three more tools on the last page: "slow" (answers after
//                               PEER_SLOW_MS, default never), "mutable" (its input schema is the
//                               JSON in the file PEER_SCHEMA_FILE, read at every listing; the
//                               members of the JSON object in PEER_TOOL_FILE, when that file
//                               exists, are written over its entry, e.g. a description or
//                               annotations; with PEER_COUNT_LISTINGS=1 its description is
//                               "Listing <n>", n counting the listings) and "readonly"
//                               (annotated readOnlyHint: true)
//   PEER_CALL_LOG=<file>        append one JSON line {"name", "arguments"} per tools/call
//   PEER_LIST_LOG=<file>        append the cursor ("" for the first page) of each tools/list
//   PEER_RESOURCE_PAGES=<json>  answer resources/list with the entry of this object under the
//                               request's cursor ("" for none), and log each such request to
//                               PEER_CALL_LOG as {"name": "resources/list", "arguments": params}
//   PEER_RESOURCE_READS=<json>  answer resources/read with the entry of this object under the
//                               requested URI (default: one text content; null: never), and log
//                               each such request to PEER_CALL_LOG as {"name": "resources/read"}
//   PEER_ENDLESS_AFTER=<n>      every tools/list listing after the first n never ends: each page
//                               names a new next page (PEER_ENDLESS_AFTER=0: from the first one)
//   PEER_ENDLESS_RESOURCES=1    resources/list never ends the same way
//
// Tools: "echo" and, listed over three pages, "page1-tool" to "page3-tool". Resource:
// "peer://greeting".
import { appendFileSync, existsSync, readFileSync } from "node:fs";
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
let listings = 0;
const bridgeTools = () => [
  { name: "slow", description: "Answers late.", inputSchema: schema },
  {
    name: "mutable",
    inputSchema: JSON.parse(readFileSync(env.PEER_SCHEMA_FILE, "utf8")),
    ...(env.PEER_TOOL_FILE && existsSync(env.PEER_TOOL_FILE) ? JSON.parse(readFileSync(env.PEER_TOOL_FILE, "utf8")) : {}),
    ...(env.PEER_COUNT_LISTINGS === "1" ? { description: `Listing ${++listings}` } : {}),
  },
  { name: "readonly", description: "Reads.", inputSchema: schema, annotations: { readOnlyHint: true } },
];
let listingsStarted = 0;
let endlessPages = 0;
const endlessPage = (key) => ({ [key]: [{ name: `endless-${++endlessPages}`, uri: `peer://e/${endlessPages}`, inputSchema: schema }], nextCursor: `e${endlessPages}` });
server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  if (env.PEER_LIST_LOG) appendFileSync(env.PEER_LIST_LOG, `${request.params?.cursor ?? ""}\n`);
  if (request.params?.cursor === undefined) ++listingsStarted;
  const endless =
    env.PEER_ENDLESS_AFTER !== undefined && listingsStarted > Number(env.PEER_ENDLESS_AFTER);
  if (endless || request.params?.cursor?.startsWith("e")) return endlessPage("tools");
  const page = pages[Number(request.params?.cursor ?? "1") - 1];
  if (env.PEER_BRIDGE_TOOLS !== "1" || page.nextCursor) return page;
  return { tools: [...page.tools, ...bridgeTools()] };
});
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: args } = request.params;
  if (env.PEER_CALL_LOG) appendFileSync(env.PEER_CALL_LOG, JSON.stringify({ name, arguments: args ?? {} }) + "\n");
  if (name === "slow") {
    await new Promise((resolve) => env.PEER_SLOW_MS && setTimeout(resolve, Number(env.PEER_SLOW_MS)));
  }
  return { content: [{ type: "text", text: `${name}: ${JSON.stringify(args ?? {})}` }] };
});
server.setRequestHandler(ListResourcesRequestSchema, async (request) => {
  if (env.PEER_ENDLESS_RESOURCES === "1") return endlessPage("resources");
  if (env.PEER_RESOURCE_PAGES) {
    const params = request.params ?? {};
    if (env.PEER_CALL_LOG) appendFileSync(env.PEER_CALL_LOG, JSON.stringify({ name: "resources/list", arguments: params }) + "\n");
    return JSON.parse(env.PEER_RESOURCE_PAGES)[params.cursor ?? ""];
  }
  return { resources: [{ uri: "peer://greeting", name: "greeting", mimeType: "text/plain" }] };
});
server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
  const { uri } = request.params;
  if (env.PEER_CALL_LOG) appendFileSync(env.PEER_CALL_LOG, JSON.stringify({ name: "resources/read", arguments: { uri } }) + "\n");
  const reads = JSON.parse(env.PEER_RESOURCE_READS ?? "{}");
  if (reads[uri] === null) await new Promise(() => {});
  if (uri in reads) return reads[uri];
  return { contents: [{ uri, mimeType: "text/plain", text: "hello" }] };
});
server.oninitialized = () => {
  if (env.PEER_EXIT_AFTER_INIT_MS) setTimeout(() => process.exit(1), Number(env.PEER_EXIT_AFTER_INIT_MS));
};

if (env.PEER_EXIT_AT_EOF === "1") process.stdin.on("end", () => process.exit(0)).resume();
setTimeout(() => server.connect(new StdioServerTransport()), Number(env.PEER_INIT_DELAY_MS ?? 0));
