#include "vilmep/config/mcp_programs.hpp"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/crypto/hasher.hpp"
#include "base/files/files.hpp"
#include "base/process/program_lookup.hpp"
#include "base/process/program_table.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAbsent = "absent";
constexpr std::size_t kMaxFiles = 20'000;
constexpr std::uintmax_t kMaxBytes = std::uintmax_t{256} << 20;

std::string text_of(const json::Json& record, const char* member) {
  const auto found = record.find(member);
  return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

std::vector<std::string> args_of(const json::Json& record) {
  std::vector<std::string> args;
  if (const auto found = record.find("args"); found != record.end() && found->is_array()) {
    for (const json::Json& arg : *found)
      if (arg.is_string()) args.push_back(arg.get<std::string>());
  }
  return args;
}

// What the files read so far have cost; past either bound, digests stop being read.
struct ReadBudget {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  bool spent() const { return files > kMaxFiles || bytes > kMaxBytes; }
};

// A digest that never repeats, for what is too large to read.
std::string unrepeatable() {
  std::random_device random;
  return "too large:" + std::to_string(random()) + std::to_string(random());
}

// Feeds `hasher` the fields, each ended by a zero byte.
void feed(crypto::Hasher& hasher, std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) {
    hasher.update(field);
    hasher.update(std::string_view("\0", 1));
  }
}

// Feeds `hasher` the kind, name and content of the entry at `path` whose status is `status` (a
// folder's entries in name order, links by their target).
void hash_entry(crypto::Hasher& hasher, const fs::path& path, fs::file_status status,
                const std::string& name, ReadBudget& budget) {
  std::error_code ec;
  if (++budget.files > kMaxFiles) return;
  if (fs::is_symlink(status)) {
    feed(hasher, {"link", name, fs::read_symlink(path, ec).string()});
    return;
  }
  if (fs::is_directory(status)) {
    feed(hasher, {"folder", name});
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
      if (budget.spent()) return;
      hash_entry(hasher, path / entry, fs::symlink_status(path / entry, ec), name + "/" + entry,
                 budget);
    }
    return;
  }
  if (!fs::is_regular_file(status)) {
    feed(hasher, {"other", name});
    return;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  budget.bytes += ec ? 0 : size;
  if (budget.spent()) return;
  std::string content;
  try {
    content = files::read_file(path);
  } catch (const std::exception&) {
    content = "unreadable";
  }
  feed(hasher, {"file", name, std::to_string(content.size()), content});
}

// The digest of what `path` holds, "absent" when nothing is there. A link to a file is read
// through, with its target: the file it leads to is what runs.
std::string content_digest(const fs::path& path, ReadBudget& budget) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return std::string(kAbsent);
  std::optional<crypto::Hasher> hasher = crypto::Hasher::by_name("sha256");
  if (fs::is_symlink(status) && fs::is_regular_file(path, ec)) {
    feed(*hasher, {"through", fs::read_symlink(path, ec).string()});
    status = fs::status(path, ec);
  }
  hash_entry(*hasher, path, status, "", budget);
  if (budget.spent()) return unrepeatable();
  return hasher->hex_digest();
}

// Collects the project paths a server's words name.
class Named {
 public:
  explicit Named(const fs::path& root) : root_(root.lexically_normal()) {}

  // `word` as a path in the project (relative to the root), when it names one that exists or
  // `must_exist` is false; words that lie outside are left out.
  void add_path(std::string_view word, bool must_exist = true) {
    if (word.empty()) return;
    fs::path path(word);
    if (path.is_relative()) path = root_ / path;
    path = path.lexically_normal();
    if (!files::is_within(path, root_)) return;
    std::error_code ec;
    if (must_exist && !fs::exists(fs::symlink_status(path, ec))) return;
    std::string relative = path.lexically_relative(root_).generic_string();
    if (relative.empty()) relative = ".";
    paths_.insert(relative);
  }

  // Each piece of `text` split at ":", "=" and blanks that names a path in the project.
  void add_pieces(std::string_view text) {
    std::string piece;
    for (char c : std::string(text) + ' ') {
      if (c == ':' || c == '=' || c == ' ' || c == '\t' || c == '\n') {
        add_path(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
  }

  const std::set<std::string>& paths() const { return paths_; }

 private:
  fs::path root_;
  std::set<std::string> paths_;
};

std::string base_name(std::string_view command) {
  const std::size_t slash = command.rfind('/');
  return std::string(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

// The package `npx` runs: its first word that is not an option (or the value of -p/--package),
// without a version ("pkg@1", "@scope/pkg@1").
std::optional<std::string> npx_package(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string package;
    if ((arg == "-p" || arg == "--package") && i + 1 < args.size()) {
      package = args[i + 1];
    } else if (arg.starts_with("--package=")) {
      package = arg.substr(10);
    } else if (arg.starts_with("-")) {
      continue;
    } else {
      package = arg;
    }
    const std::size_t at = package.find('@', package.starts_with('@') ? 1 : 0);
    return package.substr(0, at);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_server_program(const json::Json& record, const fs::path& root) {
  const std::string command = text_of(record, "command");
  if (command.empty()) return std::nullopt;
  // A PATH of the server's own is shown with it and digested; without one, only the folders
  // vilmep trusts for its own programs are searched.
  std::string search;
  if (const auto env = record.find("env"); env != record.end() && env->is_object()) {
    if (const auto entry = env->find("PATH"); entry != env->end() && entry->is_string())
      search = entry->get<std::string>();
  }
  if (search.empty() && command.find('/') == std::string::npos) {
    if (const std::optional<std::string> trusted = process::find_program(command))
      return fs::path(*trusted);
    return std::nullopt;
  }
  const std::optional<fs::path> found = process::find_runnable_program(command, root, search);
  if (!found) return std::nullopt;
  return found->lexically_normal();
}

std::map<std::string, std::string> server_program_files(const json::Json& record,
                                                        const fs::path& root) {
  Named named(root);
  if (const std::optional<fs::path> program = resolve_server_program(record, root))
    named.add_path(program->string());
  const std::vector<std::string> args = args_of(record);
  for (std::size_t i = 0; i < args.size(); ++i) {
    named.add_path(args[i]);
    if (const std::size_t equals = args[i].find('='); equals != std::string::npos)
      named.add_path(std::string_view(args[i]).substr(equals + 1));
    if (args[i] == "-m" && i + 1 < args.size()) {
      std::string package = args[i + 1];
      std::replace(package.begin(), package.end(), '.', '/');
      const std::string top = package.substr(0, package.find('/'));
      named.add_path(top, /*must_exist=*/false);
      named.add_path(top + ".py", /*must_exist=*/false);
    }
  }
  if (base_name(text_of(record, "command")) == "npx") {
    if (const std::optional<std::string> package = npx_package(args);
        package && !package->empty()) {
      named.add_path("node_modules/" + *package, /*must_exist=*/false);
      named.add_path("node_modules/.bin/" + base_name(*package), /*must_exist=*/false);
    }
  }
  if (const auto env = record.find("env"); env != record.end() && env->is_object()) {
    for (const auto& [name, value] : env->items())
      if (value.is_string()) named.add_pieces(value.get<std::string>());
  }
  std::map<std::string, std::string> files;
  ReadBudget budget;
  for (const std::string& path : named.paths())
    files.emplace(path, content_digest(root / path, budget));
  return files;
}

std::string program_files_digest(const json::Json& record, const fs::path& root) {
  std::string listed;
  for (const auto& [path, digest] : server_program_files(record, root))
    listed += path + '\0' + digest + '\0';
  return crypto::sha256_hex(listed);
}

}  // namespace vilmep::config
