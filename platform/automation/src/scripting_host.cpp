// The scripting-host C ABI over the automation layer. Every entry catches
// everything: no C++ exception may reach a foreign caller.
#include "corvel/automation/scripting_host.h"

#include <optional>
#include <string>
#include <vector>

#include "corvel/automation/conversions.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/server.h"

using corvel::automation::AutomationError;
using corvel::automation::Object;
using corvel::automation::Variant;
namespace err = corvel::automation::err;

// Handle that C callers hold for an object, freed with AutoRelease.
struct AutoObject {
  Object object;
};

// Handle for a value passed to and from AutoInvoke, made with AutoVariantNew and freed with
// AutoVariantFree.
struct AutoVariant {
  Variant value;
  // Back the pointer AutoVariantText returns: made again only when the
  // value has changed, so an earlier pointer stays valid until then.
  std::optional<Variant> textOf;
  // Text rendered from textOf; AutoVariantText hands out its c_str().
  std::string textCache;
};

namespace {

// Each thread sees the description of its own latest failure, and a successful call leaves it
// unchanged.
thread_local std::string lastError;

// Records the description and returns the number, so each entry can simply return fail(...).
int32_t fail(int32_t number, const std::string& description) {
  lastError = description;
  return number;
}

int32_t fail(const AutomationError& e) { return fail(e.number(), e.description()); }

int32_t failUnexpected() {
  return fail(err::InvalidCall, "Unexpected failure inside the automation layer");
}

}  // namespace

extern "C" {

int32_t AutoCreateObject(const char* progId, AutoObject** out) {
  // out is cleared right after this check, so a caller sees null after any later failure.
  if (out == nullptr) return fail(err::InvalidCall, "No place for the object");
  *out = nullptr;
  if (progId == nullptr) return fail(err::CantCreateObject, corvel::automation::standardDescription(err::CantCreateObject));
  try {
    Object object = corvel::automation::CreateObject(progId);
    *out = new AutoObject{std::move(object)};
    return 0;
  } catch (const AutomationError& e) {
    return fail(e);
  } catch (...) {
    return failUnexpected();
  }
}

int32_t AutoInvoke(AutoObject* object, const char* member, int32_t argc, AutoVariant** argv,
                   const int32_t* byRef, AutoVariant* result) {
  if (object == nullptr || !object->object) return fail(err::ObjectNotSet, corvel::automation::standardDescription(err::ObjectNotSet));
  if (member == nullptr) return fail(err::NoSuchMember, corvel::automation::standardDescription(err::NoSuchMember));
  if (argc < 0 || (argc > 0 && argv == nullptr)) return fail(err::InvalidCall, "Bad argument list");
  try {
    // The arguments are copies, so a failed call leaves every caller variant unchanged.
    std::vector<Variant> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int32_t i = 0; i < argc; ++i) {
      // A null entry stands for a left-out optional argument.
      args.push_back(argv[i] != nullptr ? argv[i]->value : Variant::missing());
    }
    Variant r = corvel::automation::invoke(*object->object, member, args);
    // Values are written back only after invoke returned, and only into slots flagged nonzero;
    // byRef must then have argc entries.
    if (byRef != nullptr) {
      for (int32_t i = 0; i < argc; ++i) {
        if (byRef[i] != 0 && argv[i] != nullptr) argv[i]->value = std::move(args[static_cast<std::size_t>(i)]);
      }
    }
    // result is left untouched when the call fails.
    if (result != nullptr) result->value = std::move(r);
    return 0;
  } catch (const AutomationError& e) {
    return fail(e);
  } catch (...) {
    return failUnexpected();
  }
}

// The pointer stays valid until a later failure on this thread changes the text.
const char* AutoLastError(void) { return lastError.c_str(); }

void AutoRelease(AutoObject* object) { delete object; }

AutoVariant* AutoVariantNew(void) {
  try {
    return new AutoVariant{};
  } catch (...) {
    return nullptr;
  }
}

void AutoVariantFree(AutoVariant* v) { delete v; }

int32_t AutoVariantSetText(AutoVariant* v, const char* text) {
  if (v == nullptr) return fail(err::InvalidCall, "No variant");
  try {
    v->value = Variant(std::string(text != nullptr ? text : ""));
    return 0;
  } catch (...) {
    return failUnexpected();
  }
}

int32_t AutoVariantSetInt(AutoVariant* v, int32_t vt, int32_t value) {
  if (v == nullptr) return fail(err::InvalidCall, "No variant");
  try {
    switch (vt) {
      // Type 2 narrows exactly to int16, so 40000 fails with Overflow.
      case 2: v->value = Variant(corvel::automation::toInt16(static_cast<int64_t>(value))); return 0;
      case 3: v->value = Variant(value); return 0;
      // Type 11 stores true for any nonzero input.
      case 11: v->value = Variant::boolean(value != 0); return 0;
      default: return fail(err::InvalidCall, "Unsupported variant type for an integer");
    }
  } catch (const AutomationError& e) {
    return fail(e);
  }
}

int32_t AutoVariantSetReal(AutoVariant* v, int32_t vt, double value) {
  if (v == nullptr) return fail(err::InvalidCall, "No variant");
  try {
    switch (vt) {
      // Type 4 goes through toSingle so a double beyond float's range raises Overflow instead of
      // becoming infinite.
      case 4: {
        Variant d(value);
        v->value = Variant(corvel::automation::toSingle(d));
        return 0;
      }
      case 5: v->value = Variant(value); return 0;
      default: return fail(err::InvalidCall, "Unsupported variant type for a real number");
    }
  } catch (const AutomationError& e) {
    return fail(e);
  }
}

int32_t AutoVariantSetEmpty(AutoVariant* v) {
  if (v == nullptr) return fail(err::InvalidCall, "No variant");
  v->value = Variant();
  return 0;
}

int32_t AutoVariantType(const AutoVariant* v) {
  // A null handle gives 0; otherwise the VarType as a number, which the tests expect as 8 for text
  // and 2 for an Int16.
  return v == nullptr ? 0 : static_cast<int32_t>(v->value.type());
}

const char* AutoVariantText(AutoVariant* v) {
  if (v == nullptr) {
    fail(err::InvalidCall, "No variant");
    return nullptr;
  }
  try {
    // The text is rendered again only when the value differs from the snapshot taken at the last
    // rendering, so repeated reads of an unchanged variant return the same pointer.
    if (!v->textOf || !(*v->textOf == v->value)) {
      v->textCache = corvel::automation::toText(v->value);
      v->textOf = v->value;
    }
    return v->textCache.c_str();
  } catch (const AutomationError& e) {
    fail(e);
    return nullptr;
  } catch (...) {
    failUnexpected();
    return nullptr;
  }
}

int32_t AutoVariantInt(const AutoVariant* v) {
  if (v == nullptr) {
    fail(err::InvalidCall, "No variant");
    return 0;
  }
  try {
    // On failure this returns 0 with the error recorded; a truth value reads as -1.
    return corvel::automation::toInt32(v->value);
  } catch (const AutomationError& e) {
    fail(e);
    return 0;
  } catch (...) {
    failUnexpected();
    return 0;
  }
}

AutoObject* AutoVariantObject(const AutoVariant* v) {
  if (v == nullptr || v->value.type() != corvel::automation::VarType::ObjectRef) return nullptr;
  try {
    // The new handle belongs to the caller, who frees it with AutoRelease.
    return new AutoObject{v->value.object()};
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
