/*
 * Builds the text by a switch on the value's type: arrays and objects call py_repr again for each
 * item and join the results, while strings, member names and floats go to the Python formatting
 * helpers in base/text.
 */
#include "base/json/py_repr.hpp"

#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"

namespace json {

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return text::py_repr(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // For integers the JSON form and Python's form are the same digits.
      return value.dump();
    case Json::value_t::number_float:
      return text::float_repr(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += py_repr(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += text::py_repr(it.key()) + ": " + py_repr(it.value());
      }
      return out + "}";
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // Binary and discarded values give "<binary>" and "<discarded>" here, where the JSON writers
  // throw.
  return "<" + std::string(value.type_name()) + ">";
}

}  // namespace json
