#include "vilmep/checkpoints/delta_list.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(DeltaList, OneMarkdownLinePerChangedFile) {
  EXPECT_EQ(collate_deltas({{"a.py", false, "Added x"}, {"b.py", true, "Unused"}}),
            "- a.py: Added x\n- b.py (deleted): Unused\n");
}

}  // namespace
}  // namespace vilmep
