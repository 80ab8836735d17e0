/*
 * Checks the JSON form of ledger records in both directions: the exact keys and text that to_json
 * writes, and what the decoder accepts or refuses, down to message, path and position. Tables of
 * bodies and expected texts go through refusal, which calls decode_text, or request_refusal, which
 * calls decode_request_text; both turn a result into one comparable string. Two small records with
 * their own decode_record functions stand beside Transaction and Relation to reach the field
 * kinds. The two entry points differ in strictness: bad UTF-8 or an amount that cannot be held
 * exactly is refused in a request but still read from stored text.
 */
#include <gtest/gtest.h>

#include "vorandel/ledger/records_json.hpp"

using namespace vorandel;
using namespace vorandel::json;

namespace {

// Leaves currency, exchange_rate, reverses_id and the line's base_amount, doc_ref, relation_id and
// invoice_ref unset, because the tests check how unset values are written. Setting one here
// changes the expected key lists and dumps.
Transaction sample_transaction() {
    Transaction t;
    t.company_id = "default";
    t.id = 7;
    t.journal_id = "MEMO";
    t.description = "Huur";
    t.period_number = 3;
    t.fiscal_year = 2024;
    t.date = parse_date("2024-03-01").value();
    TransactionLine l;
    l.line_nr = 1;
    l.account_id = "4000";
    l.effective_date = t.date;
    l.description = "Huur maart";
    l.amount = Decimal::parse("1234.50").value();
    l.debit_credit = DebitCredit::Debit;
    t.lines.push_back(l);
    return t;
}

// Returns the keys in the order they are stored, so a comparison catches a moved key as well as a
// missing or extra one.
std::vector<std::string> keys(const OrderedJson& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

// A small body record with every kind, to exercise the decoder's refusals.
struct LoginBody {
    std::string username;
    std::string password;
};
// decode_text finds this overload through the namespace of its argument, so it must stay in the
// same namespace as LoginBody. The order of the calls matters: it is the order of values in the
// array form, and it decides that {} is refused for username and not for password.
Status decode_record(Reader& r, LoginBody& out) {
    return RecordDecoder(r, "LoginBody").required("username", out.username).required("password", out.password).run();
}

// The three integer widths are here for their limits and their names in messages: i64, i32 and u8.
// mode has no initializer, so the "merge" seen after decoding {} can only come from the decoder's
// default.
struct KindsBody {
    std::int64_t id = 0;
    std::int32_t year = 0;
    std::uint8_t period = 0;
    bool flag = false;
    std::optional<std::string> reason;
    std::vector<std::int64_t> ids;
    std::string mode;
};
// with_default fills in a missing key but still refuses null, as the flag cases show, whereas
// optional takes null as well as absence. A field that must accept null therefore needs optional.
Status decode_record(Reader& r, KindsBody& out) {
    return RecordDecoder(r, "KindsBody")
        .with_default("id", out.id, std::int64_t{0})
        .with_default("year", out.year, std::int32_t{0})
        .with_default("period", out.period, std::uint8_t{0})
        .with_default("flag", out.flag, false)
        .optional("reason", out.reason)
        .with_default("ids", out.ids, std::vector<std::int64_t>{})
        .with_default("mode", out.mode, std::string("merge"))
        .run();
}

// Gives "accepted" or the status prefix and full error text. Every kind other than Syntax gets
// "422 ", so this helper cannot tell an amount out of range from other data errors;
// request_refusal does that.
template <class T>
std::string refusal(std::string_view text) {
    auto r = decode_text<T>(text);
    if (r) return "accepted";
    return std::string(r.error().kind == DecodeErrorKind::Syntax ? "400 " : "422 ") + r.error().to_string();
}

}  // namespace

TEST(RecordsJson, TransactionWritesExactKeysAndDecimalStrings) {
    Transaction t = sample_transaction();
    auto o = to_json(t);
    // Eight keys only: currency, exchange_rate and reverses_id are left out when unset, not
    // written as null.
    EXPECT_EQ(keys(o), (std::vector<std::string>{"company_id", "id", "journal_id", "description", "period_number",
                                                 "fiscal_year", "date", "lines"}));
    const auto& line = o["lines"][0];
    // The line mixes two treatments of unset values: doc_ref, relation_id and invoice_ref count
    // among the nine keys and are null, while base_amount is absent altogether.
    EXPECT_EQ(line.size(), 9U);
    EXPECT_FALSE(line.contains("base_amount"));
    EXPECT_TRUE(line["doc_ref"].is_null());
    EXPECT_EQ(line["amount"], "1234.50");
    // The whole text is compared, so key order, compact spacing and the quotes around the amount
    // are all fixed. The trailing zero in 1234.50 has to survive too.
    EXPECT_EQ(o.dump(), R"({"company_id":"default","id":7,"journal_id":"MEMO","description":"Huur","period_number":3,"fiscal_year":2024,"date":"2024-03-01","lines":[{"line_nr":1,"account_id":"4000","doc_ref":null,"effective_date":"2024-03-01","description":"Huur maart","amount":"1234.50","debit_credit":"Debit","relation_id":null,"invoice_ref":null}]})");

    // Once set, the optional keys appear. The base amount is zero here to show that presence
    // depends on the value being set, not on it being nonzero, and "1.0" shows that the written
    // decimals are kept.
    t.currency = "EUR";
    t.exchange_rate = Decimal::parse("1.0").value();
    t.lines[0].base_amount = Decimal::parse("0").value();
    o = to_json(t);
    EXPECT_EQ(o["currency"], "EUR");
    EXPECT_EQ(o["exchange_rate"], "1.0");
    EXPECT_FALSE(o.contains("reverses_id"));
    EXPECT_EQ(o["lines"][0]["base_amount"], "0");
}

TEST(RecordsJson, RelationAndAccountKeepEveryKey) {
    Relation r;
    r.company_id = "default";
    r.id = "C042";
    r.name = "Klant";
    r.tax_registration_country = "NL";
    auto o = to_json(r);
    // Unlike a transaction, a relation writes all of its keys even when little is set: an unset
    // address becomes null and an empty list of bank accounts stays an array.
    EXPECT_EQ(o.size(), 14U);
    EXPECT_TRUE(o["postal_address"].is_null());
    EXPECT_TRUE(o["bank_accounts"].is_array());

    LedgerAccount a;
    a.company_id = "default";
    a.id = "1000";
    a.description = "Kas";
    // account_type is not set above, so "Balance" is the value a new LedgerAccount starts with.
    EXPECT_EQ(to_json(a).dump(),
              R"({"company_id":"default","id":"1000","description":"Kas","account_type":"Balance","category":null,"rgs_code":null})");
}

TEST(RecordsJson, TransactionRoundTripsThroughTheDecoder) {
    const Transaction t = sample_transaction();
    // The text fed back has null for doc_ref and no key at all for currency, so the decoder must
    // take both forms of an unset value for this to pass.
    auto back = decode_text<Transaction>(to_json(t).dump());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(to_json(*back), to_json(t));
    EXPECT_TRUE(back->lines[0].amount.identical(Decimal::parse("1234.50").value()));
}

TEST(JsonDecode, RefusalsNameThePathAndPosition) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::string line_ok =
        R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-29","description":"x","amount":"12.50","debit_credit":"Debit"})";
    // Ends inside the open lines array, so a case adds its line and then "]}". The columns in the
    // expected messages count from the start of this prefix; changing its length, or the length of
    // a line, shifts them.
    const std::string tx_prefix =
        R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"d","period_number":1,"fiscal_year":2024,"date":"2024-01-01","lines":[)";
    // A refused value is reported at its last byte and a missing field at the closing brace. With
    // amount "12.50" ending at column 232, the brace is at 233; adding ,"debit_credit":"debit"
    // instead takes 23 more bytes and ends at 255. February 29 passes since 2024 is a leap year,
    // while February 30 is out of range. A number in place of the debit_credit name counts as a
    // syntax error, so it gives 400 and no path.
    const Case cases[] = {
        {tx_prefix + line_ok + "]}", "accepted"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-29","description":"x","amount":"12.50","debit_credit":"debit"}]})",
         "422 lines[0].debit_credit: unknown variant `debit`, expected `Debit` or `Credit` at line 1 column 255"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-29","description":"x","amount":"12.50"}]})",
         "422 lines[0]: missing field `debit_credit` at line 1 column 233"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-29","description":"x","amount":12.5,"debit_credit":"Debit"}]})",
         "422 lines[0].amount: invalid type: floating point `12.5`, expected a Decimal type representing a fixed-point number at line 1 column 229"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-29","description":"x","amount":"12,50","debit_credit":"Debit"}]})",
         "422 lines[0].amount: invalid value: string \"12,50\", expected a Decimal type representing a fixed-point number at line 1 column 232"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-30","description":"x","amount":"1","debit_credit":"Debit"}]})",
         "422 lines[0].effective_date: input is out of range at line 1 column 197"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":20240229,"description":"x","amount":"1","debit_credit":"Debit"}]})",
         "422 lines[0].effective_date: invalid type: integer `20240229`, expected a formatted date string at line 1 column 193"},
        {tx_prefix + R"({"line_nr":1,"account_id":"4000","effective_date":"2024-02-29","description":"x","amount":"1","debit_credit":0}]})",
         "400 expected value at line 1 column 245"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal<Transaction>(c.body), c.expected) << c.body;
}

TEST(JsonDecode, BodyLevelRefusals) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // The position depends on the refusal. {"username":"a"} is 16 bytes long and its missing
    // password is reported at the brace, column 16; the repeated username is reported at the end
    // of the second key, column 26, before its value is read. Unknown fields are skipped, but
    // their syntax still counts, as the unclosed array in y shows. Empty input is at column 0.
    const Case cases[] = {
        {R"({"username":"a"})", "422 missing field `password` at line 1 column 16"},
        {"{}", "422 missing field `username` at line 1 column 2"},
        {R"({"username":"a","username":"a","password":"p"})", "422 duplicate field `username` at line 1 column 26"},
        {R"({"username":null,"password":"p"})", "422 username: invalid type: null, expected a string at line 1 column 16"},
        {R"({"username":"a","password":"p","x":true,"y":{"z":[1,2]}})", "accepted"},
        {R"({"username":"a","password":"p","y":{"z":[1,2})", "400 expected `,` or `]` at line 1 column 45"},
        {R"({"username":"a","password":"p"} {})", "400 trailing characters at line 1 column 33"},
        {"", "400 EOF while parsing a value at line 1 column 0"},
        {"{\n  \"username\": \"a\"\n}", "422 missing field `password` at line 3 column 1"},
        // The array form: the field values in declaration order, all of them.
        {R"(["a","p"])", "accepted"},
        {R"(["a"])", "422 invalid length 1, expected struct LoginBody with 2 elements at line 1 column 5"},
        {R"(["a","p","x"])", "422 invalid length 3, expected struct LoginBody with 2 elements at line 1 column 13"},
        {R"([1,"p"])", "422 [0]: invalid type: integer `1`, expected a string at line 1 column 2"},
        {R"("a")", "422 invalid type: string \"a\", expected struct LoginBody at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal<LoginBody>(c.body), c.expected) << c.body;
}

TEST(JsonDecode, IntegerKindsAndDefaults) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // A wrong JSON type and a number outside the field's range have different messages: 1.5 for an
    // i64 is an invalid type, 256 for a u8 an invalid value. There is no conversion between kinds,
    // so "5" is not an id and 1 is not a flag. Elements of a list add their index to the path, as
    // in ids[1].
    const Case cases[] = {
        {R"({"id":"5"})", "422 id: invalid type: string \"5\", expected i64 at line 1 column 9"},
        {R"({"id":1.5})", "422 id: invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {R"({"year":3000000000})", "422 year: invalid value: integer `3000000000`, expected i32 at line 1 column 18"},
        {R"({"period":-1})", "422 period: invalid value: integer `-1`, expected u8 at line 1 column 12"},
        {R"({"period":256})", "422 period: invalid value: integer `256`, expected u8 at line 1 column 13"},
        {R"({"flag":1})", "422 flag: invalid type: integer `1`, expected a boolean at line 1 column 9"},
        {R"({"flag":null})", "422 flag: invalid type: null, expected a boolean at line 1 column 12"},
        {R"({"reason":null})", "accepted"},
        {R"({"ids":[1,"2"]})", "422 ids[1]: invalid type: string \"2\", expected i64 at line 1 column 13"},
        {R"({"ids":5})", "422 ids: invalid type: integer `5`, expected a sequence at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal<KindsBody>(c.body), c.expected) << c.body;

    auto defaults = decode_text<KindsBody>("{}");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->mode, "merge");
    EXPECT_FALSE(defaults->reason);
}

TEST(JsonDecode, NestingIsLimited) {
    std::string deep = R"({"username":"a","password":"p","x":)";
    // The outer object is a level as well: with 127 arrays the depth is 128 and is refused, with
    // 126 it is 127 and passes. The arrays sit in an unknown field, so the limit must also hold
    // while a value is being skipped.
    for (int i = 0; i < 127; ++i) deep += "[";
    for (int i = 0; i < 127; ++i) deep += "]";
    deep += "}";
    EXPECT_EQ(refusal<LoginBody>(deep).substr(0, 28), "400 recursion limit exceeded");
    std::string ok = R"({"username":"a","password":"p","x":)";
    for (int i = 0; i < 126; ++i) ok += "[";
    for (int i = 0; i < 126; ++i) ok += "]";
    ok += "}";
    EXPECT_EQ(refusal<LoginBody>(ok), "accepted");
}

TEST(JsonDecode, StringsDecodeEscapesAndRelationOptionality) {
    auto body = decode_text<LoginBody>(R"({"username":"caf\u00e9 \ud83d\ude00","password":"a\"b\\c"})");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->username, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(body->password, "a\"b\\c");

    // Leaves out the postal address and other optional keys, and stops before the closing brace so
    // each case can finish it. Of what is missing here, bank_accounts alone is required, even when
    // the list is empty.
    const std::string base =
        R"({"company_id":"default","id":"R1","name":"N","tax_registration_country":"NL","street_address":{"street":"s","city":"c","postal_code":"p","country":"NL"})";
    EXPECT_EQ(refusal<Relation>(base + R"(,"bank_accounts":[]})"), "accepted");
    EXPECT_EQ(refusal<Relation>(base + "}").substr(0, 34), "422 missing field `bank_accounts` ");
}

namespace {

// The refusal of a request body: "400"/"422" text form, or the field of an amount out of range.
template <class T>
std::string request_refusal(std::string_view text) {
    auto r = decode_request_text<T>(text);
    if (r) return "accepted";
    switch (r.error().kind) {
        case DecodeErrorKind::Syntax: return "400 " + r.error().to_string();
        case DecodeErrorKind::Data: return "422 " + r.error().to_string();
        case DecodeErrorKind::AmountOutOfRange: return "out of range " + r.error().path;
    }
    // Reached only if the kind is none of the three above; it matches no expected text, so such a
    // case fails.
    return "?";
}

// A one-line booking body with the given line description, amount and transaction extras.
std::string booking_body(std::string_view description, std::string_view amount, std::string_view extra = "") {
    return std::string(R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"d","period_number":1,)") +
           R"("fiscal_year":2024,"date":"2024-01-02","lines":[{"line_nr":1,"account_id":"4000",)" +
           R"("effective_date":"2024-01-02","description":")" + std::string(description) + R"(","amount":")" +
           std::string(amount) + R"(","debit_credit":"Debit"}])" + std::string(extra) + "}";
}

}  // namespace

TEST(JsonDecode, RequestStringsMustBeValidUtf8) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // Columns count bytes, not characters: in the first case the opening quote is byte 13, t and x
    // follow, and \xc3 is byte 16. It starts a two-byte sequence, but \x28 is no continuation
    // byte. A bad key is shown in the path with the replacement character, so the error text
    // itself stays valid UTF-8.
    const Case cases[] = {
        {"{\"username\":\"tx\xc3\x28\",\"password\":\"p\"}",
         "422 username: invalid UTF-8 in string at line 1 column 16"},
        {"{\"username\":\"a\",\"password\":\"\xff\"}", "422 password: invalid UTF-8 in string at line 1 column 29"},
        {"{\"user\xffname\":\"a\",\"password\":\"p\"}",
         "422 user\xef\xbf\xbdname: invalid UTF-8 in key at line 1 column 7"},
        // Unknown fields are read too, and named.
        {"{\"username\":\"a\",\"password\":\"p\",\"x\":[\"\xe2\x82\"]}",
         "422 x: invalid UTF-8 in string at line 1 column 38"},
        // Overlong form, surrogate, stray continuation byte.
        {"{\"username\":\"\xc0\xaf\",\"password\":\"p\"}", "422 username: invalid UTF-8 in string at line 1 column 14"},
        {"{\"username\":\"\xed\xa0\x80\",\"password\":\"p\"}",
         "422 username: invalid UTF-8 in string at line 1 column 14"},
        {"{\"username\":\"ok\x80\",\"password\":\"p\"}", "422 username: invalid UTF-8 in string at line 1 column 15"},
        {"{\"username\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"password\":\"p\"}", "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_refusal<LoginBody>(c.body), c.expected) << c.body;

    EXPECT_EQ(request_refusal<Transaction>(booking_body("tx\xc3\x28", "1.00")).substr(0, 49),
              "422 lines[0].description: invalid UTF-8 in string");

    // Text the system keeps reads on, with the replacement character.
    auto stored = decode_text<LoginBody>("{\"username\":\"tx\xc3\x28\",\"password\":\"\xff\"}");
    // Only the broken byte is replaced: \xc3 becomes U+FFFD and the \x28 after it is kept as an
    // opening parenthesis.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->username, "tx\xef\xbf\xbd(");
    EXPECT_EQ(stored->password, "\xef\xbf\xbd");
}

TEST(JsonDecode, RequestDecimalsAreNeverRounded) {
    struct Case {
        std::string amount;
        std::string expected;
    };
    // 79228162514264337593543950336 is 2 to the power 96, one more than the largest value the
    // decimal type holds. 1e-30 is too small and would round to zero. An exponent alone is no
    // reason to refuse: 1.5e2 is exactly 150.
    const Case cases[] = {
        {"9999999999999999999999999999.99", "out of range lines[0].amount"},
        {"1e-30", "out of range lines[0].amount"},
        {"79228162514264337593543950336", "out of range lines[0].amount"},
        {"999999999999999.99", "accepted"},
        {"1.5e2", "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_refusal<Transaction>(booking_body("d", c.amount)), c.expected) << c.amount;
    // The rule covers the transaction's exchange rate as well as the line amounts, and the path
    // then has no line index.
    EXPECT_EQ(request_refusal<Transaction>(booking_body("d", "1", R"(,"exchange_rate":"0.00000000000000000000000000001")")),
              "out of range exchange_rate");

    auto exact = decode_request_text<Transaction>(booking_body("d", "999999999999999.99"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->lines[0].amount.to_string(), "999999999999999.99");
    // Stored text keeps its old reading.
    auto stored = decode_text<Transaction>(booking_body("d", "1e-30"));
    // The same 1e-30 that a request is refused for reads here as zero, so records already stored
    // can still be loaded.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->lines[0].amount.is_zero());
}
