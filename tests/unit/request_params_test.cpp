#include "service/request_params.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_request.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses the request and walks the whole list, as the request loop does.
bool Parse(FakeRequest request, Pairs *pairs, Refusal *failure)
{
    RequestIo io = BindFakeRequest(&request);
    ParamList *list = ParamListParse(io.source, failure);
    if (list == nullptr) return false;
    ParamCursor cursor = {};
    while (ParamListNext(list, &cursor)) {
        pairs->emplace_back(std::string(cursor.name, cursor.nameLen), std::string(cursor.value, cursor.valueLen));
    }
    EXPECT_EQ(ParamListCount(list), pairs->size());
    ParamListFree(list);
    return true;
}

Pairs ParseOk(FakeRequest request)
{
    Pairs pairs;
    Refusal failure = {};
    EXPECT_TRUE(Parse(std::move(request), &pairs, &failure)) << failure.status;
    return pairs;
}

std::string ParseStatus(FakeRequest request)
{
    Pairs pairs;
    Refusal failure = {};
    if (Parse(std::move(request), &pairs, &failure)) return "parsed";
    return std::string(failure.status) + " / " + failure.reason;
}

TEST(RequestParams, DecodesQueryInRequestOrder)
{
    const struct {
        const char *query;
        Pairs want;
    } rows[] = {
        {"", {}},
        {"pan=90000&tilt=-45000", {{"pan", "90000"}, {"tilt", "-45000"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%70an=%2D45%30", {{"pan", "-450"}}},
        {"x=%41%6a%4A", {{"x", "AjJ"}}},
        {"p=%2f%2F", {{"p", "//"}}},
        {"x=%4a%4B%4c%4D%4e%4F%6A%6b%6C%6d%6E%6f", {{"x", "JKLMNOjklmno"}}}, // every hex letter, both cases
        {"x=%zz&y=%4&z=%", {{"x", "%zz"}, {"y", "%4"}, {"z", "%"}}}, // malformed % kept
        {"x=%2525", {{"x", "%25"}}},                                   // decoded once only
        {"x=%2B", {{"x", "+"}}},
        {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"zoom=10&zoom=20", {{"zoom", "10"}, {"zoom", "20"}}},
        {"x=%00y", {{"x", std::string("\0y", 2)}}},
    };
    for (const auto &row : rows) EXPECT_EQ(ParseOk(GetRequest(row.query)), row.want) << "query " << row.query;
}

TEST(RequestParams, UrlencodedPostBodyFollowsQuery)
{
    EXPECT_EQ(ParseOk(PostRequest("tilt=-45000&zoom=1%30", "pan=90000")),
              (Pairs{{"pan", "90000"}, {"tilt", "-45000"}, {"zoom", "10"}}));

    for (const char *type : {"Application/X-WWW-Form-Urlencoded; charset=UTF-8",
                             "application/x-www-form-urlencoded ; charset=UTF-8",
                             "application/x-www-form-urlencoded\t;charset=UTF-8"}) {
        FakeRequest typed = PostRequest("pan=1");
        typed.vars["CONTENT_TYPE"] = type;
        EXPECT_EQ(ParseOk(typed), (Pairs{{"pan", "1"}})) << type;
    }

    // A body that ends inside an escape: the body's buffer ends there too,
    // so a decoder reading past it is caught by the sanitizer run.
    const struct {
        const char *body;
        Pairs want;
    } cut[] = {{"x=%4", {{"x", "%4"}}}, {"x=%", {{"x", "%"}}}, {"a=1&%4", {{"a", "1"}, {"%4", ""}}}, {"x=%41", {{"x", "A"}}}};
    for (const auto &row : cut) {
        EXPECT_EQ(ParseOk(PostRequest(row.body)), row.want) << row.body;
        FakeRequest trickled = PostRequest(row.body);
        trickled.maxChunk = 1;
        EXPECT_EQ(ParseOk(trickled), row.want) << row.body << " in one-byte reads";
    }

    FakeRequest trickle = PostRequest("pan=12345&tilt=-1");
    trickle.maxChunk = 3; // the body arrives in small reads
    EXPECT_EQ(ParseOk(trickle), (Pairs{{"pan", "12345"}, {"tilt", "-1"}}));
}

TEST(RequestParams, OnlyQueryAndUrlencodedPostBodyCount)
{
    FakeRequest cookie = GetRequest("a=1");
    cookie.vars["HTTP_COOKIE"] = "pan=5";
    EXPECT_EQ(ParseOk(cookie), (Pairs{{"a", "1"}}));

    FakeRequest getWithBody = PostRequest("pan=5", "a=1");
    getWithBody.vars["REQUEST_METHOD"] = "GET";
    EXPECT_EQ(ParseOk(getWithBody), (Pairs{{"a", "1"}}));

    FakeRequest empty = PostRequest("", "a=1"); // a bodiless POST: its type does not matter
    empty.vars["CONTENT_TYPE"] = "text/plain";
    EXPECT_EQ(ParseOk(empty), (Pairs{{"a", "1"}}));
    FakeRequest getEmptyLength = GetRequest("a=1"); // nginx's CONTENT_LENGTH for a GET
    getEmptyLength.vars["CONTENT_LENGTH"] = "";
    EXPECT_EQ(ParseOk(getEmptyLength), (Pairs{{"a", "1"}}));
    FakeRequest noLength = GetRequest("a=1");
    noLength.vars.erase("CONTENT_LENGTH");
    noLength.vars.erase("QUERY_STRING");
    EXPECT_EQ(ParseOk(noLength), Pairs{});
}

TEST(RequestParams, RefusesWhatItCannotOrMustNotRead)
{
    FakeRequest bigBody = PostRequest(std::string(kMaxBodyBytes + 1, 'a'));
    FakeRequest hugeLength = PostRequest("a=1");
    hugeLength.vars["CONTENT_LENGTH"] = "99999999999999999999999";
    // 2^64 + 3: wrapped to 64 bits it would be the body's own 3 bytes.
    FakeRequest wrappingLength = PostRequest("a=1");
    wrappingLength.vars["CONTENT_LENGTH"] = "18446744073709551619";
    FakeRequest short_ = PostRequest("a=1");
    short_.vars["CONTENT_LENGTH"] = "10";
    FakeRequest notNumber = PostRequest("a=1");
    notNumber.vars["CONTENT_LENGTH"] = "3x";
    FakeRequest negative = PostRequest("a=1");
    negative.vars["CONTENT_LENGTH"] = "-3";
    FakeRequest json = PostRequest("{\"pan\":1}");
    json.vars["CONTENT_TYPE"] = "application/json";
    FakeRequest noType = PostRequest("pan=1");
    noType.vars.erase("CONTENT_TYPE");
    FakeRequest lookalike = PostRequest("pan=1");
    lookalike.vars["CONTENT_TYPE"] = "application/x-www-form-urlencodedx";
    FakeRequest noLength = PostRequest("pan=1");
    noLength.vars.erase("CONTENT_LENGTH");
    FakeRequest emptyLength = PostRequest("pan=1");
    emptyLength.vars["CONTENT_LENGTH"] = "";
    auto withMethod = [](const char *method) {
        FakeRequest r = GetRequest("pan=1");
        r.vars["REQUEST_METHOD"] = method;
        return r;
    };
    FakeRequest noMethod = GetRequest("pan=1");
    noMethod.vars.erase("REQUEST_METHOD");

    std::string manyPairs;
    for (size_t i = 0; i <= kMaxPairs; ++i) manyPairs += "a=1&";

    const struct {
        const char *name;
        FakeRequest request;
        const char *want;
    } rows[] = {
        {"query over the limit", GetRequest(std::string(kMaxQueryBytes + 1, 'a')), "414 URI Too Long / query string too long"},
        {"too many pairs", GetRequest(manyPairs), "413 Content Too Large / too many parameters"},
        {"body over the limit", bigBody, "413 Content Too Large / request body too large"},
        {"length past 64 bits", hugeLength, "413 Content Too Large / request body too large"},
        {"length that wraps to the body's size", wrappingLength, "413 Content Too Large / request body too large"},
        {"body shorter than its length", short_, "400 Bad Request / request body incomplete"},
        {"length not a number", notNumber, "400 Bad Request / invalid content length"},
        {"negative length", negative, "400 Bad Request / invalid content length"},
        {"json body", json, "415 Unsupported Media Type / unsupported content type"},
        {"body without type", noType, "415 Unsupported Media Type / unsupported content type"},
        {"type that only starts alike", lookalike, "415 Unsupported Media Type / unsupported content type"},
        {"POST without length", noLength, "411 Length Required / content length required"},
        {"POST with empty length", emptyLength, "411 Length Required / content length required"},
        {"HEAD", withMethod("HEAD"), "405 Method Not Allowed / method not allowed"},
        {"OPTIONS", withMethod("OPTIONS"), "405 Method Not Allowed / method not allowed"},
        {"PUT", withMethod("PUT"), "405 Method Not Allowed / method not allowed"},
        {"lower-case get", withMethod("get"), "405 Method Not Allowed / method not allowed"},
        {"empty method", withMethod(""), "405 Method Not Allowed / method not allowed"},
        {"no method", noMethod, "405 Method Not Allowed / method not allowed"},
    };
    for (const auto &row : rows) EXPECT_EQ(ParseStatus(row.request), row.want) << row.name;
}

TEST(RequestParams, LimitsThemselvesAreAccepted)
{
    EXPECT_EQ(ParseStatus(GetRequest(std::string(kMaxQueryBytes, 'a'))), "parsed");
    EXPECT_EQ(ParseStatus(PostRequest(std::string(kMaxBodyBytes, 'a'))), "parsed");
    std::string pairs = "a=1";
    for (size_t i = 1; i < kMaxPairs; ++i) pairs += "&a=1";
    EXPECT_EQ(ParseStatus(GetRequest(pairs)), "parsed");
}

} // namespace
