#include "base/html/bounded_parse.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace html::internal {

namespace {

using Clock = std::chrono::steady_clock;

// Allocations between two looks at the clock, and between two measures of the tree's depth (an
// element takes about four: the depth passes the limit by a few levels at most).
constexpr unsigned kCheckEvery = 16;
constexpr unsigned kProbeEvery = 32;
// A long run of text makes the parser allocate only when its buffer doubles: the clock is looked
// at for every block this large too.
constexpr std::size_t kLargeBlock = 64 * 1024;

// A block of the parse. Each starts with this entry in the list of all blocks, which keeps the
// alignment malloc gives.
struct alignas(std::max_align_t) Block {
  Block* prev;
  Block* next;
  std::size_t size;
  bool node;  // recognised as a node of the tree (see DepthProbe)

  void* payload() { return this + 1; }
  const void* payload() const { return this + 1; }
  static Block* of(const void* payload) {
    return static_cast<Block*>(const_cast<void*>(payload)) - 1;
  }
};

// The depth of the tree the parser is building. The parser's work per token grows with the depth
// of its open elements (each character of text may scan them all) and it never says how deep they
// are; but every node it creates is a block of sizeof(GumboNode) whose `parent` (public fields)
// leads to the root. Such a block is recognised at the parser's next call by what the parser
// writes into a new node at once (no parent, no place in one): the parser's texts never hold the
// zero bytes this needs, and its lists reach that size only by copying in their pointers. The
// walk towards the root follows recognised nodes only.
class DepthProbe {
 public:
  // Records the block just allocated.
  void allocated(Block* block) {
    if (block->size == sizeof(GumboNode)) candidate_ = block;
  }
  // Forgets a block that is about to be freed. Call classify() first.
  void freed(const Block* block) {
    if (newest_ == block) newest_ = nullptr;
    if (previous_ == block) previous_ = nullptr;
  }
  // Looks at the block allocated last, as the parser has filled it meanwhile.
  void classify() {
    Block* block = candidate_;
    candidate_ = nullptr;
    if (block == nullptr || !looks_unlinked(block->payload())) return;
    block->node = true;
    previous_ = newest_;
    newest_ = block;
  }
  // The depth of the newest linked node, counted up to `limit` + 1.
  std::size_t depth(std::size_t limit) const {
    std::size_t deepest = 0;
    for (const Block* start : {newest_, previous_}) {
      std::size_t depth = 0;
      for (const Block* b = start; b != nullptr && b->node;) {
        if (++depth > limit) return depth;
        const GumboNode* parent = static_cast<const GumboNode*>(b->payload())->parent;
        b = parent == nullptr ? nullptr : Block::of(parent);
      }
      deepest = std::max(deepest, depth);
    }
    return deepest;
  }

 private:
  // Whether a block holds what a node holds when the parser has just made it. Its bytes are read
  // as bytes: the block may be anything of the same size.
  static bool looks_unlinked(const void* payload) {
    const auto* bytes = static_cast<const unsigned char*>(payload);
    const void* parent = nullptr;
    std::size_t index = 0;
    int type = 0;
    std::memcpy(&parent, bytes + offsetof(GumboNode, parent), sizeof parent);
    std::memcpy(&index, bytes + offsetof(GumboNode, index_within_parent), sizeof index);
    std::memcpy(&type, bytes + offsetof(GumboNode, type), sizeof type);
    return parent == nullptr && index == static_cast<std::size_t>(-1) && type >= 0 &&
           type <= GUMBO_NODE_TEMPLATE;
  }

  Block* candidate_ = nullptr;
  const Block* newest_ = nullptr;
  const Block* previous_ = nullptr;
};

}  // namespace

Budget::Budget(const Limits& limits) : limits_(limits) {
  const Clock::time_point now = Clock::now();
  deadline_ = limits.time_budget >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                                   : now + limits.time_budget;
}

bool Budget::exhausted() const noexcept {
  return limits_.stop.stop_requested() || Clock::now() >= deadline_;
}

void Budget::check() const {
  if (exhausted()) throw ConversionError(out_of_time_message(limits_));
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string out_of_time_message(const Limits& limits) {
  if (limits.stop.stop_requested()) return "the conversion was stopped";
  return fmt::format(
      "the page takes longer than {} ms to convert",
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.time_budget).count());
}

// Every block of the parse, in a list so that an abandoned parse can free them all.
struct ParsedDocument::Arena {
  enum class Failure { kNone, kMemory, kTime, kDepth };

  explicit Arena(const Budget& b) : budget(b) {}
  ~Arena() {
    while (blocks.next != &blocks)
      release(blocks.next);
  }

  void release(Block* block) {
    block->prev->next = block->next;
    block->next->prev = block->prev;
    live -= sizeof(Block) + block->size;
    std::free(block);
  }

  // Ends the parse: back to the setjmp in ParsedDocument's constructor. Only C frames of the
  // parser and allocate() lie between, none holding anything to destroy.
  [[noreturn]] void abandon(Failure why) {
    failure = why;
    std::longjmp(escape, 1);
  }

  // Every bound is looked at before a block is handed out.
  void check_bounds(std::size_t size) {
    const Limits& limits = budget.limits();
    if (size > limits.max_parser_bytes || live + sizeof(Block) + size > limits.max_parser_bytes) {
      abandon(Failure::kMemory);
    }
    ++calls;
    if ((calls % kCheckEvery == 0 || size >= kLargeBlock) && budget.exhausted()) {
      abandon(Failure::kTime);
    }
    if (calls % kProbeEvery == 0 && probe.depth(limits.max_depth) > limits.max_depth) {
      abandon(Failure::kDepth);
    }
  }

  static void* allocate(void* userdata, std::size_t size) {
    auto* arena = static_cast<Arena*>(userdata);
    arena->probe.classify();
    arena->check_bounds(size);
    void* raw = std::malloc(sizeof(Block) + size);
    if (raw == nullptr) arena->abandon(Failure::kMemory);
    auto* block = static_cast<Block*>(raw);
    block->size = size;
    block->node = false;
    block->prev = &arena->blocks;
    block->next = arena->blocks.next;
    arena->blocks.next->prev = block;
    arena->blocks.next = block;
    arena->live += sizeof(Block) + size;
    arena->probe.allocated(block);
    return block->payload();
  }

  static void deallocate(void* userdata, void* pointer) {
    auto* arena = static_cast<Arena*>(userdata);
    arena->probe.classify();
    if (pointer == nullptr) return;
    Block* block = Block::of(pointer);
    arena->probe.freed(block);
    arena->release(block);
  }

  const Budget& budget;                      // read during the parse only
  Block blocks{&blocks, &blocks, 0, false};  // the list's head
  std::size_t live = 0;
  unsigned calls = 0;
  DepthProbe probe;
  Failure failure = Failure::kNone;
  std::jmp_buf escape{};
};

ParsedDocument::ParsedDocument(std::string_view text, const Budget& budget)
    : arena_(std::make_unique<Arena>(budget)), buffer_(text::to_valid_utf8(text)) {
  budget.check();
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = arena_.get();
  options.max_errors = 0;
  if (setjmp(arena_->escape) == 0) {
    output_ = gumbo_parse_with_options(&options, buffer_.data(), buffer_.size());
  }
  switch (arena_->failure) {
    case Arena::Failure::kNone:
      break;
    case Arena::Failure::kMemory:
      throw ConversionError("the parsed page would take more than " +
                            size_text(budget.limits().max_parser_bytes));
    case Arena::Failure::kTime:
      throw ConversionError(out_of_time_message(budget.limits()));
    case Arena::Failure::kDepth:
      throw ConversionError(
          fmt::format("the page nests elements more than {} deep", budget.limits().max_depth));
  }
  if (output_ == nullptr) throw std::bad_alloc();
}

// The parser's blocks all go with the arena: no walk through the tree is needed.
ParsedDocument::~ParsedDocument() = default;

}  // namespace html::internal
