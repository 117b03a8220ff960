// The response format the final-answer tests use: an epic's goals, a list of nested records.
#pragma once

#include "base/schema/record.hpp"

namespace vilmep::ai::test_formats {

inline schema::RecordPtr epic_goals_format() {
  using schema::Type;
  schema::RecordPtr goal = schema::make_record(
      "Goal",
      {{"short_desc", Type::string(), "A concise, single-line description of the goal."},
       {"text", Type::string(), "The goal body, including key acceptance criteria."},
       {"dev_time", Type::integer(), "Whole developer hours required to complete the goal."}});
  return schema::make_record(
      "EpicGoals", {{"slug", Type::string(),
                     "A filename friendly identifier for the epic, derived from the epic's text."},
                    {"goals", Type::list_of(Type::record(goal)),
                     "Actionable epic goals in logical dependency order."}});
}

}  // namespace vilmep::ai::test_formats
