/*
 * Exercises the readers that turn command arguments into typed requests: enumerations, managed job
 * and read requests, the login request and recovery actions. JSON text is parsed into a document
 * first and the reader then works on its root, as from_document() does for most tests here. Tables
 * pair a text with the expected value or error, because the error wording is part of what is
 * checked. For login and recovery requests the errors must also not repeat the values that were
 * sent, since these may be secret.
 */
#include "records/command_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.h"

namespace zel::records {
namespace {

// Reads the text as the dispatcher does: parsed first, then the argument read from it.
template <class T>
auto from_document(RecordResult<T> (*reader)(JsonView)) {
  // The document lives only inside this call, so the returned request has to own its strings: the
  // login tests read the email and password after the document is gone. A parse error is passed on
  // in the same result type, which lets callers treat both steps as one.
  return [reader](std::string_view text) -> RecordResult<T> {
    auto document = JsonDocument::parse(text);
    if (!document) return unexpected(document.error());
    return reader(document->root());
  };
}

TEST(CommandEnumerations, ReadFromNameOrSingleKeyMap) {
  // Each row holds a label, the JSON text and either the expected value or the expected error. The
  // map form needs exactly one key with null as its value: an empty map and a map of two fail
  // alike, while {"corvane-overlay":1} fails on the value.
  expect_reads<ProductKey>(
      from_document(read_product_key),
      {
          {"name", R"("corvane-overlay")", ProductKey::CorvaneOverlay},
          {"map", R"({"corvane-overlay":null})", ProductKey::CorvaneOverlay},
          {"map with a value", R"({"corvane-overlay":1})", "invalid type: integer, expected unit variant"},
          {"empty map", "{}", "invalid value: map, expected map with a single key"},
          {"map with two keys", R"({"corvane-overlay":null,"x":null})",
           "invalid value: map, expected map with a single key"},
          {"other product", R"("other")", "unknown variant, expected `corvane-overlay`"},
          {"other product in a map", R"({"other":null})", "unknown variant, expected `corvane-overlay`"},
          {"number", "5", "invalid type: integer, expected string or map"},
          {"null", "null", "invalid type: null, expected string or map"},
          {"array", R"(["corvane-overlay"])", "invalid type: sequence, expected string or map"},
      });
  // Words are matched by case, so "Check" is unknown although "check" is a valid action.
  expect_reads<Action>(
      from_document(read_action),
      {
          {"check", R"("check")", Action::Check},
          {"download", R"("download")", Action::Download},
          {"install as map", R"({"install":null})", Action::Install},
          {"capital letter", R"("Check")", "unknown variant, expected one of `check`, `download`, `install`"},
      });
}

TEST(ManagedRequests, ReadObjectsAndArraysWithExactTexts) {
  // 18446744073709551615 is the largest u64 and must arrive exactly; passing it through a double
  // would round it to 2^64. A short array and a long one fail with different texts: length 2 names
  // the struct and its 3 elements, length 4 asks for fewer.
  expect_reads<ManagedJobRequest>(
      from_document(read_managed_job_request),
      {
          {"object", R"({"productKey":"corvane-overlay","releaseSequence":7,"jobGeneration":3})",
           ManagedJobRequest{ProductKey::CorvaneOverlay, 7, 3}},
          {"array", R"(["corvane-overlay",7,3])", ManagedJobRequest{ProductKey::CorvaneOverlay, 7, 3}},
          {"whole u64 range", R"(["corvane-overlay",0,18446744073709551615])",
           ManagedJobRequest{ProductKey::CorvaneOverlay, 0, 18446744073709551615u}},
          {"array too short", R"(["corvane-overlay",7])",
           "invalid length 2, expected struct ManagedJobRequest with 3 elements"},
          {"array too long", R"(["corvane-overlay",7,3,1])", "invalid length 4, expected fewer elements in array"},
          {"string", R"("corvane-overlay")", "invalid type: string, expected struct ManagedJobRequest"},
          {"negative", R"({"productKey":"corvane-overlay","releaseSequence":-1,"jobGeneration":3})",
           "invalid value: integer, expected u64"},
          {"fraction", R"({"productKey":"corvane-overlay","releaseSequence":7.5,"jobGeneration":3})",
           "invalid type: floating point, expected u64"},
          {"missing key", R"({"productKey":"corvane-overlay","releaseSequence":7})", "missing field `jobGeneration`"},
          // Keys are visited in byte order: the unknown key fails before the missing ones,
          // and before a bad value whose key sorts after it.
          {"unknown key fails at once", R"({"zzz":1})",
           "unknown field `zzz`, expected one of `productKey`, `releaseSequence`, `jobGeneration`"},
          {"unknown key sorting first", R"({"releaseSequence":-1,"aaa":1})",
           "unknown field `aaa`, expected one of `productKey`, `releaseSequence`, `jobGeneration`"},
          {"bad value sorting first", R"({"zzz":1,"productKey":5})", "invalid type: integer, expected string or map"},
      });
  // The expected value is a default-constructed request, so these rows rely on its default product
  // key being the managed product. The first row also nests the map form of the key inside the
  // object form of the request.
  expect_reads<ManagedReadRequest>(
      from_document(read_managed_read_request),
      {
          {"object", R"({"productKey":{"corvane-overlay":null}})", ManagedReadRequest{}},
          {"array", R"(["corvane-overlay"])", ManagedReadRequest{}},
          {"empty array", "[]", "invalid length 0, expected struct ManagedReadRequest with 1 element"},
          {"further key", R"({"productKey":"corvane-overlay","releaseSequence":1})",
           "unknown field `releaseSequence`, expected `productKey`"},
          {"no key", "{}", "missing field `productKey`"},
          {"empty product key map", R"({"productKey":{}})", "invalid value: map, expected map with a single key"},
      });
}

TEST(WireRequestReader, KeepsTheByteAndWhiteSpaceLimits) {
  // The suffix has 5 bytes, so the local part gets 249 and the whole address has 254, the longest
  // accepted; one more "a" makes the 255 that is refused.
  const std::string local_part(254 - std::string("@x.io").size(), 'a');
  const std::string email_254 = local_part + "@x.io";
  struct LoginCase {
    std::string name;
    std::string email;
    std::string password;
    bool accepted;
  };
  // Blanks at either end of the email are refused, not trimmed, and this includes Unicode ones: C2
  // A0 is the no-break space, E3 80 80 the ideographic space. Blanks inside it pass, as do blanks
  // around the password. The ideographic literal is split in two because the "a" after \x80 would
  // otherwise be read as a further hex digit.
  const std::vector<LoginCase> cases = {
      {"email of 254 bytes", email_254, "pw", true},
      {"email of 255 bytes", "a" + email_254, "pw", false},
      {"empty email", "", "pw", false},
      {"space inside the email", "a b@x.io", "pw", true},
      {"trailing blank", "a@x.io ", "pw", false},
      {"leading tab", "\ta@x.io", "pw", false},
      {"trailing no-break space", "a@x.io\xC2\xA0", "pw", false},
      {"leading ideographic space",
       "\xE3\x80\x80"
       "a@x.io",
       "pw", false},
      {"non-ASCII letter at the end", "a@x.io\xC3\xA9", "pw", true},
      {"password of 1024 bytes", "a@x.io", std::string(1024, 'p'), true},
      {"password of 1025 bytes", "a@x.io", std::string(1025, 'p'), false},
      {"empty password", "a@x.io", "", false},
      {"password with blanks at its ends", "a@x.io", " p ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer escapes characters such as the tab, which may not stand raw in a JSON string;
    // pasting the values into a literal would make such a row fail in the parser, before the login
    // rule is reached.
    JsonWriter writer;
    writer.begin_object();
    writer.key("email");
    writer.string(c.email);
    writer.key("password");
    writer.string(c.password);
    writer.end_object();
    // Taking the text uses up the writer, hence the move and a new writer for each case.
    const auto text = std::move(writer).take_text();
    ASSERT_TRUE(text.has_value());
    const auto request = from_document(read_wire_request)(*text);
    if (c.accepted) {
      ASSERT_TRUE(request.has_value()) << request.error().message;
      EXPECT_EQ(request->email, c.email);
      EXPECT_EQ(request->password.view(), c.password);
    } else {
      // Each broken limit gives this same text, so the message does not tell whether the email or
      // the password was at fault.
      EXPECT_EQ(error_text(request), "invalid launcher login request");
    }
  }
}

TEST(WireRequestReader, ReadsBothFormsAndQuotesNothingSent) {
  const auto from_array = from_document(read_wire_request)(R"(["a@x.io","secret-pw"])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  EXPECT_EQ(from_array->email, "a@x.io");
  EXPECT_EQ(from_array->password.view(), "secret-pw");

  // An error may name a key, as with `remember`, but none of these texts contains the email or the
  // password. Wrong shapes get specific messages; the trailing blank in the email breaks a content
  // rule and gets the general one.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(["a@x.io"])", "invalid length 1, expected struct WireRequest with 2 elements"},
      {R"({"email":"a@x.io","password":"secret-pw","remember":true})",
       "unknown field `remember`, expected `email` or `password`"},
      {R"({"password":"secret-pw"})", "missing field `email`"},
      {R"({"email":"a@x.io","password":["secret-pw"]})", "invalid type: sequence, expected a string"},
      {R"({"email":"a@x.io ","password":"secret-pw"})", "invalid launcher login request"},
      {R"("secret-pw")", "invalid type: string, expected struct WireRequest"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    const auto request = from_document(read_wire_request)(text);
    EXPECT_EQ(error_text(request), error);
  }
}

}  // namespace
}  // namespace zel::records

namespace zel::records {
namespace {

TEST(RecoveryRequestReader, ReadsEveryActionInEitherForm) {
  // An action carries only the argument it needs, and the other string stays empty: restore fills
  // the backup id, import and previewImport the data. The restore row puts backupId before action,
  // so the reader cannot depend on the tag coming first. In array form the tag leads and its
  // argument follows.
  const struct {
    std::string_view text;
    RecoveryAction action;
  } cases[] = {
      {R"({"productKey":"corvane-overlay","operation":{"action":"list"}})", {RecoveryActionKind::List, "", ""}},
      {R"({"operation":{"action":"uninstall"},"productKey":"corvane-overlay"})",
       {RecoveryActionKind::Uninstall, "", ""}},
      {R"({"productKey":"corvane-overlay","operation":{"backupId":"ab","action":"restore"}})",
       {RecoveryActionKind::Restore, "ab", ""}},
      {R"({"productKey":"corvane-overlay","operation":{"action":"import","data":"{}"}})",
       {RecoveryActionKind::Import, "", "{}"}},
      {R"(["corvane-overlay",["previewImport","x"]])", {RecoveryActionKind::PreviewImport, "", "x"}},
      {R"(["corvane-overlay",["repair"]])", {RecoveryActionKind::Repair, "", ""}},
  };
  for (const auto& c : cases) {
    // The document is kept in a local variable because the reader works on its root; it stays
    // alive until the request has been compared.
    auto document = JsonDocument::parse(c.text);
    ASSERT_TRUE(document) << c.text;
    const auto request = read_recovery_request(document->root());
    ASSERT_TRUE(request) << c.text << ": " << request.error().message;
    EXPECT_EQ(request->operation, c.action) << c.text;
    EXPECT_EQ(request->product_key, ProductKey::CorvaneOverlay);
  }
}

TEST(RecoveryRequestReader, RefusesEverythingElseWithoutQuotingIt) {
  // An argument that the action does not use is refused, as is a missing one that it needs. The
  // {"list":null} row shows that the action tag has no map form, unlike the product key. Several
  // rows carry the word "secret" in a value as a marker for the check below.
  for (std::string_view text : {
           R"({"productKey":"corvane-overlay","operation":{"action":"list","backupId":"secret-1"}})",
           R"({"productKey":"corvane-overlay","operation":{"action":"restore"}})",
           R"({"productKey":"corvane-overlay","operation":{"action":"Verify"}})",
           R"({"productKey":"other-secret","operation":{"action":"list"}})",
           R"({"productKey":"corvane-overlay","operation":{"action":"restore","backupId":7}})",
           R"({"productKey":"corvane-overlay","operation":{"action":{"list":null}}})",
           R"({"productKey":"corvane-overlay","operation":{}})",
           R"({"productKey":"corvane-overlay","operation":{"action":"list"},"note":"secret"})",
           R"({"productKey":"corvane-overlay"})",
           R"(["corvane-overlay",["restore"]])",
           R"(["corvane-overlay",["list"],"secret"])",
           R"("list")",
       }) {
    auto document = JsonDocument::parse(text);
    ASSERT_TRUE(document) << text;
    const auto request = read_recovery_request(document->root());
    ASSERT_FALSE(request) << text;
    // Searching for the marker catches a message that echoes input whatever its wording, so this
    // check survives changes to the error texts.
    EXPECT_EQ(request.error().message.find("secret"), std::string::npos) << request.error().message;
  }
}

TEST(RecoveryRequestReader, WritesTheActionTagFirst) {
  JsonWriter writer;
  // The empty data string belongs to other actions and is left out of the output instead of being
  // written as an empty field.
  write_json(writer, RecoveryAction{RecoveryActionKind::Restore, "ab", ""});
  EXPECT_EQ(*std::move(writer).take_text(), R"({"action":"restore","backupId":"ab"})");
}

}  // namespace
}  // namespace zel::records
