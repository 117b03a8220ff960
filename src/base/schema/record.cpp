// Record declarations and their JSON Schema.
#include "base/schema/record.hpp"

#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace schema {

namespace {

// Independent of the locale, so bytes of multi-byte characters count as uncased and pass through
// field_title unchanged.
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// name.title().replace("_", " ").strip() for an ASCII field name.
std::string field_title(const std::string& name) {
  std::string out;
  // A letter is lowered after a letter and raised after anything else, digits included: "dev_time"
  // gives "Dev Time", "sha256sum" gives "Sha256Sum".
  bool previous_cased = false;
  for (char c : name) {
    if (is_ascii_letter(c)) {
      out += previous_cased ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                            : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      previous_cased = true;
      continue;
    }
    out += c == '_' ? ' ' : c;
    previous_cased = false;
  }
  // Trims the ends but keeps inner runs of blanks: "_id" gives "Id", and a name of underscores
  // alone gives "".
  std::size_t begin = out.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find_last_not_of(' ') - begin + 1);
}

// Nested records by name, collected while their references are written.
using Definitions = std::map<std::string, const Record*>;

json::Json record_schema(const Record& record, Definitions& defs);

// Recurses through lists but does not open a record: it notes the record in defs and writes a
// reference, leaving the definition to json_schema.
json::Json type_schema(const Type& type, Definitions& defs) {
  switch (type.kind()) {
    case Type::Kind::kString:
      return json::Json{{"type", "string"}};
    case Type::Kind::kInteger:
      return json::Json{{"type", "integer"}};
    case Type::Kind::kBoolean:
      return json::Json{{"type", "boolean"}};
    case Type::Kind::kList: {
      json::Json schema = json::Json::object();
      // Inserted in name order here because field_schema sorts the outermost members alone, not
      // those of a list inside a list.
      schema["items"] = type_schema(type.item(), defs);
      schema["type"] = "array";
      return schema;
    }
    case Type::Kind::kRecord: {
      const Record& nested = *type.record();
      // Sameness is judged by address, not content: one record used by two fields is fine, two
      // equal records made separately under one name throw. The pointer does not own the record;
      // the Types that refer to it keep it alive.
      auto [it, inserted] = defs.emplace(nested.name, &nested);
      if (!inserted && it->second != &nested) {
        throw std::invalid_argument("two different records are named " + nested.name);
      }
      return json::Json{{"$ref", "#/$defs/" + nested.name}};
    }
  }
  throw std::logic_error("unknown value type");
}

// The type's schema with the field's description and, unless the type is a record (which has a
// title of its own), the field's title, all members in name order.
json::Json field_schema(const Field& field, Definitions& defs) {
  json::Json members = type_schema(field.type, defs);
  members["description"] = field.description;
  if (field.type.kind() != Type::Kind::kRecord) members["title"] = field_title(field.name);
  // The map does the sorting: a list field arrives as items, type, description, title and leaves
  // as description, items, title, type.
  std::map<std::string, json::Json> sorted;
  for (auto it = members.begin(); it != members.end(); ++it)
    sorted[it.key()] = it.value();
  json::Json schema = json::Json::object();
  for (auto& [key, value] : sorted)
    schema[key] = std::move(value);
  return schema;
}

json::Json record_schema(const Record& record, Definitions& defs) {
  // Both containers start out typed, so a record without fields yields {} and [] here, not null.
  json::Json properties = json::Json::object();
  json::Json required = json::Json::array();
  for (const Field& field : record.fields) {
    properties[field.name] = field_schema(field, defs);
    required.push_back(field.name);
  }
  json::Json schema = json::Json::object();
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["title"] = record.name;
  schema["type"] = "object";
  return schema;
}

}  // namespace

Type Type::list_of(Type item) {
  Type type(Kind::kList);
  // Held by pointer because a Type cannot contain itself; copies of a list type share the element
  // type.
  type.item_ = std::make_shared<const Type>(std::move(item));
  return type;
}

Type Type::record(RecordPtr record) {
  // Refused here so that type_schema and the validator can dereference the record without a check.
  if (!record) throw std::invalid_argument("a record type needs a record");
  Type type(Kind::kRecord);
  type.record_ = std::move(record);
  return type;
}

RecordPtr make_record(std::string name, std::vector<Field> fields) {
  // A repeated name would share one entry in "properties" yet be listed twice in "required".
  std::set<std::string> names;
  for (const Field& field : fields) {
    if (!names.insert(field.name).second) {
      throw std::invalid_argument("record " + name + " declares the field " + field.name +
                                  " twice");
    }
  }
  return std::make_shared<const Record>(Record{std::move(name), std::move(fields)});
}

// Works on a copy, so `base` stays as it is. A field in `more` cannot override one of the base's:
// make_record throws on the repeated name.
RecordPtr derive_record(std::string name, const Record& base, std::vector<Field> more) {
  std::vector<Field> fields = base.fields;
  fields.insert(fields.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  return make_record(std::move(name), std::move(fields));
}

json::Json json_schema(const Record& record) {
  Definitions defs;
  json::Json top = record_schema(record, defs);
  if (defs.empty()) return top;
  // Nested records may refer to further records: write definitions until none is new.
  std::map<std::string, json::Json> written;
  // Names in written always come from defs, so equal sizes mean all are done. If the top record
  // uses Step and Step uses Note, round one writes Step and adds Note, and round two writes Note.
  while (written.size() < defs.size()) {
    // Iterates over a copy because record_schema may add to defs meanwhile; names added in this
    // round wait for the next.
    for (const auto& [name, nested] : Definitions(defs)) {
      if (!written.contains(name)) written[name] = record_schema(*nested, defs);
    }
  }
  // "$defs" goes in first since "$" sorts before letters, which keeps the top level in name order.
  json::Json schema = json::Json::object();
  schema["$defs"] = json::Json::object();
  for (auto& [name, definition] : written)
    schema["$defs"][name] = std::move(definition);
  for (auto it = top.begin(); it != top.end(); ++it)
    schema[it.key()] = std::move(it.value());
  return schema;
}

}  // namespace schema
