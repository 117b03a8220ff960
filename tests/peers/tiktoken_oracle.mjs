// Token ids from the tiktoken package, for comparison with our token counter.
// Usage: node tiktoken_oracle.mjs <text-file> <ids-file> [<text-file> <ids-file> ...]
// Each text file is read as UTF-8 (invalid bytes become U+FFFD), encoded with o200k_base as
// ordinary text, and its ids written to the ids file as little-endian 32-bit integers.
import { readFileSync, writeFileSync } from "node:fs";
import { get_encoding } from "tiktoken";

const encoding = get_encoding("o200k_base");
const args = process.argv.slice(2);
for (let i = 0; i + 1 < args.length; i += 2) {
  const ids = encoding.encode_ordinary(readFileSync(args[i], "utf8"));
  const out = Buffer.alloc(4 * ids.length);
  ids.forEach((id, k) => out.writeUInt32LE(id, 4 * k));
  writeFileSync(args[i + 1], out);
}
encoding.free();
