/*
 * Checks the JSON text a writer builds and how the JSON body of a session request is read, working
 * on strings alone, without a process, thread or network. The writer's calls chain on one object
 * that gathers the text until GetText hands it out. SessionRequest::Read returns a verdict and the
 * settings in one value, so the tests look at the settings only after the verdict is Complete. The
 * tests share no state and can run in any order.
 */
#include "VeApi/Internal/Sampling/JSONTextWriter.h"
#include "VeApi/Internal/Sampling/SessionRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

// Digits beyond the sixth decimal are rounded and trailing zeros dropped, but one decimal stays:
// 0.123456789f gives 0.123457, while 1e-7f is less than half of the last decimal and gives 0.0.
TEST(JSONTextWriterTest, FloatsKeepOneDecimalAndAtMostSix) {
    struct Case {
        float value;
        char const* expected;
    };
    // 0.1f holds about 0.1000000015, so more decimals would show the float's own error. The last
    // row is infinity, for which JSON has no number, hence null.
    Case const cases[] = {
        {0.0f, "0.0"},          {1.0f, "1.0"},       {0.5f, "0.5"},           {0.25f, "0.25"},
        {0.1f, "0.1"},          {0.05f, "0.05"},     {0.123456789f, "0.123457"}, {1e-7f, "0.0"},
        {100.0f, "100.0"},      {12.5f, "12.5"},     {-0.75f, "-0.75"},       {1.000001f, "1.000001"},
        {1.0f / 0.0f, "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        // Text gathers in a writer, so each row needs a new one.
        EXPECT_EQ(JSONTextWriter().Float(c.value).GetText(), c.expected);
    }
}

TEST(JSONTextWriterTest, WritesCompactListsOfObjectsInKeyOrder) {
    JSONTextWriter writer;
    writer.BeginList();
    // The caller passes no commas or colons: the writer must place them between members, and
    // between this object and the next. The quotes and the backslash in the name must come out
    // escaped, or the string would end early.
    writer.BeginObject().Key("pid").Unsigned(42).Key("inapt").Bool(false).Key("name").Text("a \"b\"\\c").Key("cpu").Float(0);
    writer.EndObject();
    // The empty list closes before its object does, so the writer has to return to the outer level
    // correctly.
    writer.BeginObject().Key("uptime").Signed(-3).Key("empty").BeginList().EndList().EndObject();
    writer.EndList();
    EXPECT_EQ(writer.GetText(),
              R"([{"pid":42,"inapt":false,"name":"a \"b\"\\c","cpu":0.0},{"uptime":-3,"empty":[]}])");
    EXPECT_EQ(JSONTextWriter().BeginList().EndList().GetText(), "[]");
}

TEST(JSONTextWriterTest, EscapesControlCharactersAndKeepsUTF8) {
    // JSON demands escapes only below 0x20, so 0x7f passes through as it is. The expected text is
    // in two pieces because a raw literal would keep \x7f as four characters.
    EXPECT_EQ(JSONTextWriter().Text("\n\t\r\b\f\x01\x1f\x7f").GetText(), R"("\n\t\r\b\f\u0001\u001f)"
                                                                          "\x7f\"");
    EXPECT_EQ(JSONTextWriter().Text("Zürich ✓").GetText(), "\"Zürich ✓\"");
}

TEST(SessionRequestTest, ReadsEachStageOfTheRequest) {
    using Reading = SessionRequest::Reading;
    // Must outlive the table below, which keeps only a pointer into it. Nesting this deep has to
    // give a verdict, not exhaust the stack.
    std::string const deepNesting(100000, '[');
    struct Case {
        char const* body;
        Reading expected;
    };
    // The verdicts follow the order of the checks: syntax, then the required keys and their kinds,
    // then the values. A pid of 2^64-1 fails as a key of the wrong kind, whereas a rate of 2^32 is
    // an invalid setting, 2^32-1 being the highest accepted here. Unknown keys are ignored.
    Case const cases[] = {
        {R"({"pid":12,"threadIDs":[],"foldRecursions":false})", Reading::Complete},
        {" \t\r\n{\"pid\":12,\"threadIDs\":[],\"foldRecursions\":true}\n ", Reading::Complete},
        {R"({"pid":12,"threadIDs":[1,"2"],"foldRecursions":true,"sampleRateHz":"100","more":{}})",
         Reading::Complete},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":4294967295})", Reading::Complete},
        // Not one JSON value.
        {"", Reading::NotParsable},
        {"   ", Reading::NotParsable},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true} x)", Reading::NotParsable},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true}{})", Reading::NotParsable},
        {R"({"pid":12,"threadIDs":[],)", Reading::NotParsable},
        {"\v{\"pid\":12,\"threadIDs\":[],\"foldRecursions\":true}", Reading::NotParsable},
        {deepNesting.c_str(), Reading::NotParsable},
        // Keys missing or of the wrong kind.
        {"[]", Reading::MissingKeys},
        {"12", Reading::MissingKeys},
        {R"({"pid":12,"threadIDs":[]})", Reading::MissingKeys},
        {R"({"pid":"12","threadIDs":[],"foldRecursions":true})", Reading::MissingKeys},
        {R"({"pid":12.5,"threadIDs":[],"foldRecursions":true})", Reading::MissingKeys},
        {R"({"pid":18446744073709551615,"threadIDs":[],"foldRecursions":true})", Reading::MissingKeys},
        {R"({"pid":12,"threadIDs":{},"foldRecursions":true})", Reading::MissingKeys},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":0})", Reading::MissingKeys},
        {R"({"threadIDs":[],"foldRecursions":true})", Reading::MissingKeys},
        // Settings that can't be used.
        {R"({"pid":12,"threadIDs":["x"],"foldRecursions":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":["12x"],"foldRecursions":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[""],"foldRecursions":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[1.5],"foldRecursions":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[null],"foldRecursions":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[[1]],"foldRecursions":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":0})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":-1})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":4294967296})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":"fast"})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":true})", Reading::InvalidSettings},
        {R"({"pid":12,"threadIDs":[],"foldRecursions":true,"sampleRateHz":100.5})", Reading::InvalidSettings},
    };
    for (Case const& c : cases) {
        // Cut to 80 characters, or a failure would print all 100000 brackets.
        SCOPED_TRACE(std::string(c.body).substr(0, 80));
        EXPECT_EQ(SessionRequest::Read(c.body).reading, c.expected);
    }
}

TEST(SessionRequestTest, ReadsTheSettings) {
    // Keys may come in any order, and a negative pid is still read: whether such a process exists
    // is not decided here.
    SessionRequest const defaults = SessionRequest::Read(R"({"foldRecursions":false,"threadIDs":[],"pid":-7})");
    ASSERT_EQ(defaults.reading, SessionRequest::Reading::Complete);
    EXPECT_EQ(defaults.processID, -7);
    EXPECT_FALSE(defaults.foldRecursions);
    EXPECT_TRUE(defaults.threadIDs.empty());
    EXPECT_EQ(defaults.sampleRateHz, 10000u);

    // 9007199254740993 is 2^53+1, which a double can't hold: an ID read by way of one would come
    // back as 9007199254740992.
    SessionRequest const given = SessionRequest::Read(
        R"({"pid":4321,"threadIDs":[5,"6",9007199254740993],"foldRecursions":true,"sampleRateHz":250})");
    ASSERT_EQ(given.reading, SessionRequest::Reading::Complete);
    EXPECT_EQ(given.processID, 4321);
    EXPECT_TRUE(given.foldRecursions);
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(given.threadIDs.size(), 3u);
    EXPECT_EQ(given.threadIDs[0].GetNumber(), 5u);
    EXPECT_EQ(given.threadIDs[1].GetNumber(), 6u);
    EXPECT_EQ(given.threadIDs[2].GetNumber(), 9007199254740993u);
    EXPECT_EQ(given.sampleRateHz, 250u);
}

}  // namespace
}  // namespace kesh
