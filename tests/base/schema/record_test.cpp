/*
 * Builds small record types and checks what is derived from them: a JSON Schema, and the list of
 * errors found when a parsed answer is held against a record. The larger comparisons are of whole
 * serialized lines, so key order and spacing count as much as content. Each test that needs the
 * shared family makes its own Records, whose plan reaches the other two records through its
 * fields.
 */
#include "base/schema/record.hpp"

#include <gtest/gtest.h>

namespace schema {
namespace {

// A small family of records: a list of nested records, a nested record used twice, a derived
// record and a list of text.
struct Records {
  RecordPtr step = make_record(
      "Step", {{"task_id", Type::string(), "Step id."}, {"dev_time", Type::integer(), "Hours."}});
  RecordPtr owner = make_record("Owner", {{"name", Type::string(), "Owner name."}});
  // Members are initialised in declaration order, so step and owner must stand above plan, which
  // takes both pointers while it is built.
  RecordPtr plan = make_record("Plan", {{"slug", Type::string(), "Plan slug."},
                                        {"steps", Type::list_of(Type::record(step)), "The steps."},
                                        {"owner", Type::record(owner), "Who owns it."},
                                        {"read_only_guess", Type::boolean(), "A guess."},
                                        {"files", Type::list_of(Type::string()), "Files."}});
};

TEST(RecordSchemaTest, FlatRecordHasSortedMembersAndFieldTitles) {
  Records r;
  // Keys inside a schema object are sorted, as additionalProperties, properties, required, title,
  // type, but the entries of properties and required keep declaration order: task_id stays ahead
  // of dev_time. A field title comes from its name, so dev_time becomes Dev Time.
  EXPECT_EQ(json::dumps_line(json_schema(*r.step)),
            R"({"additionalProperties": false, "properties": {"task_id": {"description": )"
            R"("Step id.", "title": "Task Id", "type": "string"}, "dev_time": {"description": )"
            R"("Hours.", "title": "Dev Time", "type": "integer"}}, "required": ["task_id", )"
            R"("dev_time"], "title": "Step", "type": "object"})");
}

TEST(RecordSchemaTest, NestedRecordsGoUnderDefsOnce) {
  Records r;
  // The $defs entries are ordered by record name: Owner precedes Step although plan reaches step
  // first. A list of records puts its $ref under items and keeps a title, while a direct record
  // field carries only $ref and description.
  EXPECT_EQ(
      json::dumps_line(json_schema(*r.plan)),
      R"({"$defs": {"Owner": {"additionalProperties": false, "properties": {"name": )"
      R"({"description": "Owner name.", "title": "Name", "type": "string"}}, "required": )"
      R"(["name"], "title": "Owner", "type": "object"}, "Step": {"additionalProperties": false, )"
      R"("properties": {"task_id": {"description": "Step id.", "title": "Task Id", "type": )"
      R"("string"}, "dev_time": {"description": "Hours.", "title": "Dev Time", "type": )"
      R"("integer"}}, "required": ["task_id", "dev_time"], "title": "Step", "type": "object"}}, )"
      R"("additionalProperties": false, "properties": {"slug": {"description": "Plan slug.", )"
      R"("title": "Slug", "type": "string"}, "steps": {"description": "The steps.", "items": )"
      R"({"$ref": "#/$defs/Step"}, "title": "Steps", "type": "array"}, "owner": {"$ref": )"
      R"("#/$defs/Owner", "description": "Who owns it."}, "read_only_guess": {"description": )"
      R"("A guess.", "title": "Read Only Guess", "type": "boolean"}, "files": {"description": )"
      R"("Files.", "items": {"type": "string"}, "title": "Files", "type": "array"}}, )"
      R"("required": ["slug", "steps", "owner", "read_only_guess", "files"], "title": "Plan", )"
      R"("type": "object"})");
}

TEST(RecordSchemaTest, DerivedRecordListsInheritedFieldsFirst) {
  Records r;
  RecordPtr extended =
      derive_record("ExtendedStep", *r.step, {{"filepath", Type::string(), "Path."}});
  // The comparison covers order: task_id and dev_time from the base record come before the derived
  // record's own filepath.
  EXPECT_EQ(json_schema(*extended)["required"], (json::Json{"task_id", "dev_time", "filepath"}));
  EXPECT_EQ(json_schema(*extended)["title"], "ExtendedStep");
}

TEST(RecordSchemaTest, RefusesDuplicateFieldsAndClashingRecordNames) {
  // A repeated field name is caught while the record is being made, even when the two fields
  // differ in type.
  EXPECT_THROW(make_record("R", {{"a", Type::string(), ""}, {"a", Type::integer(), ""}}),
               std::invalid_argument);
  RecordPtr one = make_record("Same", {{"a", Type::string(), ""}});
  RecordPtr two = make_record("Same", {{"b", Type::string(), ""}});
  // Two different records may share a name, and a third may hold both; the clash surfaces only
  // when the schema is made, where $defs has room for one entry called Same.
  RecordPtr both =
      make_record("Both", {{"x", Type::record(one), ""}, {"y", Type::record(two), ""}});
  EXPECT_THROW(json_schema(*both), std::invalid_argument);
}

// One answer for the plan record and the exact serialized error list it must give; an accepted
// answer gives an empty list.
struct ValidationCase {
  const char* description;
  const char* answer;
  const char* errors;  // the JSON of the error list
};

TEST(RecordValidationTest, ReportsErrorsInPydanticForm) {
  Records r;
  // Validation collects errors instead of stopping at the first. A missing field reports the whole
  // enclosing object as its input, while a null field counts as present with the wrong type. The
  // loc path mixes keys and list positions, as in steps, 0, task_id. Errors of one list element,
  // its undeclared keys included, come before those of the next: x in step 0 precedes the bad step
  // 1.
  const ValidationCase cases[] = {
      {"valid answer",
       R"({"slug": "s", "steps": [{"task_id": "a", "dev_time": 2.0}],)"
       R"( "owner": {"name": "n"}, "read_only_guess": true, "files": []})",
       "[]"},
      {"missing field and undeclared key, fields first",
       R"({"extra": 1, "steps": [], "owner": {"name": "n"}, "read_only_guess": false,)"
       R"( "files": []})",
       R"([{"type": "missing", "loc": ["slug"], "msg": "Field required", "input": {"extra": 1, )"
       R"("steps": [], "owner": {"name": "n"}, "read_only_guess": false, "files": []}}, )"
       R"({"type": "extra_forbidden", "loc": ["extra"], "msg": "Extra inputs are not )"
       R"(permitted", "input": 1}])"},
      {"wrong types and null at depth",
       R"({"slug": null, "steps": [{"task_id": 5, "dev_time": 1.5, "x": "\u00e9"}, 7],)"
       R"( "owner": {"name": "n"}, "read_only_guess": "yes", "files": ["a", false]})",
       R"([{"type": "string_type", "loc": ["slug"], "msg": "Input should be a valid string", )"
       R"("input": null}, {"type": "string_type", "loc": ["steps", 0, "task_id"], "msg": )"
       R"("Input should be a valid string", "input": 5}, {"type": "int_from_float", "loc": )"
       R"(["steps", 0, "dev_time"], "msg": "Input should be a valid integer, got a number )"
       R"(with a fractional part", "input": 1.5}, {"type": "extra_forbidden", "loc": ["steps", )"
       R"(0, "x"], "msg": "Extra inputs are not permitted", "input": "\u00e9"}, {"type": )"
       R"("model_type", "loc": ["steps", 1], "msg": "Input should be a valid dictionary or )"
       R"(instance of Step", "input": 7, "ctx": {"class_name": "Step"}}, {"type": )"
       R"("bool_type", "loc": ["read_only_guess"], "msg": "Input should be a valid boolean", )"
       R"("input": "yes"}, {"type": "string_type", "loc": ["files", 1], "msg": "Input should )"
       R"(be a valid string", "input": false}])"},
      {"lists given as an object and as text",
       R"({"slug": "s", "steps": {"a": 1}, "owner": {"name": "n"}, "read_only_guess": true,)"
       R"( "files": "a"})",
       R"([{"type": "list_type", "loc": ["steps"], "msg": "Input should be a valid list", )"
       R"("input": {"a": 1}}, {"type": "list_type", "loc": ["files"], "msg": "Input should be )"
       R"(a valid list", "input": "a"}])"},
      {"answer that is not an object", "[1]",
       R"([{"type": "model_type", "loc": [], "msg": "Input should be a valid dictionary or )"
       R"(instance of Plan", "input": [1], "ctx": {"class_name": "Plan"}}])"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.description);
    // The answer is parsed first, so each reported input is the parsed value written out again,
    // not a slice of the original text.
    EXPECT_EQ(json::dumps_line(to_json(validate(*r.plan, json::parse(c.answer)))), c.errors);
  }
}

TEST(RecordValidationTest, IntegerAcceptsOnlyWholeNumbers) {
  Records r;
  // Being whole is not enough: 3.0 passes, but 1e20 is whole and still refused, being beyond the
  // 64-bit range of about 9.2e18. Text and booleans are not converted, so "3" and true fail alike.
  const std::pair<const char*, const char*> cases[] = {
      {"3", ""},
      {"3.0", ""},
      {"\"3\"", "int_type"},
      {"true", "int_type"},
      {"null", "int_type"},
      {"Infinity", "finite_number"},
      {"1e20", "int_parsing_size"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    // The value is spliced in as raw JSON, so a string case must bring its own quotes. The task_id
    // is valid, which leaves dev_time as the one field that can fail.
    json::Json answer = json::parse(std::string(R"({"task_id": "a", "dev_time": )") + value + "}");
    std::vector<ValidationError> errors = validate(*r.step, answer);
    if (*error == '\0') {
      EXPECT_TRUE(errors.empty());
    } else {
      // This has to stop the test on a mismatch, because the next line reads errors[0].
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].type, error);
    }
  }
}

}  // namespace
}  // namespace schema
