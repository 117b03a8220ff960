// Times the tiktoken package's o200k_base encoder on a text file, for comparison with our token
// counter in the same benchmark run. Prints one line: "<MB/s> <tokens>".
// Usage: node tiktoken_throughput.mjs <text-file> <repetitions>
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [file, repetitionsText] = process.argv.slice(2);
const require = createRequire(process.env.VILMEP_TIKTOKEN_FROM + "/");
const { get_encoding } = require("tiktoken");
const text = readFileSync(file, "utf8");
const bytes = Buffer.byteLength(text, "utf8");
const encoding = get_encoding("o200k_base");
const repetitions = Number(repetitionsText);
let tokens = encoding.encode_ordinary(text).length;
const start = process.hrtime.bigint();
for (let i = 0; i < repetitions; i++) tokens = encoding.encode_ordinary(text).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`${(bytes * repetitions) / seconds / 1e6} ${tokens}`);
encoding.free();
