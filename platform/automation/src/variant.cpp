/*
 * Reports which kind of value a Variant holds by visiting its stored alternative, with exactly one
 * VarType per alternative, and which kinds count as numbers.
 */
#include "corvel/automation/variant.h"

namespace corvel::automation {

VarType Variant::type() const noexcept {
  struct Visitor {
    VarType operator()(std::monostate) const { return VarType::Empty; }
    VarType operator()(int16_t) const { return VarType::Int16; }
    VarType operator()(int32_t) const { return VarType::Int32; }
    VarType operator()(float) const { return VarType::Single; }
    VarType operator()(double) const { return VarType::Double; }
    VarType operator()(const std::string&) const { return VarType::Text; }
    VarType operator()(const Object&) const { return VarType::ObjectRef; }
    VarType operator()(MissingValue) const { return VarType::Missing; }
    VarType operator()(BoolValue) const { return VarType::Bool; }
  };
  return std::visit(Visitor{}, value_);
}

bool Variant::isNumeric() const noexcept {
  switch (type()) {
    case VarType::Int16:
    case VarType::Int32:
    case VarType::Single:
    case VarType::Double:
    // Truth values count as numeric, but Empty and Text do not.
    case VarType::Bool:
      return true;
    default:
      return false;
  }
}

}  // namespace corvel::automation
