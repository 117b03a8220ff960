// Converts tiktoken's o200k_base encoder data (encoders/o200k_base.json of the npm package) into
// the compact rank file the token counter loads:
//
//   "VLBPE001"                 8 bytes
//   u32 token_count            ordinary tokens; token i has rank i
//   u32 special_count
//   u32 offsets[token_count+1] token i's bytes are bytes[offsets[i], offsets[i+1])
//   bytes[offsets[token_count]]
//   special_count times: u32 rank, u32 length, the token's text
//
// All integers little-endian. Usage: node tokenizer_convert.mjs <o200k_base.json> <out-file>
import { readFileSync, writeFileSync } from "node:fs";

const [source, target] = process.argv.slice(2);
const data = JSON.parse(readFileSync(source, "utf8"));

const tokens = [];
for (const line of data.bpe_ranks.split("\n")) {
  if (line === "") continue;
  const [, offsetText, ...encoded] = line.split(" ");
  let rank = Number(offsetText);
  for (const item of encoded) {
    if (rank !== tokens.length) throw new Error(`ranks are not dense at ${rank}`);
    tokens.push(Buffer.from(item, "base64"));
    rank += 1;
  }
}
const specials = Object.entries(data.special_tokens).sort((a, b) => a[1] - b[1]);

const u32 = (value) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(value);
  return b;
};
const offsets = Buffer.alloc(4 * (tokens.length + 1));
let offset = 0;
tokens.forEach((token, i) => {
  offsets.writeUInt32LE(offset, 4 * i);
  offset += token.length;
});
offsets.writeUInt32LE(offset, 4 * tokens.length);

const parts = [Buffer.from("VLBPE001", "latin1"), u32(tokens.length), u32(specials.length)];
parts.push(offsets, Buffer.concat(tokens));
for (const [text, rank] of specials) {
  const bytes = Buffer.from(text, "utf8");
  parts.push(u32(rank), u32(bytes.length), bytes);
}
writeFileSync(target, Buffer.concat(parts));
