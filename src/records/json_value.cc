/*
 * Builds, copies, compares, searches and edits a JSON tree whose nodes each hold one variant. Text
 * flows through JsonDocument::parse into read_json, which turns the document's views into values
 * that own their data. Objects are vectors sorted by key: set, find and erase use binary search,
 * and equality compares by position, so code that fills an object must keep its keys ascending and
 * unique.
 */
#include "records/json_value.h"

#include <algorithm>
#include <utility>

#include "records/json_document.h"
#include "records/json_writer.h"

namespace zel::records {
namespace {

// Accessors that return a reference give one of these when the value holds another kind, so the
// caller's reference does not dangle.
const std::string kNoText;
const JsonValue::Array kNoElements;
const JsonValue::Object kNoMembers;

bool key_less(const JsonMember& member, std::string_view key) { return std::string_view(member.key) < key; }

}  // namespace

JsonValue JsonValue::array(Array elements) {
  JsonValue value;
  value.data_ = std::move(elements);
  return value;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue value;
  // Equal neighbours count as out of order too, so a repeated key takes the slower path below,
  // where the later value wins: b=1, a=2, b=3 becomes a=2, b=3.
  const auto out_of_order = [](const JsonMember& a, const JsonMember& b) { return !(a.key < b.key); };
  if (std::adjacent_find(members.begin(), members.end(), out_of_order) == members.end()) {
    value.data_ = std::move(members);  // already ascending, each key once
    return value;
  }
  value.data_.emplace<Object>();
  for (JsonMember& member : members) value.set(member.key, std::move(member.value));
  return value;
}

// Copies, comparisons and destruction keep their own list of the values still to visit instead
// of recursing, so a value nested 100,000 levels deep costs heap, not stack.

JsonValue::JsonValue(const JsonValue& other) {
  // Copying `data_` of an array or object directly would call this constructor for each child and
  // so recurse; leaves have no children and also need no list.
  if (!other.is_array() && !other.is_object()) {
    data_ = other.data_;  // a scalar or a string: nothing below it
    return;
  }
  struct Step {
    const JsonValue* from;
    JsonValue* to;
  };
  std::vector<Step> steps{{&other, this}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    if (const auto* array = std::get_if<Array>(&step.from->data_)) {
      // Sized once, so the addresses of its elements stay put while they are filled in.
      Array& copy = step.to->data_.emplace<Array>(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) steps.push_back({&(*array)[i], &copy[i]});
    } else if (const auto* object = std::get_if<Object>(&step.from->data_)) {
      Object& copy = step.to->data_.emplace<Object>(object->size());
      for (std::size_t i = 0; i < object->size(); ++i) {
        // Keys are copied in source order, so the copy is already ascending and needs no sort.
        copy[i].key = (*object)[i].key;
        steps.push_back({&(*object)[i].value, &copy[i].value});
      }
    } else {
      step.to->data_ = step.from->data_;  // a scalar or a string: nothing below it
    }
  }
}

// A moved-from variant keeps its old alternative, so the source is reset to null explicitly. Being
// noexcept lets a growing vector move its elements instead of deep-copying them.
JsonValue::JsonValue(JsonValue&& other) noexcept : data_(std::move(other.data_)) { other.data_ = std::monostate(); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is complete before the old content goes, so assigning a value from one of its own
  // children works, and a copy that throws leaves the target unchanged.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    JsonValue taken(std::move(other));  // `other` may lie inside this value: taken out first
    data_.swap(taken.data_);            // the old value leaves with `taken`, without recursion
  }
  return *this;
}

JsonValue::~JsonValue() {
  std::vector<JsonValue> pending;
  release_children(pending);
  while (!pending.empty()) {
    // The move leaves null behind for pop_back to destroy, and holding the value in a local keeps
    // it valid when its children make `pending` reallocate.
    JsonValue last = std::move(pending.back());
    pending.pop_back();
    last.release_children(pending);
  }  // each value goes without children, so its own destructor has nothing to walk
}

void JsonValue::release_children(std::vector<JsonValue>& into) {
  if (auto* array = std::get_if<Array>(&data_)) {
    for (JsonValue& element : *array) into.push_back(std::move(element));
    // The elements are null by now, so clearing runs destructors that find no children.
    array->clear();
  } else if (auto* object = std::get_if<Object>(&data_)) {
    for (JsonMember& member : *object) into.push_back(std::move(member.value));
    object->clear();
  }
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> pairs{{&a, &b}};
  while (!pairs.empty()) {
    const auto [x, y] = pairs.back();
    pairs.pop_back();
    // Kinds are compared before contents, so 1 and 1.0 are unequal although both convert to the
    // same double.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case JsonValue::Kind::Null:
        break;
      case JsonValue::Kind::Boolean:
        if (x->boolean() != y->boolean()) return false;
        break;
      case JsonValue::Kind::Unsigned:
        if (x->unsigned_value() != y->unsigned_value()) return false;
        break;
      case JsonValue::Kind::Negative:
        if (x->negative_value() != y->negative_value()) return false;
        break;
      case JsonValue::Kind::Float:
        if (x->number() != y->number()) return false;
        break;
      case JsonValue::Kind::String:
        if (x->string() != y->string()) return false;
        break;
      case JsonValue::Kind::Array:
        if (x->elements().size() != y->elements().size()) return false;
        for (std::size_t i = 0; i < x->elements().size(); ++i) pairs.emplace_back(&x->elements()[i], &y->elements()[i]);
        break;
      case JsonValue::Kind::Object:
        if (x->members().size() != y->members().size()) return false;
        // Both sides are sorted, so matching by position is enough: objects built as a, b and as
        // b, a compare equal.
        for (std::size_t i = 0; i < x->members().size(); ++i) {
          if (x->members()[i].key != y->members()[i].key) return false;
          pairs.emplace_back(&x->members()[i].value, &y->members()[i].value);
        }
        break;
    }
  }
  return true;
}

bool JsonValue::boolean() const {
  const auto* value = std::get_if<bool>(&data_);
  return value != nullptr && *value;
}

std::uint64_t JsonValue::unsigned_value() const {
  const auto* value = std::get_if<std::uint64_t>(&data_);
  return value != nullptr ? *value : 0;
}

std::int64_t JsonValue::negative_value() const {
  const auto* value = std::get_if<std::int64_t>(&data_);
  return value != nullptr ? *value : 0;
}

double JsonValue::number() const {
  switch (kind()) {
    case Kind::Unsigned:
      // Integers above 2^53 may round here: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(unsigned_value());
    case Kind::Negative:
      return static_cast<double>(negative_value());
    case Kind::Float:
      return std::get<double>(data_);
    case Kind::Null:
    case Kind::Boolean:
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return 0;
}

const std::string& JsonValue::string() const {
  const auto* value = std::get_if<std::string>(&data_);
  return value != nullptr ? *value : kNoText;
}

const JsonValue::Array& JsonValue::elements() const {
  const auto* value = std::get_if<Array>(&data_);
  return value != nullptr ? *value : kNoElements;
}

const JsonValue::Object& JsonValue::members() const {
  const auto* value = std::get_if<Object>(&data_);
  return value != nullptr ? *value : kNoMembers;
}

std::size_t JsonValue::size() const {
  if (is_array()) return elements().size();
  // A scalar or string gets the shared empty object from members(), hence 0.
  return members().size();
}

// The pointer refers into the object's vector, so a later insertion or erasure can invalidate it.
const JsonValue* JsonValue::find(std::string_view key) const {
  const Object& object = members();
  const auto found = std::lower_bound(object.begin(), object.end(), key, key_less);
  // lower_bound gives the first key not less than the wanted one, so equality must still be
  // checked: looking for "b" among "a" and "c" lands on "c".
  return found != object.end() && found->key == key ? &found->value : nullptr;
}

// Dropping const is valid because this overload runs on a non-const value and the result points
// into it.
JsonValue* JsonValue::find(std::string_view key) { return const_cast<JsonValue*>(std::as_const(*this).find(key)); }

void JsonValue::push_back(JsonValue element) {
  // Any earlier content of another kind is discarded here. `element` was taken by value, so it
  // survives even if it was copied from that content.
  if (!is_array()) data_.emplace<Array>();
  std::get<Array>(data_).push_back(std::move(element));
}

JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  if (!is_object()) data_.emplace<Object>();
  Object& object = std::get<Object>(data_);
  auto found = std::lower_bound(object.begin(), object.end(), key, key_less);
  // Inserting at the lower bound keeps the order, so "b" goes between "a" and "c". The iterator is
  // reassigned because the insertion may reallocate the vector.
  if (found == object.end() || found->key != key) found = object.insert(found, JsonMember{std::string(key), {}});
  found->value = std::move(value);
  return found->value;
}

bool JsonValue::erase(std::string_view key) {
  auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) return false;
  const auto found = std::lower_bound(object->begin(), object->end(), key, key_less);
  if (found == object->end() || found->key != key) return false;
  // Later members shift down by one, which keeps the order but invalidates pointers to them.
  object->erase(found);
  return true;
}

RecordResult<JsonValue> parse_json_value(std::string_view text) {
  auto document = JsonDocument::parse(text);
  if (!document) return unexpected(std::move(document).error());
  JsonValue value;
  // The result owns its strings, so it can outlive `document`; on failure the partly read value is
  // dropped.
  if (auto read = read_json(document->root(), value); !read) return unexpected(std::move(read).error());
  return value;
}

// A document nests at most kMaxJsonDepth levels, so this walk is as deep as that at most.
RecordResult<void> read_json(JsonView value, JsonValue& out) {
  // `out` is assigned only once a value has been read completely, so an error at any depth leaves
  // the caller's value as it was.
  switch (value.kind()) {
    case JsonKind::Null:
      out = nullptr;
      return {};
    case JsonKind::Boolean:
      out = value.boolean();
      return {};
    case JsonKind::Unsigned:
      out = value.unsigned_value();
      return {};
    case JsonKind::Negative:
      out = value.negative_value();
      return {};
    case JsonKind::OutOfRangeInteger:
    // An integer outside the 64-bit ranges joins the floats here, so 18446744073709551616 is kept
    // as a Float and may lose digits.
    case JsonKind::Float: {
      // Held as a double; one too small for a double reads as the zero or subnormal it rounds to.
      const auto number = json_number_value(value.text());
      if (!number) return unexpected(RecordError{RecordErrorKind::InvalidValue, "number out of range"});
      out = *number;
      return {};
    }
    case JsonKind::String:
      out = value.text();
      return {};
    case JsonKind::Array: {
      JsonValue::Array elements(value.size());
      std::size_t i = 0;
      for (JsonView element : value.children())
        if (auto read = read_json(element, elements[i++]); !read) return read;
      out = JsonValue::array(std::move(elements));
      return {};
    }
    case JsonKind::Object: {
      // The document holds each key once; sorted here into the value's order.
      std::vector<JsonMember> members(value.size());
      std::size_t i = 0;
      for (JsonView member : value.children()) {
        members[i].key = member.key();
        if (auto read = read_json(member, members[i++].value); !read) return read;
      }
      // Sorting first lets JsonValue::object adopt the vector whole instead of inserting members
      // one by one.
      std::sort(members.begin(), members.end(), [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
      out = JsonValue::object(std::move(members));
      return {};
    }
  }
  return {};
}

// The header only forward-declares JsonWriter, so its write_json template calls this function,
// where the full type is known.
void write_json_value_member(JsonWriter& writer, const JsonValue& value) { writer.value(value); }

}  // namespace zel::records
