// Declared records for structured model answers: their JSON Schema and strict validation.
//
// A record has a name and fields; each field has a name, a value type and a description. Value
// types are text, whole numbers, truth values, lists of a value type and other records. Records
// are declared once and shared by pointer; a record can only refer to records declared before
// it, so references never form a cycle.
//
//   schema::RecordPtr goal = schema::make_record("Goal", {
//       {"text", schema::Type::string(), "The goal body."},
//       {"dev_time", schema::Type::integer(), "Whole developer hours."}});
//   json::Json s = schema::json_schema(*goal);          // {"additionalProperties": false, ...}
//   std::vector<schema::ValidationError> e = schema::validate(*goal, answer);
//
// The schema is the one a pydantic v2 model with `extra="forbid"` gives: members sorted by name
// (the fields of "properties" stay in field order), a "title" for the record (its name) and for
// each field (its name with "_" as blanks, title-cased as Python's str.title() does for ASCII),
// nested records once under "$defs" and referred to by {"$ref": "#/$defs/<name>"}.
//
// Validation is strict about shape: every field is required, null is never a value, keys a record
// does not declare are refused at any depth. Values must have their declared JSON type, except
// that a whole number may be written as a float without a fractional part (2.0) within the
// 64-bit range. Errors come in
// pydantic's form and order: for each record, its fields in order, then its undeclared keys in
// the answer's order; each error has a type, a location (field names and list positions from the
// top), a message, the offending input and, for some types, a context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace schema {

struct Record;
using RecordPtr = std::shared_ptr<const Record>;

// The value type of a field.
class Type {
 public:
  enum class Kind { kString, kInteger, kBoolean, kList, kRecord };

  static Type string() { return Type(Kind::kString); }
  static Type integer() { return Type(Kind::kInteger); }
  static Type boolean() { return Type(Kind::kBoolean); }
  static Type list_of(Type item);
  // Throws std::invalid_argument for a null record.
  static Type record(RecordPtr record);

  Kind kind() const { return kind_; }
  // The element type of a list; only for kList.
  const Type& item() const { return *item_; }
  // The record; only for kRecord.
  const RecordPtr& record() const { return record_; }

 private:
  explicit Type(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const Type> item_;
  RecordPtr record_;
};

struct Field {
  std::string name;
  Type type;
  std::string description;
};

struct Record {
  std::string name;
  std::vector<Field> fields;
};

// Declares a record. Throws std::invalid_argument when two fields share a name.
RecordPtr make_record(std::string name, std::vector<Field> fields);

// Declares a record holding `base`'s fields, in their order, followed by `more`.
RecordPtr derive_record(std::string name, const Record& base, std::vector<Field> more);

// The record's JSON Schema; a new value on every call. Throws std::invalid_argument when two
// different nested records share a name.
json::Json json_schema(const Record& record);

// One reason an answer does not fit a record.
struct ValidationError {
  std::string type;               // "missing", "string_type", "extra_forbidden", ...
  json::Json loc;                 // array of field names and list positions
  std::string msg;                // "Field required", ...
  json::Json input;               // the offending value (for "missing", the object lacking it)
  std::optional<json::Json> ctx;  // e.g. {"class_name": "Goal"} for "model_type"
  bool operator==(const ValidationError&) const = default;
};

// Every reason `value` does not fit `record`; empty when it fits.
std::vector<ValidationError> validate(const Record& record, const json::Json& value);

// The errors as a JSON list of objects with the members "type", "loc", "msg", "input" and, where
// present, "ctx", in that order.
json::Json to_json(const std::vector<ValidationError>& errors);

}  // namespace schema
