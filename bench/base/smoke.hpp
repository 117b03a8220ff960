// Smoke runs: CTest runs every benchmark once (scripts/bench_run.sh --smoke sets
// VILMEP_BENCH_SMOKE=1) to show that it still builds and runs to its end. The benchmarks then work
// on small trees and texts, made in private folders that go when the program ends, so that smoke
// runs side by side (and beside a full run) never share a folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace bench {

// Whether this is a smoke run.
bool smoke();

// A new empty folder under the temporary folder, its name starting with `name`, removed with
// everything in it when the program ends. Throws when it cannot be made.
std::filesystem::path private_folder(std::string_view name);

}  // namespace bench
