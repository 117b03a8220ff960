// Strict validation of an answer against a record, with pydantic's error records.
#include <cmath>

#include "base/schema/record.hpp"

namespace schema {

namespace {

// 2**63: whole numbers written as floats must fit a 64-bit integer.
constexpr double kInt64Bound = 9223372036854775808.0;

// Walks the declared types and the answer side by side, collecting errors instead of stopping at
// the first. check_record and check_type call each other, and the depth follows the declared
// types, not the answer, because undeclared values are reported without being entered.
class Validator {
 public:
  std::vector<ValidationError> errors;

  void check_record(const Record& record, const json::Json& value, const json::Json& loc) {
    // A value of the wrong shape gives this one error; its fields are not reported as missing on
    // top.
    if (!value.is_object()) {
      add("model_type", loc, "Input should be a valid dictionary or instance of " + record.name,
          value, json::Json{{"class_name", record.name}});
      return;
    }
    for (const Field& field : record.fields) {
      json::Json field_loc = append(loc, field.name);
      auto it = value.find(field.name);
      // Missing means the key is absent. A key holding null is found and goes to check_type, which
      // reports it as a wrong type.
      if (it == value.end()) {
        add("missing", field_loc, "Field required", value);
        continue;
      }
      check_type(field.type, *it, field_loc);
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_declared(record, it.key())) continue;
      add("extra_forbidden", append(loc, it.key()), "Extra inputs are not permitted", *it);
    }
  }

 private:
  // An exact comparison, so a key that differs in case counts as undeclared.
  static bool is_declared(const Record& record, const std::string& key) {
    for (const Field& field : record.fields) {
      if (field.name == key) return true;
    }
    return false;
  }

  // Returns a longer copy so that siblings can extend the same `loc`: ["steps"] with 1 gives
  // ["steps", 1] and the caller's path is unchanged.
  static json::Json append(const json::Json& loc, json::Json step) {
    json::Json out = loc;
    out.push_back(std::move(step));
    return out;
  }

  void add(std::string type, json::Json loc, std::string msg, const json::Json& input,
           std::optional<json::Json> ctx = std::nullopt) {
    // The input is stored by value, so the errors stay usable after the answer is gone.
    errors.push_back({std::move(type), std::move(loc), std::move(msg), input, std::move(ctx)});
  }

  void check_integer(const json::Json& value, const json::Json& loc) {
    // Accepted without a range test; the 64-bit bound below concerns floats.
    if (value.is_number_integer()) return;
    if (!value.is_number_float()) {
      add("int_type", loc, "Input should be a valid integer", value);
      return;
    }
    double number = value.get<double>();
    // Must precede the fraction test: NaN differs from itself and would be reported as fractional,
    // while infinity equals its own truncation and would be reported as too large.
    if (!std::isfinite(number)) {
      add("finite_number", loc, "Input should be a finite number", value);
    } else if (number != std::trunc(number)) {
      // 2.5 ends here; 2.0 equals its truncation and goes on to the size test.
      add("int_from_float", loc,
          "Input should be a valid integer, got a number with a fractional part", value);
    } else if (std::fabs(number) >= kInt64Bound) {
      // The nearest double below 2**63 is 2**63 - 1024 and passes; 2**63 itself ends here.
      add("int_parsing_size", loc,
          "Unable to parse input string as an integer, exceeded maximum size", value);
    }
  }

  void check_type(const Type& type, const json::Json& value, const json::Json& loc) {
    switch (type.kind()) {
      case Type::Kind::kString:
        if (!value.is_string()) add("string_type", loc, "Input should be a valid string", value);
        return;
      case Type::Kind::kInteger:
        check_integer(value, loc);
        return;
      case Type::Kind::kBoolean:
        if (!value.is_boolean()) add("bool_type", loc, "Input should be a valid boolean", value);
        return;
      case Type::Kind::kList:
        if (!value.is_array()) {
          add("list_type", loc, "Input should be a valid list", value);
          return;
        }
        // A bad element does not end the loop: ["a", 3, null] as a list of strings gives errors at
        // positions 1 and 2. An empty list fits.
        for (std::size_t i = 0; i < value.size(); ++i) {
          check_type(type.item(), value[i], append(loc, i));
        }
        return;
      case Type::Kind::kRecord:
        check_record(*type.record(), value, loc);
        return;
    }
  }
};

}  // namespace

std::vector<ValidationError> validate(const Record& record, const json::Json& value) {
  Validator validator;
  // The path starts empty, so an answer that is not an object is reported at [].
  validator.check_record(record, value, json::Json::array());
  // A member is not moved implicitly on return; without std::move the list would be copied.
  return std::move(validator.errors);
}

json::Json to_json(const std::vector<ValidationError>& errors) {
  json::Json out = json::Json::array();
  for (const ValidationError& error : errors) {
    json::Json item = json::Json::object();
    item["type"] = error.type;
    item["loc"] = error.loc;
    item["msg"] = error.msg;
    item["input"] = error.input;
    // An absent context leaves the member out instead of writing null.
    if (error.ctx) item["ctx"] = *error.ctx;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace schema
