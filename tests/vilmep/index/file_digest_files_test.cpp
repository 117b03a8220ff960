// The file probes of the file summaries: the text and snapshot of a file read for a prompt,
// content checksums and file types, on real files in a temporary folder.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/mime_types.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/session/paths.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace file_digest_internal;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// Matches a whole log line, level prefix included, while other lines may stand beside it. Tests
// that must rule out extra lines compare log.lines() as a whole instead.
bool has_line(const LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The explicit length of 16 keeps the zero bytes: built from the bare literal, the string would
// end after the 8 signature bytes, before the 4 length bytes and IHDR.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The text is normalised but the snapshot describes the raw bytes: "a\r\nb\rc" gives 5 characters
// of text and a size of 6. A last line without a newline still counts, so "one\ntwo" has 2 lines,
// and an empty file has 0. Bytes that are not valid UTF-8 are dropped. The literal after \xfe is
// split because the e of "end" would otherwise be read as part of the hex escape.
TEST(FileDigestFiles, ReadsTextAsPromptsShowItWithTheSnapshotOfTheBytes) {
  const struct {
    std::string bytes;
    std::string text;
    std::int64_t lines;
  } cases[] = {
      {"", "", 0},
      {"one\ntwo\n", "one\ntwo\n", 2},
      {"one\ntwo", "one\ntwo", 2},
      {"a\r\nb\rc", "a\nb\nc", 3},
      {"caf\xc3\xa9\n\xff\xfe"
       "end\n",
       "caf\xc3\xa9\nend\n", 2},
      {std::string(70000, 'x') + "\r" + std::string(70000, 'y'),
       std::string(70000, 'x') + "\n" + std::string(70000, 'y'), 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the snapshot has to come from this read and not from
    // an earlier one.
    write_file(dir / "f.txt", c.bytes);
    const FileText got = read_file_text(dir.path(), dir / "f.txt");
    EXPECT_EQ(got.text, c.text) << c.bytes.substr(0, 20);
    EXPECT_EQ(got.snapshot.num_lines, c.lines) << c.bytes.substr(0, 20);
    EXPECT_EQ(got.snapshot.size, static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(got.snapshot.checksum, gen_checksum(dir.path(), dir / "f.txt"));
    // The word struct is needed here, since stat names both the type and the function called
    // below.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
    // The modification time is one count of nanoseconds: 2 s and 5 ns give 2000000005. The LL
    // factor keeps the product in 64 bits.
    EXPECT_EQ(got.snapshot.mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
    EXPECT_EQ(scan_file(dir.path(), dir / "f.txt").checksum, got.snapshot.checksum);
  }
  // A missing file and a folder both raise an error, so neither can be mistaken for an empty file,
  // which reads as "" with 0 lines.
  EXPECT_THROW(read_file_text(dir.path(), dir / "missing.txt"), std::system_error);
  EXPECT_THROW(read_file_text(dir.path(), dir.path()), std::system_error);
}

// The failures come in two forms. A missing file or an unknown algorithm gives nullopt and a log
// line, while a link or a folder throws. Callers have to handle both.
TEST(FileDigestFiles, ChecksumsByAlgorithmAndTheirFailures) {
  TempDir dir;
  write_file(dir / "empty.txt", "");
  write_file(dir / "abc.txt", "abc");
  fs::create_symlink(dir / "abc.txt", dir / "link.txt");
  LogCapture log;
  EXPECT_EQ(gen_checksum(dir.path(), dir / "empty.txt"), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(gen_checksum(dir.path(), dir / "abc.txt", "BLAKE2B"),
            "cf4ab791c62b8d2b2109c90275287816");
  // The run reads resolved paths: a link met on the way is refused, not followed.
  EXPECT_THROW(gen_checksum(dir.path(), dir / "link.txt"), OutsideProjectRootError);
  EXPECT_EQ(gen_checksum(dir.path(), dir / "empty.txt", "sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This has to stand before the missing-file cases, which do log. It also shows that the refused
  // link was reported by the exception alone.
  EXPECT_TRUE(log.lines().empty());

  const fs::path missing = dir / "missing.txt";
  EXPECT_EQ(gen_checksum(dir.path(), missing), std::nullopt);
  EXPECT_TRUE(
      has_line(log, "WARNING Checksum generation: File \"" + missing.string() + "\" not found."));
  log.clear();
  // The file is missing as well, yet the algorithm is the only complaint: the name is checked
  // before the file is looked for.
  EXPECT_EQ(gen_checksum(dir.path(), missing, "rot13"), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR Checksum generation: Unsupported algorithm \"rot13\"."});
  EXPECT_THROW(gen_checksum(dir.path(), dir.path()), std::system_error);
}

// Content decides before the name: PNG bytes in picture.txt are image/png. RIFF alone is not
// enough for audio, as notes.txt shows; the WAVE mark further on is needed too. Without a known
// signature the extension decides, even for image.PNG, which holds plain words. JSON and shell
// scripts count as text although their types do not begin with "text/".
TEST(FileDigestFiles, TypesBySignatureThenExtensionThenPlainText) {
  const struct {
    std::string name;
    std::string bytes;
    std::string mime;
    bool text;
  } cases[] = {
      {"picture.txt", kPngHead, "image/png", false},
      {"app",
       std::string("\x7f"
                   "ELF\2\1\1",
                   7),
       "application/x-executable", false},
      {"sound.txt", std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/wav", false},
      {"notes.txt", "RIFF is a container\n", "text/plain", true},
      {"main.py", "print('hi')\n", "text/x-python", true},
      {"Main.RS", "fn main() {}\n", "text/x-rust", true},
      {"empty.json", "", "application/json", true},
      {"run.sh", "#!/bin/sh\n", "application/x-sh", true},
      {"image.PNG", "not really a picture", "image/png", false},
      {"LICENSE", "MIT\n", "text/plain", true},
      {".gitignore", "build/\n", "text/plain", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_EQ(get_mime_type(dir.path(), (dir / c.name).string()), c.mime) << c.name;
    EXPECT_EQ(ai::tools::is_text_mime(get_mime_type(dir.path(), (dir / c.name).string())), c.text)
        << c.name;
  }
}

// Both fallbacks answer text/plain but log at different levels: INFO when neither content nor name
// tells the type, WARNING when the file cannot be accessed. The missing file is named .png and is
// still not reported as image/png, so the extension is not consulted after an access error.
TEST(FileDigestFiles, UnknownTypesAndAccessErrorsFallBackToPlainText) {
  TempDir dir;
  write_file(dir / "LICENSE", "MIT\n");
  LogCapture log;
  const std::string license = (dir / "LICENSE").string();
  EXPECT_EQ(get_mime_type(dir.path(), license), "text/plain");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO MIME type for " + license +
                                                  " could not be determined. Falling back to "
                                                  "'text/plain'."});
  log.clear();
  const std::string missing = (dir / "missing.png").string();
  EXPECT_EQ(get_mime_type(dir.path(), missing), "text/plain");
  // An assertion that ends the test, because the checks below index the first line.
  ASSERT_EQ(log.lines().size(), 1u);
  // The middle of the message holds the error's own text, so only the start and the end are
  // compared.
  EXPECT_TRUE(log.lines()[0].starts_with("WARNING Error accessing " + missing +
                                         " for MIME type detection: "));
  EXPECT_TRUE(log.lines()[0].ends_with(". Falling back to 'text/plain'."));
}

// Only the last path component counts: dir.py/Makefile has no extension although its folder's name
// ends in .py. A bare trailing dot gives none either.
TEST(FileDigestFiles, ExtensionsIgnoreCaseAndLeadingDots) {
  for (const char* name : {"a.7z", "a.c", "a.json", "a.yml", "a.zst", "dir.d/x.Hpp"}) {
    EXPECT_TRUE(mime_from_extension(name).has_value()) << name;
  }
  for (const char* name : {"a.unknownext", "a.", "..rc", "Makefile", "dir.py/Makefile"}) {
    EXPECT_FALSE(mime_from_extension(name).has_value()) << name;
  }
}

// A folder of the project swapped for a link to a folder outside after the run resolved a path:
// every read of the run fails instead of reading the file the link leads to.
TEST(FileDigestFiles, AFolderSwappedForALinkAfterTheResolutionIsNotReadThrough) {
  TempDir dir;
  TempDir outside;
  write_file(dir / "sub/f.txt", "inside");
  write_file(outside / "f.txt", "SECRET");
  // The path has to be resolved while sub is still a real folder. After the swap the same string
  // leads outside, which is the state each read below must detect for itself.
  const fs::path resolved = resolve_abs_path("sub/f.txt", dir.path());
  fs::rename(dir / "sub", dir / "sub.real");
  fs::create_directory_symlink(outside.path(), dir / "sub");
  EXPECT_THROW(read_file_text(dir.path(), resolved), OutsideProjectRootError);
  EXPECT_THROW(scan_file(dir.path(), resolved), OutsideProjectRootError);
  EXPECT_THROW(gen_checksum(dir.path(), resolved), OutsideProjectRootError);
  EXPECT_THROW(open_run_file(dir.path(), resolved), OutsideProjectRootError);
}

// The same as a race: a folder swapped back and forth with a link while the run builds the text
// of a prompt; no prompt ever carries the outside file's text.
TEST(FileDigestFiles, NoPromptCarriesOutsideTextWhileAFolderIsSwapped) {
  constexpr int kPrompts = 400;
  // Bounds the successful swaps, so the thread ends even if the prompts take very long.
  constexpr int kMostSwaps = 200000;
  TempDir dir;
  TempDir outside;
  write_file(dir / "sub/f.txt", "inside");
  write_file(outside / "f.txt", "SECRET");
  fs::create_directory_symlink(outside.path(), dir / "swap-link");
  const fs::path sub = dir / "sub";
  const fs::path link = dir / "swap-link";
  std::atomic<bool> done = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    while (!done && swaps < kMostSwaps) {
      // RENAME_EXCHANGE trades the two names in one step, so sub is at each moment either the
      // folder or the link. Two plain renames would leave a gap in which most reads could fail for
      // want of the name.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int leaked = 0;
  // On a loaded machine the swapper may start late: prompts go on until it has swapped (bounded).
  for (int i = 0; i < kPrompts || (swaps == 0 && i < 100 * kPrompts); ++i) {
    try {
      const GroupContents contents = get_file_group_contents({"sub/f.txt"}, dir.path());
      // A prompt that throws is an acceptable outcome of the race; only outside text inside a
      // finished prompt counts against the run.
      if (contents.text.find("SECRET") != std::string::npos) ++leaked;
    } catch (const std::exception&) {
      // the link was in place when the path was resolved, or a name vanished meanwhile
    }
  }
  // Set before the join, which would otherwise wait until the swapper reached its own limit.
  done = true;
  swapper.join();
  // Without a single swap the zero leaks below would prove nothing.
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(leaked, 0);
}

}  // namespace
}  // namespace vilmep
