#include "vilmep/ai/tools/mime_types.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace vilmep::ai::tools {
namespace {

TEST(IsTextMime, TextAndTextLikeApplicationTypes) {
  for (std::string_view t : {"text/plain", "text/x-c++", "application/json",
                             "application/vnd.api+json", "image/svg+xml", "application/x-sh"}) {
    EXPECT_TRUE(is_text_mime(t)) << t;
  }
  for (std::string_view t :
       {"image/png", "application/octet-stream", "application/pdf", "application/zip"}) {
    EXPECT_FALSE(is_text_mime(t)) << t;
  }
}

}  // namespace
}  // namespace vilmep::ai::tools
